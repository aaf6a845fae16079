"""The sandbox root of a recognition module, built in one place for the system
tests, the demo and the benchmarks: the device's file system below a
temporary root (as TESSARY_ROOT sees it), the configuration with its side
files, the GPIO pins of the status LEDs, and the package tools, played by
stand-ins that print recorded outputs.

As a program it furnishes ROOT for a sightrelay whose HTTP API is on PORT,
with the package tools of an installed module and no newer version, their
recordings in STANDINS, and prints the environment (NAME=VALUE, one a line)
that sightrelay then runs with on the simulated radio RADIO as ADDRESS:

    python3 -m testkit.sightrelay_sandbox --root ROOT --standins STANDINS --port PORT
        --radio RADIO --address ADDRESS
"""

import argparse
import os
import pathlib
import secrets

from testkit.node_env import STANDINS, node_environment

RECORDED = STANDINS.parent / "data"

DEVICE_NUMBER = 7
PASSWORD = "olive-kestrel-42"


class Sandbox:
    """A device's file system below a temporary root, as TESSARY_ROOT sees it."""

    CONFIG = "/etc/sightrelay/sightrelay.xml"

    def __init__(self, root):
        self.root = root
        self.home = root / "home" / "pi"
        self.home.mkdir(parents=True)
        for pin in ("20", "16", "13", "6"):
            gpio = root / "sys" / "class" / "gpio" / f"gpio{pin}"
            gpio.mkdir(parents=True)
            (gpio / "value").write_text("")

    def path(self, device_path):
        return self.root / device_path.lstrip("/")

    def write(self, device_path, content):
        target = self.path(device_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            target.write_bytes(content)
        else:
            target.write_text(content)
        return target

    def script(self, device_path, body):
        target = self.write(device_path, "#!/bin/sh\n" + body + "\n")
        target.chmod(0o755)
        return target

    def environment(self, radio=None, address=None, **options):
        """A node's environment in this root; the rest as node_environment's."""
        return node_environment(self.root, radio, address, **options)


class Packages:
    """The package tools as the node sees them: stand-ins for dpkg and apt-cache
    that print recorded outputs, and the sync and installation scripts, which
    record their runs and succeed."""

    SCRIPTS = ("sync_packages", "update_recognition_module")

    def __init__(self, directory):
        self.directory = directory
        self._gates = {}

    def set(self, installed=None, candidate=None):
        """What dpkg reports as installed and apt-cache as the candidate;
        None for a package that is not installed, or not in the repository."""
        recordings = []
        if installed is not None:
            recordings.append(("dpkg-status", "dpkg-status.txt"))
        if candidate is not None:
            recordings += [("apt-cache-policy", "apt-cache-policy.txt"),
                           ("apt-cache-show", "apt-cache-show.txt")]
        for name, recorded in recordings:
            text = (RECORDED / recorded).read_text()
            text = text.replace("@INSTALLED@", installed or "").replace("@CANDIDATE@",
                                                                      candidate or "")
            (self.directory / name).write_text(text)

    def exit_with(self, script, code):
        """The exit code of the script from now on (0 unless set)."""
        (self.directory / f"{script}.exit").write_text(f"{code}\n")

    def hold(self, script):
        """Makes the script wait, when it runs, until release(script)."""
        gate = self.directory / f"{script}.gate"
        os.mkfifo(gate)
        # Open for reading and writing, the pipe never blocks this side, and
        # it keeps what is written until the script reads it.
        self._gates[script] = os.open(gate, os.O_RDWR)

    def release(self, script):
        os.write(self._gates[script], b"go\n")

    def close(self):
        # A script still held goes on, to the end of its pipe.
        for gate in self._gates.values():
            os.close(gate)

    def runs(self):
        calls = self.directory / "calls"
        return calls.read_text().split() if calls.exists() else []

    def install_into(self, sandbox):
        for script in self.SCRIPTS:
            target = sandbox.path(f"/usr/local/bin/{script}.sh")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.symlink_to(STANDINS / "package-script")


def furnish(sandbox, port, device_id=f"{DEVICE_NUMBER}\n", password=PASSWORD,
            hide_text_time=1, log_archive=None):
    """The configuration and the side files of a recognition module; with
    `log_archive`, the path the logs are packed into for their upload."""
    archive = f' logsFileTosend="{log_archive}"' if log_archive else ""
    sandbox.write(sandbox.CONFIG, f"""<config hideTextTime="{hide_text_time}"
        bluetoothServerPort="{port}" directoryWithTextLogs="/home/pi/texts"
        deviceIdPath="/home/pi/device-id"{archive}>
      <xmpp clientXmppPassword="/home/pi/xmpp-password"/>
    </config>
    """)
    sandbox.write("/home/pi/device-id", device_id)
    sandbox.write("/home/pi/xmpp-password", password + "\n")
    sandbox.path("/home/pi/texts").mkdir(parents=True, exist_ok=True)


def installed_module(root, standins, port):
    """The sandbox and the package tools of an installed module with no newer
    version, for a person to watch (the demos, the benchmarks)."""
    sandbox = Sandbox(root)
    # Nobody reads this password in the sandbox; still, it is no fixed one.
    furnish(sandbox, port, password=secrets.token_urlsafe(12), hide_text_time=60)
    os.chmod(sandbox.path("/home/pi/xmpp-password"), 0o600)
    standins.mkdir(parents=True, exist_ok=True)
    packages = Packages(standins)
    packages.set(installed="1.0.2", candidate="1.0.2")
    # Nothing can be installed in the sandbox.
    packages.exit_with("update_recognition_module", 1)
    packages.install_into(sandbox)
    return sandbox, packages


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--standins", type=pathlib.Path, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--radio", type=pathlib.Path, required=True)
    parser.add_argument("--address", required=True)
    args = parser.parse_args()
    sandbox, _ = installed_module(args.root, args.standins, args.port)
    for name, value in sandbox.environment(radio=args.radio, address=args.address,
                                           standins=args.standins).items():
        print(f"{name}={value}")


if __name__ == "__main__":
    main()
