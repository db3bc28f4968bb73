#!/usr/bin/python3
"""A WebDAV server that treats files as sabre/dav does (Nextcloud, ownCloud), on 127.0.0.1.

Usage: sabre_like_dav.py ROOT UPLOADS. Prints its port on the first line once it listens.
The files of ROOT are served, behind Basic authentication (alice / wonderland), under two
addresses: /remote.php/dav/files/alice/ (a Nextcloud account's files folder) and /dav/.

What matters here is a file's identity. Every file has an id (reported as oc:fileid), and
shares hang on that id:
- a PUT over an existing file keeps its id; it is stored whole (written into UPLOADS, then
  moved into place), honouring If-Match and If-None-Match;
- a MOVE onto an existing file deletes that file first, its id and shares with it, and the
  moved file keeps its own id;
- a DELETE drops the id and its shares.
Files that tests write into ROOT behind the server's back get an id when first seen.

Test controls, without authentication, with PATH relative to ROOT:
  POST /_test/share?path=PATH&name=NAME   shares the file (its id) under NAME
  GET  /_test/node?path=PATH              {"id": ..., "shares": [...]}, or 404
"""
import base64
import email.utils
import hashlib
import itertools
import json
import os
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

from quiet_http import QuietHandler

ROOT = os.path.abspath(sys.argv[1])
UPLOADS = os.path.abspath(sys.argv[2])
PREFIXES = ("/remote.php/dav/files/alice/", "/dav/")
CREDENTIAL = "Basic " + base64.b64encode(b"alice:wonderland").decode()

lock = threading.Lock()
ids = {}      # path relative to ROOT -> id
shares = {}   # id -> list of share names
next_id = itertools.count(1000)


def id_of(relative):
    if relative not in ids:
        ids[relative] = next(next_id)
    return ids[relative]


def forget(relative):
    """Drops the ids (and their shares) of a path and of everything below it."""
    for path in [p for p in ids if p == relative or p.startswith(relative + "/")]:
        shares.pop(ids.pop(path), None)


def etag(full):
    st = os.stat(full)
    return '"%s"' % hashlib.md5(("%d-%d-%d" % (st.st_ino, st.st_mtime_ns, st.st_size)).encode()).hexdigest()


def http_date(full):
    return email.utils.formatdate(os.stat(full).st_mtime, usegmt=True)


def resolve(url_path):
    """(prefix, path relative to ROOT) of an address, or None outside the served folders."""
    for prefix in PREFIXES:
        if url_path == prefix.rstrip("/") or url_path.startswith(prefix):
            relative = unquote(url_path[len(prefix):]).strip("/")
            parts = relative.split("/") if relative else []
            if any(part in ("", ".", "..") for part in parts):
                return None
            return prefix, "/".join(parts)
    return None


class Handler(QuietHandler):
    def target(self):
        if self.headers.get("Authorization") != CREDENTIAL:
            self.body()
            self.answer(401, b"", [("WWW-Authenticate", 'Basic realm="sabre"')])
            return None
        resolved = resolve(urlsplit(self.path).path)
        if resolved is None:
            self.body()
            self.answer(404)
            return None
        prefix, relative = resolved
        return prefix, relative, os.path.join(ROOT, relative) if relative else ROOT

    def handle_control(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        self.body()
        relative = query.get("path", "").strip("/")
        with lock:
            if not os.path.isfile(os.path.join(ROOT, relative)):
                return self.answer(404)
            node = id_of(relative)
            if url.path == "/_test/share":
                shares.setdefault(node, []).append(query["name"])
            body = json.dumps({"id": node, "shares": shares.get(node, [])}).encode()
        self.answer(200, body, [("Content-Type", "application/json")])

    def do_PROPFIND(self):
        found = self.target()
        if not found:
            return
        prefix, relative, full = found
        self.body()
        with lock:
            if not os.path.exists(full):
                return self.answer(404)
            entries = [relative]
            if os.path.isdir(full) and self.headers.get("Depth", "infinity") != "0":
                entries += [(relative + "/" + name).strip("/") for name in sorted(os.listdir(full))]
            parts = []
            for entry in entries:
                path = os.path.join(ROOT, entry) if entry else ROOT
                folder = os.path.isdir(path)
                href = quote(prefix + entry) + ("/" if folder and entry else "")
                props = ["<d:resourcetype>%s</d:resourcetype>" % ("<d:collection/>" if folder else ""),
                         "<d:getlastmodified>%s</d:getlastmodified>" % http_date(path),
                         "<d:getetag>%s</d:getetag>" % etag(path),
                         "<oc:fileid>%d</oc:fileid>" % id_of(entry)]
                if not folder:
                    props.append("<d:getcontentlength>%d</d:getcontentlength>" % os.path.getsize(path))
                parts.append("<d:response><d:href>%s</d:href><d:propstat><d:prop>%s</d:prop>"
                             "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                             % (href, "".join(props)))
        body = ('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">%s'
                "</d:multistatus>" % "".join(parts)).encode()
        self.answer(207, body, [("Content-Type", "application/xml; charset=utf-8")])

    def do_GET(self):
        if urlsplit(self.path).path.startswith("/_test/"):
            return self.handle_control()
        found = self.target()
        if not found:
            return
        _, relative, full = found
        with lock:
            if not os.path.isfile(full):
                return self.answer(404)
            with open(full, "rb") as f:
                body = f.read()
            headers = [("ETag", etag(full)), ("Last-Modified", http_date(full)), ("OC-FileId", str(id_of(relative)))]
        self.answer(200, body, headers)

    do_HEAD = do_GET

    def do_POST(self):
        if urlsplit(self.path).path.startswith("/_test/"):
            return self.handle_control()
        self.body()
        self.answer(405)

    def do_PUT(self):
        found = self.target()
        if not found:
            return
        _, relative, full = found
        length = int(self.headers.get("Content-Length") or 0)
        # Stored whole: the body goes to a file of its own, which replaces the target once complete.
        handle, scratch = tempfile.mkstemp(dir=UPLOADS)
        try:
            with os.fdopen(handle, "wb") as out:
                left = length
                while left > 0:
                    piece = self.rfile.read(min(left, 1 << 16))
                    if not piece:
                        self.close_connection = True
                        return
                    out.write(piece)
                    left -= len(piece)
            with lock:
                if not relative or not os.path.isdir(os.path.dirname(full)) or os.path.isdir(full):
                    return self.answer(409)
                exists = os.path.isfile(full)
                wanted = self.headers.get("If-Match")
                if wanted is not None and (not exists or (wanted != "*" and wanted != etag(full))):
                    return self.answer(412)
                if self.headers.get("If-None-Match") == "*" and exists:
                    return self.answer(412)
                node = id_of(relative) if exists else None
                os.replace(scratch, full)
                scratch = None
                if node is None:
                    forget(relative)
                    node = id_of(relative)
                headers = [("ETag", etag(full)), ("OC-ETag", etag(full)), ("OC-FileId", str(node))]
            self.answer(204 if exists else 201, b"", headers)
        finally:
            if scratch:
                os.unlink(scratch)

    def do_MOVE(self):
        found = self.target()
        if not found:
            return
        _, relative, full = found
        self.body()
        destination = resolve(urlsplit(self.headers.get("Destination", "")).path)
        if destination is None or not destination[1]:
            return self.answer(400)
        target = destination[1]
        target_full = os.path.join(ROOT, target)
        with lock:
            if not relative or not os.path.exists(full):
                return self.answer(404)
            if not os.path.isdir(os.path.dirname(target_full)):
                return self.answer(409)
            exists = os.path.exists(target_full)
            tagged = self.headers.get("If")
            if tagged and "([" in tagged:
                wanted = tagged[tagged.index("([") + 2:tagged.rindex("])")]
                if not exists or etag(target_full) != wanted:
                    return self.answer(412)
            if exists:
                if self.headers.get("Overwrite", "T") == "F":
                    return self.answer(412)
                # The target goes first, and with it its id and every share on that id.
                forget(target)
                os.unlink(target_full)
            node = id_of(relative)
            os.replace(full, target_full)
            ids.pop(relative, None)
            ids[target] = node
        self.answer(204 if exists else 201)

    def do_DELETE(self):
        found = self.target()
        if not found:
            return
        _, relative, full = found
        self.body()
        with lock:
            if not relative or not os.path.isfile(full):
                return self.answer(404)
            forget(relative)
            os.unlink(full)
        self.answer(204)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
