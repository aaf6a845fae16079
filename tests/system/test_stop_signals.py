"""SIGTERM and SIGINT, with which the service supervisor or a person stops the
programs: an orderly end, as if the program had ended by itself."""

import os
import signal
import socket
import subprocess

import pytest

from testkit.node_env import node_environment
from testkit.node_peers import wait_until
from testkit.node_process import ADDRESS, WAIT
from testkit.programs import program

pytest_plugins = ["testkit.sightrelay_process"]

STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT]
NODE = "02:00:00:00:00:31"


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The command may hold blanks and parentheses; the fields after it do not.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("stop", STOP_SIGNALS, ids=lambda s: s.name)
def test_sightrelay_ends_with_0_and_leaves_nothing_behind(radio, packages, start_relay, stop):
    # The package list sync, which the node starts at once, runs until the end.
    packages.hold("sync_packages")
    relay = start_relay()
    sync = wait_until(lambda: children(relay.process.pid), "the start of the package sync")

    relay.process.send_signal(stop)
    assert relay.wait() == 0
    relay.output.wait_for("Stopping on " + stop.name)
    # Its advertisement and its socket went with it, and so did its child.
    assert not (radio / f"{ADDRESS}.json").exists()
    assert not (radio / f"{ADDRESS}.sock").exists()
    for child in sync:
        wait_until(lambda: not running(child), f"the end of the node's child {child}")


@pytest.mark.parametrize("stop", STOP_SIGNALS, ids=lambda s: s.name)
def test_direct_alarm_stopped_before_an_answer_ends_with_1(tmp_path, stop):
    radio = tmp_path / "radio"
    radio.mkdir()
    # A node that accepts the connection and never answers.
    with socket.socket(socket.AF_UNIX) as silent:
        silent.bind(str(radio / f"{NODE}.sock"))
        silent.listen(1)
        alarm = subprocess.Popen(
            [*program("direct-alarm"), NODE], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True,
            env=node_environment(radio=radio))
        try:
            silent.settimeout(WAIT)
            central, _ = silent.accept()
            with central:
                # It asked for the node's services, and waits.
                central.settimeout(WAIT)
                assert b'"services"' in central.recv(4096)
                alarm.send_signal(stop)
                output, _ = alarm.communicate(timeout=WAIT)
        finally:
            if alarm.poll() is None:
                alarm.kill()
                alarm.wait()
    assert alarm.returncode == 1, output
    assert "Stopping on " + stop.name in output
