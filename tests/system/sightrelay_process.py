"""sightrelay as a process on the simulated radio: its sandbox, its output, its
HTTP API (through curl), the package tools it asks, and the Halvex centrals
that the tests connect to it."""

import configparser
import json
import pathlib
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import halvex_sim
from conftest import program
from sightrelay_sandbox import DEVICE_NUMBER, PASSWORD, Packages, furnish  # noqa: F401

# Generous: every wait ends as soon as what it waits for is there.
WAIT = 30.0
ADDRESS = "02:00:00:00:00:01"

# The recognition application's own values, as it reports them on /settings.
APPLICATION_SETTINGS = {
    "pushToRecognize": "1",
    "usingMicrophoneArray": "1",
    "fontsScale": "1",
    "bluetoothConnected": "0",
    "useDemoMode": "0",
    "saveSound": "0",
    "enableOnlineChat": "0",
    "enableOnlineChatComments": "0",
}


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Output:
    """The lines a process prints, read as they come."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for raw in stream:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _matching(self, text):
        return [line for line in self.lines if text in line]

    def wait_for(self, text, count=1, timeout=WAIT):
        """Waits until `count` lines contain `text` and returns them."""
        with self._changed:
            self._changed.wait_for(
                lambda: len(self._matching(text)) >= count or self._ended, timeout)
            found = self._matching(text)
        if len(found) < count:
            raise AssertionError(f"{count} line(s) with {text!r} expected; the node said:\n"
                                 + self.text())
        return found

    def text(self):
        with self._changed:
            return "\n".join(self.lines)

    def close(self):
        """Once the process has ended: the last lines are read, and the pipe closed."""
        self._reader.join(WAIT)
        self._stream.close()


def settings_file(sandbox):
    """The path of the settings file, where Qt puts it below XDG_CONFIG_HOME."""
    return sandbox.root / "config" / "Quorrel" / "sightrelay.conf"


def read_settings(sandbox):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(settings_file(sandbox))
    return dict(parser["General"]) if parser.has_section("General") else {}


def write_settings(sandbox, **values):
    path = settings_file(sandbox)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("[General]\n" + "".join(f"{key}={value}\n" for key, value in values.items()))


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


def newest_telemetry(central):
    records = [n.value for n in central.notifications if n.characteristic == halvex_sim.TELEMETRY]
    return halvex_sim.decode_telemetry(records[-1], central.role) if records else None


def wait_for_telemetry(central, **fields):
    """Waits until the newest telemetry record has these field values."""
    def shown():
        record = newest_telemetry(central)
        return record is not None and all(record[name] == v for name, v in fields.items())
    try:
        central.wait_for(shown)
    except halvex_sim.Timeout:
        raise AssertionError(f"the telemetry never showed {fields}; the newest record: "
                             f"{newest_telemetry(central)}") from None
    return newest_telemetry(central)


class Relay:
    """One sightrelay process in a sandbox root, on its own radio directory
    and HTTP port."""

    def __init__(self, sandbox, radio, port, environment):
        self.radio = radio
        self.port = port
        self.centrals = []
        self.process = subprocess.Popen(
            program("sightrelay"), env=sandbox.environment(**environment),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(self.process.stdout)

    def advertisement(self):
        return next((a for a in halvex_sim.scan(str(self.radio)) if a.address == ADDRESS), None)

    def wait_until_advertising(self):
        """The node's advertisement, once it advertises; nothing the node
        prints tells when that is, so the file is looked for."""
        deadline = time.monotonic() + WAIT
        while True:
            found = self.advertisement()
            if found:
                return found
            if self.process.poll() is not None or time.monotonic() >= deadline:
                raise AssertionError("the node does not advertise; it said:\n" +
                                     self.output.text())
            time.sleep(0.02)

    def connect(self, subscribe=True, **options):
        """A Halvex connected to the node; with `subscribe`, it has subscribed
        to telemetry and so is the node's Halvex."""
        self.wait_until_advertising()
        central = halvex_sim.HalvexCentral(ADDRESS, str(self.radio), timeout=WAIT, **options)
        self.centrals.append(central)
        central.connect()
        if subscribe:
            central.subscribe_telemetry()
        return central

    def http(self, path, body=b""):
        """A request to the HTTP API as the recognition application makes it:
        (status, body)."""
        result = subprocess.run(
            ["curl", "-sS", "--max-time", str(int(WAIT)), "--data-binary", "@-",
             "-o", "-", "-w", "%{http_code}", f"http://127.0.0.1:{self.port}{path}"],
            input=body, capture_output=True, timeout=WAIT * 2)
        assert result.returncode == 0, result.stderr.decode()
        return int(result.stdout[-3:]), result.stdout[:-3]

    def settings(self, **values):
        """The reply of /settings to the application's values, changed by `values`."""
        form = "&".join(f"{key}={value}" for key, value in {**APPLICATION_SETTINGS,
                                                            **values}.items())
        status, body = self.http("/settings", form.encode())
        assert status == 200, body
        return json.loads(body)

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


@pytest.fixture
def radio():
    # Unix socket paths are short; pytest's own temporary paths can be too long.
    with tempfile.TemporaryDirectory(prefix="sightrelay-radio-") as directory:
        yield pathlib.Path(directory) / "radio"


@pytest.fixture
def packages(tmp_path_factory):
    """No package installed, none in the repository, scripts that succeed."""
    tools = Packages(tmp_path_factory.mktemp("packages"))
    yield tools
    tools.close()


@pytest.fixture
def start_relay(sandbox, radio, packages):
    """Starts sightrelay processes, in the test's sandbox unless another is
    given; every one is stopped at the end of the test."""
    started = []
    ports = {}

    def start(node_sandbox=None, advertise=True, device_id=f"{DEVICE_NUMBER}\n", **environment):
        node_sandbox = node_sandbox or sandbox
        # A node started again in the same sandbox finds it as it was left.
        if node_sandbox.root not in ports:
            ports[node_sandbox.root] = free_port()
            furnish(node_sandbox, ports[node_sandbox.root], device_id)
            packages.install_into(node_sandbox)
        relay = Relay(node_sandbox, radio, ports[node_sandbox.root], {
            "TESSARY_BLE": "sim", "TESSARY_SIM_DIR": str(radio), "TESSARY_SIM_ADDRESS": ADDRESS,
            **packages.environment(), **environment})
        started.append(relay)
        if advertise:
            relay.wait_until_advertising()
        return relay

    yield start
    for relay in started:
        relay.stop()
