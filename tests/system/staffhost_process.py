"""staffhost as a process on the simulated radio: its sandbox with the
assistant's side (its files and its utilities as stand-ins that record their
runs and print recorded outputs) and its settings file; the rest of a node
process is node_process's."""

import pytest

# The radio fixture is this plugin's too.
from node_process import ADDRESS, NodeProcess, SettingsFile, radio  # noqa: F401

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


SETTINGS = SettingsFile("staffhost")
write_settings = SETTINGS.write
wait_for_settings = SETTINGS.wait_for


@pytest.fixture
def assistant(tmp_path_factory):
    return Assistant(tmp_path_factory.mktemp("assistant"))


@pytest.fixture
def start_cane(sandbox, radio):
    """Starts staffhost processes, in the test's sandbox unless another is
    given; every one is stopped at the end of the test."""
    started = []

    def start(node_sandbox=None, advertise=True, **environment):
        cane = NodeProcess("staffhost", node_sandbox or sandbox, radio, {
            "TESSARY_BLE": "sim", "TESSARY_SIM_DIR": str(radio), "TESSARY_SIM_ADDRESS": ADDRESS,
            **environment})
        started.append(cane)
        if advertise:
            cane.wait_until_advertising()
        return cane

    yield start
    for cane in started:
        cane.stop()
