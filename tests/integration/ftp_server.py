"""A log collection server for the upload tests.

Reads one JSON line from standard input, a list of accounts
{"user", "password", "home", "permissions"}, so that no password stands on a
command line; listens on a free loopback port and prints that port; ends when
standard input closes, so that it never outlives the test that started it.
"""

import json
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    accounts = json.loads(sys.stdin.readline())
    authorizer = DummyAuthorizer()
    for account in accounts:
        authorizer.add_user(account["user"], account["password"], account["home"],
                            perm=account["permissions"])

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    logging.basicConfig(level=logging.WARNING)
    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)

    def stop_when_orphaned():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_orphaned, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
