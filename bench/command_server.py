"""The measurements of bench/command-server: the assistant's messages to the
real staffhost's command server, counted at their handling (the node's
"Current text: " line), from 1 and from 16 local clients, each client sending
its next message once the previous one was handled; beside a bare Qt TCP echo
(a thread per connection, as in the node) of the same bytes from the same
clients, each waiting for its echo. Every figure comes from this one run."""

import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))

from sightrelay_sandbox import Sandbox  # noqa: E402

WAIT = 30.0
MESSAGE_SIZE = 48
ADDRESS = "02:00:00:00:00:01"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def message(client, index):
    text = f"client {client} message {index} "
    return text + "." * (MESSAGE_SIZE - len(text))


class Node:
    """staffhost in a sandbox root on the simulated radio; a reader thread
    wakes the client whose message a "Current text: " line tells of."""

    def __init__(self, program, work):
        root = work / "root"
        root.mkdir()
        self.sandbox = Sandbox(root)
        for directory in ("/home/pi/zendal/confs/", "/home/pi/zendal/data/",
                          "/home/pi/zendal/utils/", "/home/pi/ftp/", "/home/pi/zendal/dataset/"):
            self.sandbox.path(directory).mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        settings = root / "config" / "Quorrel" / "staffhost.conf"
        settings.parent.mkdir(parents=True)
        settings.write_text(f"[General]\ncommandServerPort={self.port}\n")
        self.waiting = {}
        self.lock = threading.Lock()
        self.listening = threading.Event()
        self.process = subprocess.Popen(
            [program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=self.sandbox.environment(
                TESSARY_BLE="sim", TESSARY_SIM_DIR=str(work / "radio"),
                TESSARY_SIM_ADDRESS=ADDRESS, PULSE_SERVER=f"unix:{work}/no-sound-server"))
        threading.Thread(target=self._read, daemon=True).start()
        if not self.listening.wait(WAIT):
            raise RuntimeError("staffhost does not listen")

    def _read(self):
        marker = b"Current text: "
        for line in self.process.stdout:
            if b"Listening to port " in line:
                self.listening.set()
            at = line.find(marker)
            if at < 0:
                continue
            text = line[at + len(marker):].rstrip(b"\n").decode("utf-8", "replace")
            with self.lock:
                handled = self.waiting.pop(text, None)
            if handled:
                handled.set()

    def send_and_wait(self, connection, text):
        handled = threading.Event()
        with self.lock:
            self.waiting[text] = handled
        connection.sendall(text.encode())
        if not handled.wait(WAIT):
            raise RuntimeError(f"{text!r} was never handled")

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)


class Echo:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    @staticmethod
    def send_and_wait(connection, text):
        data = text.encode()
        received = b""
        connection.sendall(data)
        while len(received) < len(data):
            part = connection.recv(65536)
            if not part:
                raise RuntimeError("the echo closed the connection")
            received += part

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)


def run(server, clients, messages):
    """Messages per second and each message's round trip, in seconds."""
    connections = []
    for _ in range(clients):
        connection = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connections.append(connection)
    # Every connection's thread runs before the clock starts.
    for number, connection in enumerate(connections):
        server.send_and_wait(connection, message(number, "warm"))
    trips = [[] for _ in range(clients)]
    start = threading.Barrier(clients + 1)

    def talk(number):
        start.wait()
        for index in range(messages):
            began = time.perf_counter()
            server.send_and_wait(connections[number], message(number, index))
            trips[number].append(time.perf_counter() - began)

    talkers = [threading.Thread(target=talk, args=(n,)) for n in range(clients)]
    for talker in talkers:
        talker.start()
    start.wait()
    began = time.perf_counter()
    for talker in talkers:
        talker.join()
    elapsed = time.perf_counter() - began
    for connection in connections:
        connection.close()
    return clients * messages / elapsed, [trip for own in trips for trip in own]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--staffhost", required=True)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--messages", type=int, default=2000)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-command-server-") as directory:
        node = Node(arguments.staffhost, pathlib.Path(directory))
        echo = Echo(arguments.echo)
        try:
            print(f"{MESSAGE_SIZE}-byte messages, each client waiting for the handling "
                  f"(echo: the reply) of one before the next")
            print(f"{'clients':>8} {'node msg/s':>11} {'echo msg/s':>11} {'node/echo':>10}")
            latencies = {}
            for clients in (1, 16):
                per_client = max(1, arguments.messages // clients)
                node_rate, node_trips = run(node, clients, per_client)
                echo_rate, echo_trips = run(echo, clients, per_client)
                print(f"{clients:>8} {node_rate:>11.0f} {echo_rate:>11.0f} "
                      f"{node_rate / echo_rate:>10.2f}")
                if clients == 1:
                    latencies = {"node": node_trips, "echo": echo_trips}
            node_median = statistics.median(latencies["node"])
            echo_median = statistics.median(latencies["echo"])
            print(f"one message, 1 client: median {node_median * 1e6:.0f} us to its handling, "
                  f"{echo_median * 1e6:.0f} us echo round trip, ratio "
                  f"{node_median / echo_median:.2f}")
        finally:
            echo.stop()
            node.stop()


if __name__ == "__main__":
    main()
