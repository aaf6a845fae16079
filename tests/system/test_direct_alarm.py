"""direct-alarm raises the alarm on a node of the simulated radio, and says in
its exit status whether the node confirmed it."""

import json
import socket
import subprocess

import pytest

from testkit.loopback import free_port
from testkit.node_env import node_environment
from testkit.node_peers import stop_process as stop, wait_until
from testkit.node_process import Output
from testkit.programs import program, run

NODE = "02:00:00:00:00:21"
NOBODY = "02:00:00:00:00:2F"
SECOND_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
# Generous for a loaded machine; a refused connection must end well within it.
WAIT = 30
REFUSAL_WAIT = 10


def start(command, env, **options):
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, **options)
    return process, Output(process.stdout)


@pytest.fixture
def radio(tmp_path):
    directory = tmp_path / "radio"
    directory.mkdir()
    return directory


def direct_alarm(radio, *arguments, timeout=WAIT):
    return run([*program("direct-alarm"), *arguments], node_environment(radio=radio), timeout=timeout)


class SimNode:
    """A sim-test-node process at NODE, telling what the central asked of it."""

    def __init__(self, radio, *options):
        self.process, self.output = start(
            [*program("sim-test-node"), *options],
            node_environment(radio=radio, address=NODE), stdin=subprocess.PIPE)
        self.output.wait_for("started")
        self._syncs = 0

    def configurations(self):
        """The configuration records written so far: every line the node
        printed before it answers a sync command."""
        self._syncs += 1
        self.process.stdin.write(json.dumps({"cmd": "sync", "id": self._syncs}).encode() + b"\n")
        self.process.stdin.flush()
        lines = self.output.lines
        answered = lines.index(self.output.wait_for(f"sync {self._syncs}")[0])
        return [line.split()[1] for line in lines[:answered] if line.startswith("configuration ")]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            stop(self.process)


@pytest.fixture
def node(radio):
    started = SimNode(radio)
    yield started
    started.close()


def test_alarm_reaches_sightrelay(sandbox, radio):
    sandbox.write(sandbox.CONFIG, f"<config bluetoothServerPort='{free_port()}'/>")
    sightrelay, output = start(
        program("sightrelay"),
        sandbox.environment(radio=radio, address=NODE))
    try:
        wait_until((radio / (NODE + ".json")).exists, "sightrelay's advertising")
        result = direct_alarm(radio, NODE)
        assert result.returncode == 0, result.stderr
        output.wait_for("Alarm requested")
        for line in ("Connected to " + NODE, "Disconnected from " + NODE):
            assert line in result.stderr
    finally:
        stop(sightrelay)


def test_alarm_byte_is_written_once(radio, node):
    result = direct_alarm(radio, NODE)
    assert result.returncode == 0, result.stderr
    assert node.configurations() == ["01"]


@pytest.mark.parametrize("busy", [False, True], ids=["no-node", "busy-node"])
def test_refused_connection_exits_1_at_once(radio, node, busy):
    target = NODE if busy else NOBODY
    with socket.socket(socket.AF_UNIX) as other_central:
        if busy:
            # The node serves another central, so it takes no other.
            other_central.connect(str(radio / (NODE + ".sock")))
            wait_until(lambda: not (radio / (NODE + ".sock")).exists(), "the node's withdrawal")
        result = direct_alarm(radio, target, timeout=REFUSAL_WAIT)
    assert result.returncode == 1
    assert "onControllerError: ConnectionError" in result.stderr
    assert node.configurations() == []


def test_peer_with_two_services_exits_1(radio):
    peer = SimNode(radio, "--second-service", SECOND_SERVICE)
    try:
        result = direct_alarm(radio, NODE)
        assert result.returncode == 1
        assert f"{{{SECOND_SERVICE}}}" in result.stderr
        assert "Disconnected from " + NODE in result.stderr
        assert peer.configurations() == []
    finally:
        peer.close()


@pytest.mark.parametrize("arguments, status, written", [
    ([], 1, []),
    ([""], 1, []),
    (["not-an-address"], 1, []),
    (["02-00-00-00-00-21"], 1, []),
    (["02:00:00:00:00:2"], 1, []),
    ([NODE.lower()], 0, ["01"]),
    ([NODE, NOBODY], 0, ["01"]),
], ids=["none", "empty", "text", "dashes", "short", "lower-case", "further-ignored"])
def test_command_line(radio, node, arguments, status, written):
    result = direct_alarm(radio, *arguments)
    assert result.returncode == status, result.stderr
    if status:
        # What is no address is the null address, where no node can be.
        assert "cannot connect to 00:00:00:00:00:00" in result.stderr
    assert node.configurations() == written
