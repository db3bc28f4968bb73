#!/usr/bin/python3
"""A website-icon service for the icon tests, on 127.0.0.1 and a free port.

Prints its port on the first line once it listens. Answers GET /ip3/<host>.ico by the host's
first label: png-WxH (a PNG of that size), missing (404), empty (200 without body), text (200,
no image), huge (200, 2 MiB without declared length), slowonce (the first request hangs, the
next is a PNG), hang (every request hangs), tohttp (302 to an http address of this server).
tohttps (302 to the https address of this server, with --tls). GET /log answers the number
of requests per host as JSON. --tls CERT KEY serves HTTPS.
"""
import json
import ssl
import struct
import sys
import threading
import zlib
from http.server import ThreadingHTTPServer

from quiet_http import QuietHandler

lock = threading.Lock()
counts = {}


def png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    row = b"\x00" + b"\x30\x80\xd0\xff" * width
    pixels = zlib.compress(row * height, 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", pixels) + chunk(b"IEND", b""))


class Handler(QuietHandler):
    def hang(self):
        # Nothing comes back; waits until the client gives up and closes.
        self.rfile.read(1)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/log":
            with lock:
                return self.answer(200, json.dumps(counts).encode())
        if not (self.path.startswith("/ip3/") and self.path.endswith(".ico")):
            return self.answer(404)
        host = self.path[len("/ip3/"):-len(".ico")]
        with lock:
            counts[host] = counts.get(host, 0) + 1
            seen = counts[host]
        label = host.split(".")[0]
        if label.startswith("png-"):
            width, height = (int(v) for v in label[4:].split("x"))
            return self.answer(200, png(width, height), [("Content-Type", "image/png")])
        if label == "missing":
            return self.answer(404, b"not found")
        if label == "empty":
            return self.answer(200)
        if label == "text":
            return self.answer(200, b"<html>no icon here</html>", [("Content-Type", "text/html")])
        if label == "huge":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"\x89PNG" + b"x" * ((1 << 20) - 4)
            for _ in range(2):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            self.wfile.write(b"0\r\n\r\n")
            return
        if label == "slowonce":
            if seen == 1:
                return self.hang()
            return self.answer(200, png(16, 16), [("Content-Type", "image/png")])
        if label == "hang":
            return self.hang()
        if label == "tohttps":
            target = "https://127.0.0.1:%d/ip3/png-24x24.example.com.ico" % self.server.server_address[1]
            return self.answer(302, b"moved", [("Location", target)])
        if label == "tohttp":
            target = "http://127.0.0.1:%d/ip3/png-16x16.example.com.ico" % self.server.server_address[1]
            return self.answer(302, b"moved", [("Location", target)])
        self.answer(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--tls" in sys.argv:
        at = sys.argv.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
