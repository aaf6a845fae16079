"""The smart cane unit's helper after staffhost ended: on exit status 3 it
raises the alarm with direct-alarm on the nodes whose addresses the cane
stored, one after the other, and says how each attempt ended."""

import pathlib
import shlex

import pytest

from test_direct_alarm import NOBODY, NODE, SimNode
from testkit.node_env import node_environment
from testkit.programs import program, run

HELPER = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "scripts" / \
    "staffhost-direct-alarm"
CONFS = "home/pi/zendal/confs"


@pytest.fixture
def radio(tmp_path):
    directory = tmp_path / "radio"
    directory.mkdir()
    return directory


@pytest.fixture
def cane(tmp_path):
    """The cane's sandbox root, and direct-alarm of the build on PATH."""
    root = tmp_path / "root"
    (root / CONFS).mkdir(parents=True)
    tools = tmp_path / "tools"
    tools.mkdir()
    # A script, so that a cross build's emulator comes with the program.
    alarm = tools / "direct-alarm"
    alarm.write_text(f"#!/bin/sh\nexec {shlex.join(program('direct-alarm'))} \"$@\"\n")
    alarm.chmod(0o755)
    return root, tools


def helper(cane, radio, **unit):
    root, tools = cane
    env = node_environment(root, radio)
    env["PATH"] = f"{tools}:{env['PATH']}"
    env.update(unit)
    return run([str(HELPER)], env)


def store(cane, **addresses):
    for node, text in addresses.items():
        (cane[0] / CONFS / f"New{node}Address.txt").write_text(text)


# How staffhost ended, as systemd tells it (EXIT_CODE, EXIT_STATUS), the
# addresses the cane stored, and the lines the helper writes to the journal.
CASES = {
    "alarm-with-both-addresses": (
        {"EXIT_CODE": "exited", "EXIT_STATUS": "3"},
        {"RecognitionModule": f"{NODE}\n", "AudioModule": f"{NOBODY}\n"},
        [f"Direct alarm to the RecognitionModule {NODE}: confirmed",
         f"Direct alarm to the AudioModule {NOBODY}: not confirmed (exit status 1)"]),
    "alarm-with-one-address": (
        {"EXIT_CODE": "exited", "EXIT_STATUS": "3"},
        {"AudioModule": f" {NODE.lower()} \n"},
        ["No address of the RecognitionModule stored",
         f"Direct alarm to the AudioModule {NODE.lower()}: confirmed"]),
    "alarm-with-unusable-addresses": (
        {"EXIT_CODE": "exited", "EXIT_STATUS": "3"},
        {"RecognitionModule": "00:00:00:00:00:00\n", "AudioModule": "hello\n"},
        ["No address of the RecognitionModule stored",
         "The stored address of the AudioModule is not an address"]),
    "ended-after-a-gatt-error": (
        {"EXIT_CODE": "exited", "EXIT_STATUS": "0"},
        {"RecognitionModule": f"{NODE}\n"}, []),
    "failed-to-start": (
        {"EXIT_CODE": "exited", "EXIT_STATUS": "1"},
        {"RecognitionModule": f"{NODE}\n"}, []),
    "killed-by-a-signal-numbered-3": (
        {"EXIT_CODE": "killed", "EXIT_STATUS": "3"},
        {"RecognitionModule": f"{NODE}\n"}, []),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_alarm_goes_directly_to_the_stored_nodes_only_after_status_3(cane, radio, case):
    unit, addresses, lines = CASES[case]
    store(cane, **addresses)
    node = SimNode(radio)
    try:
        result = helper(cane, radio, **unit)
        alarms = node.configurations()
    finally:
        node.close()
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == lines
    # The node at NODE took exactly the alarms that were confirmed.
    assert len(alarms) == sum("confirmed" in line and "not confirmed" not in line
                              for line in lines)
