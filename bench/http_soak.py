"""A bounded soak of an HTTP server on loopback: mixed requests on keep-alive
connections while idle connections are held open and a slow client trickles
a request in; then how long the server takes to close the idle ones. Prints
one block of figures; bench/http-soak runs it against the real HTTP API and
the bare libevent server."""

import argparse
import json
import socket
import threading
import time

SETTINGS_FORM = (b"pushToRecognize=1&usingMicrophoneArray=1&fontsScale=1.25&bluetoothConnected=1"
                 b"&useDemoMode=0&saveSound=0&enableOnlineChat=0&enableOnlineChatComments=0")


def text_body(length):
    return json.dumps({"chat": {"phrase": "x" * length}}).encode()


# (path, body), in the proportions the application sends them, with a 64 KiB
# phrase now and then as the text benchmark sends.
MIX = ([("/settings", SETTINGS_FORM)] * 10 + [("/text", text_body(40))] * 4 +
       [("/fonts", b"newScale=1.25"), ("/microphone", b"usingMicrophoneArray=1"),
        ("/clear_texts", b""), ("/remove_last", b""), ("/saveVoltage", b""),
        ("/status", b""), ("/text", text_body(64 * 1024))])


def memory(pid):
    """Peak and current resident memory of the process, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                fields[name] = int(value.split()[0])
    return fields["VmHWM"], fields["VmRSS"]


class Connection:
    """One keep-alive client connection; `body` is the last reply's body."""

    def __init__(self, port, timeout=60):
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.buffer = b""
        self.body = b""

    def request(self, path, body, method="POST"):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
            self.buffer = b""
        self.sock.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                          b"Content-Type: application/x-www-form-urlencoded\r\n\r\n%s"
                          % (method.encode(), path.encode(), len(body), body))
        while b"\r\n\r\n" not in self.buffer:
            self._receive()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length, close = 0, False
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            elif name.strip().lower() == b"connection":
                close = value.strip().lower() == b"close"
        while len(self.buffer) < length:
            self._receive()
        self.body, self.buffer = self.buffer[:length], self.buffer[length:]
        if close:
            self.sock.close()
            self.sock = None
        return status

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk


def soak(port, pid, requests, workers, idle_count, slow_delay, idle_limit):
    peak_before, rss_before = memory(pid)
    opened = time.monotonic()
    idle = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(idle_count)]

    slow = {}

    def slow_client():
        request = (b"POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(SETTINGS_FORM), SETTINGS_FORM))
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                for i in range(0, len(request), 8):
                    sock.sendall(request[i:i + 8])
                    time.sleep(slow_delay)
                reply = sock.recv(4096)
                slow["status"] = reply.split(b" ", 2)[1].decode() if reply else "closed"
        except OSError as error:
            slow["status"] = f"failed ({error})"
        slow["seconds"] = time.monotonic() - start

    slow_thread = threading.Thread(target=slow_client)
    slow_thread.start()

    counts = {}
    lock = threading.Lock()
    next_index = [0]
    failures = []

    def worker():
        connection = Connection(port)
        while True:
            with lock:
                index = next_index[0]
                if index >= requests:
                    return
                next_index[0] += 1
            path, body = MIX[index % len(MIX)]
            try:
                status = connection.request(path, body)
            except OSError as error:
                failures.append(str(error))
                connection = Connection(port)
                continue
            with lock:
                counts[status] = counts.get(status, 0) + 1

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    slow_thread.join()
    peak_after, rss_after = memory(pid)

    # When the server closes the idle connections, if it does.
    closed_after = []
    deadline = opened + idle_limit
    for sock in idle:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            if sock.recv(1) == b"":
                closed_after.append(time.monotonic() - opened)
        except (socket.timeout, OSError):
            pass
        sock.close()

    return {
        "requests": sum(counts.values()), "seconds": elapsed,
        "per_second": sum(counts.values()) / elapsed, "statuses": counts,
        "failures": len(failures), "slow": slow,
        "memory_kib": {"peak_before": peak_before, "rss_before": rss_before,
                       "peak_after": peak_after, "rss_after": rss_after},
        "idle_closed": len(closed_after),
        "idle_closed_after_s": (min(closed_after), max(closed_after)) if closed_after else None,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", nargs=3, metavar=("NAME", "PORT", "PID"),
                        required=True)
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--idle", type=int, default=64)
    parser.add_argument("--slow-delay", type=float, default=0.05)
    parser.add_argument("--idle-limit", type=float, default=45.0)
    options = parser.parse_args()
    results = {}
    for name, port, pid in options.server:
        results[name] = soak(int(port), int(pid), options.requests, options.workers,
                             options.idle, options.slow_delay, options.idle_limit)
    print(f"{options.requests} requests of {len(MIX)} kinds in turn on {options.workers} "
          f"keep-alive connections, {options.idle} idle connections held open, one slow client "
          f"(8 bytes every {options.slow_delay * 1000:.0f} ms)")
    for name, result in results.items():
        memory_kib = result["memory_kib"]
        closed = result["idle_closed_after_s"]
        print(f"{name}:")
        print(f"  {result['requests']} answered in {result['seconds']:.2f} s, "
              f"{result['per_second']:.0f} requests/s, statuses "
              f"{dict(sorted(result['statuses'].items()))}, {result['failures']} failed")
        print(f"  slow client: {result['slow'].get('status')} after "
              f"{result['slow'].get('seconds', 0):.1f} s")
        print(f"  memory: peak {memory_kib['peak_before']} KiB before, {memory_kib['peak_after']}"
              f" KiB after; resident {memory_kib['rss_before']} KiB before, "
              f"{memory_kib['rss_after']} KiB after")
        if closed:
            print(f"  idle connections: {result['idle_closed']} of {options.idle} closed by the "
                  f"server, {closed[0]:.1f} to {closed[1]:.1f} s after they were opened")
        else:
            print(f"  idle connections: none closed by the server within "
                  f"{options.idle_limit:.0f} s")
    names = list(results)
    if len(names) == 2:
        print(f"ratio {names[0]} / {names[1]}: throughput "
              f"{results[names[0]]['per_second'] / results[names[1]]['per_second']:.3f}")


if __name__ == "__main__":
    main()
