"""Fixtures that run the real node programs in a sandbox root."""

import os
import pathlib
import subprocess
import sys

import pytest

# The tests play the Halvex with the module of tools/halvex-sim; its bytecode
# stays out of the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))


def program(name):
    path = os.environ.get(name.upper().replace("-", "_") + "_PROGRAM")
    if not path:
        pytest.fail(f"{name} is not built: run the system tests through ctest")
    return path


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

    def environment(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TESSARY_ROOT": str(self.root),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_RUNTIME_DIR": str(self.root / "run"),
            "QT_QPA_PLATFORM": "offscreen",
        }
        # A sanitizer build's programs keep the options its tests run with.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra)
        return env


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)


def run(command, env, timeout=60):
    return subprocess.run(
        command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=timeout)
