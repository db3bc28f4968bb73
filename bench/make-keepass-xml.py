#!/usr/bin/env python3
"""Writes a KeePass XML document of N entries, each with one history version.

make-keepass-xml.py N [--seed S] [--changed K]: with a seed the identifiers repeat from run to
run, so two documents describe two copies of one database; --changed gives K entries, spread
evenly, a newer version (the one before kept in their history), as another device's edits would.
"""
import argparse
import base64
import random
import sys
import uuid

rng = random.Random()


def uuid_text():
    return base64.b64encode(uuid.UUID(int=rng.getrandbits(128), version=4).bytes).decode()


def times(modified="2024-01-02T00:00:00Z"):
    return ("<Times><CreationTime>2024-01-01T00:00:00Z</CreationTime>"
            f"<LastModificationTime>{modified}</LastModificationTime>"
            "<LastAccessTime>2024-01-02T00:00:00Z</LastAccessTime>"
            "<ExpiryTime>2024-01-01T00:00:00Z</ExpiryTime><Expires>False</Expires>"
            "<UsageCount>0</UsageCount><LocationChanged>2024-01-01T00:00:00Z</LocationChanged></Times>")


def entry(number, version, history=""):
    strings = [("Title", f"Entry {number}"), ("UserName", f"user{number}@example.org"),
               ("Password", f"password-{number}-{version}-Zx8!q"), ("URL", f"https://site{number}.example.org/login"),
               ("Notes", f"Notes for entry {number}, version {version}. " * 3)]
    modified = "2024-01-02T00:00:00Z" if version < 3 else "2024-03-01T00:00:00Z"
    parts = [f"<Entry><UUID>{entry.uuids[number]}</UUID><IconID>0</IconID>", times(modified)]
    for key, value in strings:
        protected = ' ProtectInMemory="True"' if key == "Password" else ""
        parts.append(f"<String><Key>{key}</Key><Value{protected}>{value}</Value></String>")
    parts.append("<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation></AutoType>")
    if number == 0 and history:
        # Entry custom data needs KDBX 4, so the peer writes that version.
        parts.append("<CustomData><Item><Key>bench</Key><Value>kdbx4</Value></Item></CustomData>")
    if history:
        parts.append(f"<History>{history}</History>")
    parts.append("</Entry>")
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--changed", type=int, default=0)
    arguments = parser.parse_args()
    count = arguments.count
    rng.seed(arguments.seed)
    entry.uuids = [uuid_text() for _ in range(count)]
    step = count // arguments.changed if arguments.changed else 0
    changed = set(range(0, step * arguments.changed, step)) if step else set()
    out = sys.stdout
    out.write('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<KeePassFile><Meta>'
              "<Generator>bench</Generator><DatabaseName>Bench</DatabaseName></Meta><Root>")
    out.write(f"<Group><UUID>{uuid_text()}</UUID><Name>Root</Name><IconID>48</IconID>{times()}")
    for number in range(count):
        if number in changed:
            out.write(entry(number, 3, entry(number, 1) + entry(number, 2)))
        else:
            out.write(entry(number, 2, entry(number, 1)))
    out.write("</Group></Root></KeePassFile>\n")


if __name__ == "__main__":
    main()
