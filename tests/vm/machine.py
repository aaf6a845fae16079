"""The installed system as the tests inside the virtual machine see it: its
units, processes, journal and packages."""

import contextlib
import json
import os
import pathlib
import subprocess
import time

# Software emulation on a loaded machine is slow: every wait polls for its
# condition, up to a limit far beyond what a device needs.
LIMIT = 240
NODE_UNITS = ("sightrelay.service", "staffhost.service")
UNITS = NODE_UNITS + ("tessary-pulseaudio.service",)
PAYLOAD = pathlib.Path(__file__).resolve().parent
RADIO = pathlib.Path("/run/tessary-radio")
ADDRESSES = {"sightrelay.service": "02:00:00:00:00:01", "staffhost.service": "02:00:00:00:00:02"}


def run(*command, check=True, timeout=LIMIT, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}: "
                             f"{result.stdout}{result.stderr}")
    return result


def systemctl(*arguments, check=True):
    return run("systemctl", *arguments, check=check)


def show(unit, *properties):
    output = systemctl("show", unit, *(f"--property={p}" for p in properties)).stdout
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def wait_for(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {limit} s: {what}")
        time.sleep(0.2)


def unit_processes(unit):
    """The processes in the unit's control group."""
    procs = pathlib.Path("/sys/fs/cgroup/system.slice") / unit / "cgroup.procs"
    try:
        return [int(pid) for pid in procs.read_text().split()]
    except FileNotFoundError:
        return []


def main_pid(unit):
    return int(show(unit, "MainPID")["MainPID"])


@contextlib.contextmanager
def drop_in(unit, text, name="test"):
    """A drop-in of the unit for the length of the block; the unit is
    stopped when the block ends, the drop-in removed."""
    folder = pathlib.Path("/run/systemd/system") / f"{unit}.d"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.conf"
    path.write_text(text)
    systemctl("daemon-reload")
    try:
        yield
    finally:
        systemctl("stop", unit, check=False)
        path.unlink()
        systemctl("daemon-reload")
        systemctl("reset-failed", unit, check=False)


def simulated_radio(unit, extra=""):
    """A drop-in that puts the node on the simulated radio in RADIO."""
    RADIO.mkdir(exist_ok=True)
    return drop_in(unit, "[Service]\n"
                   f"Environment=TESSARY_BLE=sim TESSARY_SIM_DIR={RADIO} "
                   f"TESSARY_SIM_ADDRESS={ADDRESSES[unit]}\n" + extra)


def advertising(unit):
    return (RADIO / f"{ADDRESSES[unit]}.json").exists()


def journal_cursor():
    output = run("journalctl", "--quiet", "-n", "0", "--show-cursor").stdout
    return output.strip().removeprefix("-- cursor: ")


def journal(cursor, identifier):
    """(priority, message) of each line that `identifier` logged after the
    cursor."""
    output = run("journalctl", "--quiet", "--no-pager", "-o", "json", "--after-cursor",
                 cursor, f"SYSLOG_IDENTIFIER={identifier}").stdout
    entries = [json.loads(line) for line in output.splitlines()]
    return [(int(entry["PRIORITY"]), entry["MESSAGE"]) for entry in entries
            if isinstance(entry.get("MESSAGE"), str)]


def wait_for_line(cursor, identifier, text, limit=LIMIT):
    return wait_for(lambda: [line for line in journal(cursor, identifier) if text in line[1]],
                    f"{identifier} logging {text!r}", limit)


def package_status(package):
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package, check=False)
    return result.stdout.strip() if result.returncode == 0 else None


def deb(package):
    found = sorted((PAYLOAD / "debs").glob(f"{package}_*.deb"))
    assert len(found) == 1, found
    return str(found[0])


def apt_get(*arguments):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = subprocess.run(["apt-get", "-y", "-q", *arguments], capture_output=True,
                            text=True, env=env, timeout=LIMIT)
    if result.returncode != 0:
        raise AssertionError(f"apt-get {' '.join(arguments)}: {result.stdout}{result.stderr}")
