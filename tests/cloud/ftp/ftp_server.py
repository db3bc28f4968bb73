"""A loopback FTP server for the tests, with variants that lack features real servers lack.

Usage: ftp_server.py ROOT USER PASSWORD [VARIANT...]
Variants: no-epsv, no-mlsd (no MLSD or MLST), no-size (no SIZE or MDTM), no-rename-over
(RNTO onto an existing file is refused), and for the upload's backup road no-move-aside
(RNTO to a backup name is refused) and no-rename-upload (RNTO from an upload scratch name is
refused). Prints the port once it listens, then serves until it is terminated.
"""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, user, password = sys.argv[1:4]
    variants = set(sys.argv[4:])

    class Handler(FTPHandler):
        proto_cmds = dict(FTPHandler.proto_cmds)
        auth_failed_timeout = 0
        # Listings say "modify" in UTC.
        use_gmt_times = True

        def refuse_rename(self, message):
            self._rnfr = None
            self.respond("550 " + message)

        def ftp_RNTO(self, path):
            source = self._rnfr or ""
            if "no-rename-over" in variants and source and os.path.exists(path):
                return self.refuse_rename("File exists.")
            if "no-move-aside" in variants and path.endswith(".tessaly-backup"):
                return self.refuse_rename("Not here.")
            if "no-rename-upload" in variants and source.endswith(".tessaly-upload"):
                return self.refuse_rename("Not from there.")
            return FTPHandler.ftp_RNTO(self, path)

    removed = {
        "no-epsv": ["EPSV"],
        "no-mlsd": ["MLSD", "MLST"],
        "no-size": ["SIZE", "MDTM"],
    }
    for variant in variants:
        for command in removed.get(variant, []):
            Handler.proto_cmds.pop(command, None)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
