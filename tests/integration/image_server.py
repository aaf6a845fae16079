"""An image server for the image download tests.

Reads one JSON line from standard input, so that no password stands on a
command line: {"user", "password", "images": {ID: {"status", "file", "type",
"name"}}}. Every request must carry that account with Basic authentication,
or gets 401 with a Basic challenge. GET /photos?id=ID answers with the image's
status (200 when none is given), the file's bytes as the body, its type, and,
when given, "name" as the raw value of the header of that name. An unknown id
gets 404.

Listens on a free loopback port and prints that port; then prints one line
per request: the request line's target and whether the account matched
("ok", "missing" or "wrong"). Ends when standard input closes, so that it
never outlives the test that started it.
"""

import base64
import http.server
import json
import sys
import threading
import urllib.parse

from testkit.loopback_server import serve_until_orphaned


def main():
    config = json.loads(sys.stdin.readline())
    expected = "Basic " + base64.b64encode(
        f"{config['user']}:{config['password']}".encode("utf-8")).decode("ascii")
    images = config["images"]
    print_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def tell(self, account):
            with print_lock:
                print(f"{self.path} {account}", flush=True)

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            given = self.headers.get("Authorization")
            account = "missing" if given is None else "ok" if given == expected else "wrong"
            self.tell(account)
            if account != "ok":
                self.answer(401, b"who are you?", [("WWW-Authenticate", 'Basic realm="photos"')])
                return
            url = urllib.parse.urlsplit(self.path)
            ids = urllib.parse.parse_qs(url.query).get("id", [])
            image = images.get(ids[0]) if url.path == "/photos" and len(ids) == 1 else None
            if image is None:
                self.answer(404, b"no such photo")
                return
            body = b""
            if image.get("file"):
                with open(image["file"], "rb") as file:
                    body = file.read()
            headers = [("Content-Type", image.get("type", "application/octet-stream"))]
            if image.get("name") is not None:
                headers.append(("name", image["name"]))
            self.answer(image.get("status", 200), body, headers)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    serve_until_orphaned(server, server.server_address[1])


if __name__ == "__main__":
    main()
