#!/usr/bin/python3
"""A scripted HTTP server for the network tests, on 127.0.0.1 and a free port.

Prints its port on the first line once it listens. Transport scenarios are chosen by path;
the Nextcloud Login Flow v2 scenarios by the first path segment of the server address
(/<scenario>/index.php/login/v2). --dav-url is what a granted poll names as the server
(--dav-self PATH: this server at PATH), --login-name the login name it grants. With
--user-id, this server also answers as the Nextcloud behind the grant: OCS "cloud/user"
(OCS-APIRequest and the granted Basic credential required) names that id, and a PROPFIND
of <PATH>remote.php/dav/files/<id>/ with the credential answers 207.
"""
import base64
import json
import sys
import threading
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

from quiet_http import QuietHandler

DAV_URL = "http://127.0.0.1/"
APP_PASSWORD = "app-password-1"
LOGIN_NAME = "alice"
USER_ID = None
DAV_SELF = None
TOKEN = "tok+en/1=="
state_lock = threading.Lock()
polls = {}        # scenario -> number of polls seen
poll_bodies = []  # bodies of every poll, in order


class Handler(QuietHandler):
    def handle_any(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        body = self.body()
        parts = url.path.split("/")
        if url.path == "/echo" or url.path.startswith("/echo/"):
            lines = [self.command, url.path]
            lines += ["%s: %s" % (k.lower(), v) for k, v in self.headers.items()]
            self.answer(200, ("\n".join(lines) + "\n\n").encode() + body)
        elif url.path == "/redirect":
            self.answer(int(query["status"]), b"moved", [("Location", query["to"])])
        elif url.path == "/stream":
            # Chunked, so no length is declared.
            total = int(query["bytes"])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"x" * (1 << 20)
            while total > 0:
                piece = block[: min(total, len(block))]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                total -= len(piece)
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/declare":
            # Declares a body it never sends; a client that waits for it hangs.
            self.send_response(200)
            self.send_header("Content-Length", query["bytes"])
            self.end_headers()
            self.wfile.flush()
            self.rfile.read(1)
        elif url.path == "/bigheaders":
            # One header line of 200 KB, or 400 lines of 1 KB: past what a client should take.
            self.send_response(200)
            if query["shape"] == "line":
                self.send_header("X-Big", "a" * 200000)
            else:
                for i in range(400):
                    self.send_header("X-Big-%d" % i, "b" * 1000)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/hold":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            self.rfile.read(1)
        elif url.path.startswith("/status"):
            # code=N, and header fields by name; "<METHOD>.Name" only for that method and
            # "<METHOD>.code" its status.
            method = self.command + "."
            code = int(query.get(method + "code", query.get("code", "200")))
            headers = [(k, v) for k, v in query.items() if "." not in k and k != "code"]
            headers += [(k[len(method):], v) for k, v in query.items() if k.startswith(method) and k != method + "code"]
            self.answer(code, b"body" if self.command == "GET" else b"", headers)
        elif USER_ID is not None and url.path.endswith("/ocs/v2.php/cloud/user"):
            if self.headers.get("OCS-APIRequest") != "true" or not self.granted_credential():
                return self.answer(401)
            answer = {"ocs": {"meta": {"status": "ok"}, "data": {"id": USER_ID, "display-name": LOGIN_NAME}}}
            self.answer(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])
        elif USER_ID is not None and "/remote.php/dav/files/" in url.path:
            if not self.granted_credential():
                return self.answer(401, b"", [("WWW-Authenticate", 'Basic realm="nc"')])
            folder = url.path.split("/remote.php/dav/files/", 1)[1]
            if folder.rstrip("/") != quote(USER_ID, safe=""):
                return self.answer(404)
            body = ('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>%s</d:href>'
                    '<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>'
                    '<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>' % url.path)
            self.answer(207, body.encode(), [("Content-Type", "application/xml")])
        elif url.path == "/log":
            with state_lock:
                self.answer(200, json.dumps({"polls": polls, "bodies": poll_bodies}).encode())
        elif len(parts) > 2 and parts[2:] == ["index.php", "login", "v2"]:
            self.initiate(parts[1])
        elif len(parts) > 2 and parts[2:] == ["login", "v2", "poll"]:
            self.poll(parts[1], body)
        else:
            self.answer(404, b"no such scenario")

    def granted_credential(self):
        expected = "Basic " + base64.b64encode(("%s:%s" % (LOGIN_NAME, APP_PASSWORD)).encode()).decode()
        return self.headers.get("Authorization") == expected

    def origin(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def initiate(self, scenario):
        origin = self.origin()
        if scenario == "notnextcloud":
            return self.answer(404)
        if scenario == "malformed":
            return self.answer(200, b'{"poll": {"token": 5, "endpoint": "x"}')
        login = origin + "/" + scenario + "/login/v2/flow/abc"
        if scenario == "huge":
            # Well-formed, with padding past what a sign-in answer needs.
            answer = {"poll": {"token": TOKEN, "endpoint": origin + "/huge/login/v2/poll"}, "login": login,
                      "padding": "x" * (64 * 1024)}
            return self.answer(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])
        if scenario == "otherorigin":
            login = "http://localhost:%d/%s/login/v2/flow/abc" % (self.server.server_address[1], scenario)
        answer = {"poll": {"token": TOKEN, "endpoint": origin + "/" + scenario + "/login/v2/poll"}, "login": login}
        self.answer(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    def poll(self, scenario, body):
        with state_lock:
            polls[scenario] = polls.get(scenario, 0) + 1
            count = polls[scenario]
            poll_bodies.append(body.decode("latin-1"))
        if parse_qs(body.decode(), keep_blank_values=True).get("token") != [TOKEN]:
            return self.answer(404)  # Nextcloud knows no such token: pending for ever
        if scenario == "error500":
            return self.answer(500)
        if scenario == "pending" or (scenario.startswith("pending") and count <= int(scenario[7:])):
            return self.answer(404)
        server = self.origin() + DAV_SELF if DAV_SELF is not None else DAV_URL
        granted = {"server": server, "loginName": LOGIN_NAME, "appPassword": APP_PASSWORD}
        if scenario == "hugepoll":
            granted["padding"] = "x" * (64 * 1024)
        self.answer(200, json.dumps(granted).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_HEAD = do_PROPFIND = do_propfind = do_DELETE = handle_any


def main():
    global DAV_URL, APP_PASSWORD, LOGIN_NAME, USER_ID, DAV_SELF
    if "--login-name" in sys.argv:
        LOGIN_NAME = sys.argv[sys.argv.index("--login-name") + 1]
    if "--user-id" in sys.argv:
        USER_ID = sys.argv[sys.argv.index("--user-id") + 1]
    if "--dav-self" in sys.argv:
        DAV_SELF = sys.argv[sys.argv.index("--dav-self") + 1]
    if "--dav-url" in sys.argv:
        DAV_URL = sys.argv[sys.argv.index("--dav-url") + 1]
    if "--app-password" in sys.argv:
        APP_PASSWORD = sys.argv[sys.argv.index("--app-password") + 1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
