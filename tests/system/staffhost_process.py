"""staffhost as a process on the simulated radio: its sandbox with the
assistant's side (its files and its utilities as stand-ins that record their
runs and print recorded outputs), its output, its settings file, and the
Halvex centrals that the tests connect to it."""

import configparser
import pathlib
import subprocess
import tempfile
import time

import pytest

import halvex_sim
from conftest import program
from sightrelay_process import WAIT, Output

ADDRESS = "02:00:00:00:00:01"

ZENDAL = "/home/pi/zendal/"
CONFS = ZENDAL + "confs/"
DATA = ZENDAL + "data/"
UTILS = ZENDAL + "utils/"

# Every program of the assistant that the node runs, at its device path.
UTILITIES = [UTILS + name for name in (
    "get_vrsion_libdeb_utils.py", "get_ver_info_utils.py", "get_info_upd_utils.py",
    "setup_upd_utils.py", "stm32_utils.py", "reset_conf_utils.py", "set_sink_vol_utils.py")] + [
    "/home/pi/del_all_dir", "/usr/local/bin/set_time.sh"]


class Assistant:
    """The on-device assistant's utilities as stand-ins. Each run appends a
    line to the call log (the utility's name, then its arguments), prints what
    was recorded for it and exits with the status recorded for it (0 without)."""

    def __init__(self, directory):
        self.directory = directory
        self.log = directory / "calls"

    def install_into(self, sandbox, utilities=UTILITIES):
        for device_path in utilities:
            sandbox.script(device_path, f"""name=$(basename "$0")
{{ printf '%s' "$name"; for a in "$@"; do printf ' %s' "$a"; done; echo; }} >>'{self.log}'
[ -f '{self.directory}'/"$name".out ] && cat '{self.directory}'/"$name".out
[ -f '{self.directory}'/"$name".status ] && exit "$(cat '{self.directory}'/"$name".status)"
exit 0""")

    def answer(self, name, output=None, status=None):
        """What the utility `name` prints, and the status it ends with."""
        if output is not None:
            (self.directory / f"{name}.out").write_text(output)
        if status is not None:
            (self.directory / f"{name}.status").write_text(str(status))

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


def furnish(sandbox):
    """The directories that the assistant shares with the node, empty."""
    for directory in (CONFS, DATA, UTILS, "/home/pi/ftp/", ZENDAL + "dataset/"):
        sandbox.path(directory).mkdir(parents=True, exist_ok=True)


def settings_file(sandbox):
    """Where Qt puts the node's settings below XDG_CONFIG_HOME."""
    return sandbox.root / "config" / "Quorrel" / "staffhost.conf"


def read_settings(sandbox):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(settings_file(sandbox), encoding="utf-8")
    return dict(parser["General"]) if parser.has_section("General") else {}


def write_settings(sandbox, **values):
    path = settings_file(sandbox)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("[General]\n" + "".join(f"{key}={value}\n" for key, value in values.items()),
                    encoding="utf-8")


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
