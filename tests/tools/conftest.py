"""Fixtures of the halvex-sim tests: test nodes as real processes on the
simulated radio, each test in a radio directory of its own."""

import itertools
import json
import os
import queue
import subprocess
import tempfile
import threading

import pytest

import halvex_sim
from testkit.node_env import node_environment
from virtual_braille_display import Brltty

TOOLS = os.environ.get("HALVEX_SIM_TOOLS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

HALVEX_SIM = os.path.join(TOOLS, "halvex-sim")
WAIT = 10.0


class Lines:
    """The lines a process prints, read as they come, kept in order."""

    def __init__(self, stream):
        self.lines = []
        self._cursor = 0
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.decode("utf-8", "replace").rstrip("\n"))
        self._queue.put(None)

    def expect(self, wanted, timeout=WAIT):
        """Waits for the line `wanted` after the last one expected."""
        while True:
            for index in range(self._cursor, len(self.lines)):
                if self.lines[index] == wanted:
                    self._cursor = index + 1
                    return index
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line {wanted!r} came; these did: {self.lines}")
            self.lines.append(line)


class Node:
    """A sim-test-node process: commands go in as JSON lines, and every line
    it prints (requests it saw, its log) is kept in order."""

    def __init__(self, directory, role, address):
        program = os.environ.get("SIM_TEST_NODE")
        if not program:
            pytest.fail("SIM_TEST_NODE must name the sim-test-node program (ctest sets it)")
        environment = dict(os.environ, **node_environment(radio=directory, address=address))
        self.address = address
        self.directory = directory
        self._mark = 0
        self._syncs = itertools.count(1)
        # A build for another processor runs it behind its emulator (a CMake list).
        emulator = [part for part in os.environ.get("TESSARY_EMULATOR", "").split(";") if part]
        self.process = subprocess.Popen([*emulator, program, "--role", role],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=environment)
        self.output = Lines(self.process.stdout)
        self.expect("started")
        halvex_sim.wait_for_advertisement(address, directory, WAIT)

    def command(self, name, **fields):
        self.process.stdin.write((json.dumps({"cmd": name, **fields}) + "\n").encode())
        self.process.stdin.flush()

    def expect(self, wanted):
        self.output.expect(wanted)

    def sync(self):
        """The lines said since the previous sync, once the node has done
        everything asked of it before."""
        number = next(self._syncs)
        self.command("sync", id=number)
        end = self.output.expect(f"sync {number}")
        said = self.output.lines[self._mark:end]
        self._mark = end + 1
        return said

    def requests(self):
        """What the central asked since the previous sync, in order."""
        return [line for line in self.sync()
                if line.startswith(("request ", "configuration ", "addresses "))]

    def stop(self):
        self.process.stdin.close()
        return self.process.wait(timeout=WAIT)

    def path(self, suffix):
        return os.path.join(self.directory, self.address + suffix)


@pytest.fixture
def radio():
    with tempfile.TemporaryDirectory(prefix="halvex-sim-") as directory:
        yield os.path.join(directory, "radio")


@pytest.fixture
def start_node(radio):
    """Starts test nodes; each must end cleanly, taking its files with it."""
    nodes = []

    def start(role="recognition-module", address="02:00:00:00:00:07"):
        node = Node(radio, role, address)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        if node.process.poll() is None:
            assert node.stop() == 0
        assert not os.path.exists(node.path(".json"))
        assert not os.path.exists(node.path(".sock"))


@pytest.fixture
def connect(radio):
    """Connects centrals to nodes; closed at the end."""
    centrals = []

    def open_central(node, **options):
        central = halvex_sim.HalvexCentral(node.address, radio, timeout=WAIT, **options)
        centrals.append(central)
        return central.connect()

    yield open_central
    for central in centrals:
        central.close()


@pytest.fixture
def halvex(start_node, connect):
    """A node of the role given, with its Halvex connected and subscribed to telemetry."""

    def make(role="recognition-module", **options):
        node = start_node(role)
        central = connect(node, **options)
        central.subscribe_telemetry()
        node.expect("connected")
        return node, central

    return make


@pytest.fixture
def brltty(tmp_path, monkeypatch):
    # brltty's messages in English whatever the machine's locale.
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    daemon = Brltty(str(tmp_path))
    daemon.start()
    yield daemon
    # No client to wait for: killed, brltty does not hold its farewell
    # message for seconds before it ends.
    daemon.kill()
