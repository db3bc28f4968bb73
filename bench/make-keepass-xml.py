#!/usr/bin/env python3
"""Writes a KeePass XML document of N entries, each with one history version."""
import base64
import sys
import uuid


def uuid_text():
    return base64.b64encode(uuid.uuid4().bytes).decode()


def times():
    return ("<Times><CreationTime>2024-01-01T00:00:00Z</CreationTime>"
            "<LastModificationTime>2024-01-02T00:00:00Z</LastModificationTime>"
            "<LastAccessTime>2024-01-02T00:00:00Z</LastAccessTime>"
            "<ExpiryTime>2024-01-01T00:00:00Z</ExpiryTime><Expires>False</Expires>"
            "<UsageCount>0</UsageCount><LocationChanged>2024-01-01T00:00:00Z</LocationChanged></Times>")


def entry(number, version, history=""):
    strings = [("Title", f"Entry {number}"), ("UserName", f"user{number}@example.org"),
               ("Password", f"password-{number}-{version}-Zx8!q"), ("URL", f"https://site{number}.example.org/login"),
               ("Notes", f"Notes for entry {number}, version {version}. " * 3)]
    parts = [f"<Entry><UUID>{entry.uuids[number]}</UUID><IconID>0</IconID>", times()]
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
    count = int(sys.argv[1])
    entry.uuids = [uuid_text() for _ in range(count)]
    out = sys.stdout
    out.write('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<KeePassFile><Meta>'
              "<Generator>bench</Generator><DatabaseName>Bench</DatabaseName></Meta><Root>")
    out.write(f"<Group><UUID>{uuid_text()}</UUID><Name>Root</Name><IconID>48</IconID>{times()}")
    for number in range(count):
        out.write(entry(number, 2, entry(number, 1)))
    out.write("</Group></Root></KeePassFile>\n")


if __name__ == "__main__":
    main()
