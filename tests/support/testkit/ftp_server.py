"""A log collection server for the upload tests.

Reads one JSON line from standard input, a list of accounts
{"user", "password", "home", "permissions"}, so that no password stands on a
command line; listens on a free loopback port and prints that port; ends when
standard input closes, so that it never outlives the test that started it.
"""

import json
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from testkit.loopback_server import serve_until_orphaned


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
    serve_until_orphaned(server, server.socket.getsockname()[1])


if __name__ == "__main__":
    main()
