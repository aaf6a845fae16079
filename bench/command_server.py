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
import selectors
import subprocess
import tempfile
import time

from testkit.loopback import free_port
from testkit.sightrelay_sandbox import Sandbox

WAIT = 30.0
MESSAGE_SIZE = 48
ADDRESS = "02:00:00:00:00:01"


def message(client, index):
    text = f"client {client} message {index} "
    return text + "." * (MESSAGE_SIZE - len(text))


class Node:
    """staffhost in a sandbox root on the simulated radio; a message counts as
    handled when the node's "Current text: " line for it is read."""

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
        self.process = subprocess.Popen(
            [program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=self.sandbox.environment(work / "radio", ADDRESS,
                                         pulse=f"unix:{work}/no-sound-server"))
        self.output = self.process.stdout.fileno()
        os.set_blocking(self.output, False)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.output, selectors.EVENT_READ)
        self.pending = b""
        deadline = time.monotonic() + WAIT
        while not any(b"Listening to port " in line for line in self.lines(deadline)):
            pass

    def lines(self, deadline):
        """The whole lines the node has printed by now, waiting for one."""
        if not self.selector.select(max(0.0, deadline - time.monotonic())):
            raise RuntimeError("staffhost printed nothing in time")
        data = os.read(self.output, 1 << 20)
        if not data:
            raise RuntimeError("staffhost ended")
        *lines, self.pending = (self.pending + data).split(b"\n")
        return lines

    def handled(self, connections, deadline):
        """The numbers of the clients whose message was handled."""
        marker = b"Current text: client "
        for line in self.lines(deadline):
            at = line.find(marker)
            if at >= 0:
                yield int(line[at + len(marker):].split(b" ", 1)[0])

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)


class Echo:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.received = {}
        self.selector = None
        self.connections = None

    def handled(self, connections, deadline):
        """The numbers of the clients whose whole message came back."""
        if self.selector is None or self.connections is not connections:
            self.selector = selectors.DefaultSelector()
            self.connections = connections
            for number, connection in enumerate(connections):
                self.selector.register(connection, selectors.EVENT_READ, number)
        ready = self.selector.select(max(0.0, deadline - time.monotonic()))
        if not ready:
            raise RuntimeError("no echo in time")
        for key, _ in ready:
            data = key.fileobj.recv(65536)
            if not data:
                raise RuntimeError("the echo closed a connection")
            total = self.received.get(key.data, 0) + len(data)
            self.received[key.data] = total % MESSAGE_SIZE
            for _ in range(total // MESSAGE_SIZE):
                yield key.data

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)


def run(server, clients, messages):
    """Messages per second and each message's time to its handling, in
    seconds. One thread drives every client: each sends its next message as
    soon as its previous one was handled."""
    connections = []
    for _ in range(clients):
        connection = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connections.append(connection)
    sent = [0] * clients
    done = [0] * clients
    began = [0.0] * clients
    trips = []

    def send(number, index):
        began[number] = time.perf_counter()
        connections[number].sendall(message(number, index).encode())

    # Every connection's thread runs before the clock starts.
    for number in range(clients):
        send(number, "warm")
    warm = 0
    while warm < clients:
        warm += len(list(server.handled(connections, time.monotonic() + WAIT)))
    start = time.perf_counter()
    for number in range(clients):
        send(number, 0)
        sent[number] = 1
    remaining = clients * messages
    while remaining:
        for number in server.handled(connections, time.monotonic() + WAIT):
            trips.append(time.perf_counter() - began[number])
            done[number] += 1
            remaining -= 1
            if sent[number] < messages:
                send(number, sent[number])
                sent[number] += 1
    elapsed = time.perf_counter() - start
    for connection in connections:
        connection.close()
    return clients * messages / elapsed, trips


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
