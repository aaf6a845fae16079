"""The assistant's side of a smart cane's sandbox root, built in one place
for the system tests and the demo: the directories that the on-device
assistant shares with staffhost, and the assistant's utilities as stand-ins
that record their runs and print recorded outputs. The device's file system
itself is `Sandbox` of sightrelay_sandbox, staffhost's settings file
SettingsFile("staffhost") of settings_file."""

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
