"""staffhost as a process on the simulated radio: its sandbox with the
assistant's side (built by tests/support/staffhost_sandbox.py), its output,
its settings, and the Halvex centrals that the tests connect to it."""

import pathlib
import subprocess
import tempfile
import time

import pytest

import halvex_sim
from conftest import program
from sightrelay_process import WAIT, Output
# Also the names of the assistant's side that the tests import from here.
from staffhost_sandbox import (CONFS, DATA, UTILS, ZENDAL, Assistant, furnish,  # noqa: F401
                               read_settings, write_settings)

ADDRESS = "02:00:00:00:00:01"


def wait_for_settings(sandbox, **values):
    """Waits until the settings file holds these values; QSettings writes it
    shortly after a change, and nothing tells when."""
    deadline = time.monotonic() + WAIT
    while True:
        stored = read_settings(sandbox)
        if all(stored.get(key) == value for key, value in values.items()):
            return stored
        if time.monotonic() >= deadline:
            raise AssertionError(f"the settings file never held {values}: {stored}")
        time.sleep(0.05)


class Cane:
    """One staffhost process in a sandbox root, on its own radio directory."""

    def __init__(self, sandbox, radio, environment):
        self.sandbox = sandbox
        self.radio = radio
        self.centrals = []
        self.process = subprocess.Popen(
            program("staffhost"), env=sandbox.environment(**environment),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(self.process.stdout)

    def advertisement(self):
        return next((a for a in halvex_sim.scan(str(self.radio)) if a.address == ADDRESS), None)

    def wait_until_advertising(self):
        """The node's advertisement, once it advertises (its file is looked for)."""
        deadline = time.monotonic() + WAIT
        while True:
            found = self.advertisement()
            if found:
                return found
            if self.process.poll() is not None or time.monotonic() >= deadline:
                raise AssertionError("the node does not advertise; it said:\n" +
                                     self.output.text())
            time.sleep(0.02)

    def connect(self, subscribe=True):
        """A Halvex connected to the node, the node's Halvex once subscribed."""
        self.wait_until_advertising()
        central = halvex_sim.HalvexCentral(ADDRESS, str(self.radio), timeout=WAIT)
        self.centrals.append(central)
        central.connect()
        if subscribe:
            central.subscribe_telemetry()
        return central

    def wait(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the node did not end; it said:\n" + self.output.text()) from None

    def stop(self):
        for central in self.centrals:
            central.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def telemetry(central):
    """The newest telemetry record; a write's notifications have all come
    when the write returns."""
    records = [n.value for n in central.notifications if n.characteristic == halvex_sim.TELEMETRY]
    return halvex_sim.decode_telemetry(records[-1], central.role)


@pytest.fixture
def radio():
    # Unix socket paths are short; pytest's own temporary paths can be too long.
    with tempfile.TemporaryDirectory(prefix="staffhost-radio-") as directory:
        yield pathlib.Path(directory) / "radio"


@pytest.fixture
def assistant(tmp_path_factory):
    return Assistant(tmp_path_factory.mktemp("assistant"))


@pytest.fixture
def start_cane(sandbox, radio):
    """Starts staffhost processes, in the test's sandbox unless another is
    given; every one is stopped at the end of the test."""
    started = []

    def start(node_sandbox=None, advertise=True, **environment):
        cane = Cane(node_sandbox or sandbox, radio, {
            "TESSARY_BLE": "sim", "TESSARY_SIM_DIR": str(radio), "TESSARY_SIM_ADDRESS": ADDRESS,
            **environment})
        started.append(cane)
        if advertise:
            cane.wait_until_advertising()
        return cane

    yield start
    for cane in started:
        cane.stop()
