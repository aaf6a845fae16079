"""What the test servers share: they tell their port, serve, and end when
standard input closes, so that none outlives the test that started it."""

import os
import sys
import threading


def serve_until_orphaned(server, port):
    """Prints `port`, then serves with `server` until standard input closes."""
    print(port, flush=True)

    def stop_when_orphaned():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_orphaned, daemon=True).start()
    server.serve_forever()
