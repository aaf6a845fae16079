"""Fixtures that run the real node programs in a sandbox root."""

import os
import pathlib
import subprocess
import sys

import pytest

# The run-time options of the sanitizers; each program a test starts gets them.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")

# The tests play the Halvex with the module of tools/halvex-sim; its bytecode
# stays out of the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))


def program(name):
    """The command that starts the built program `name`: its path, behind the
    emulator (TESSARY_EMULATOR, a CMake list) where the build is for another
    processor."""
    path = os.environ.get(name.upper().replace("-", "_") + "_PROGRAM")
    if not path:
        pytest.fail(f"{name} is not built: run the system tests through ctest")
    return [part for part in os.environ.get("TESSARY_EMULATOR", "").split(";") if part] + [path]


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
        env.update(sanitizer_environment())
        env.update(extra)
        return env


def sanitizer_environment():
    """The sanitizer options of this test, for a program it starts."""
    return {name: os.environ[name] for name in SANITIZER_OPTIONS if name in os.environ}


@pytest.fixture(autouse=True)
def no_sanitizer_reports(tmp_path_factory, monkeypatch):
    """Fails the test when a program it started reported an error of a
    sanitizer build: a data race, a memory error, undefined behaviour, a leak.
    A report on a program's output would pass unseen wherever the test does
    not read it to the end, and a race does not change how the program ends;
    so every report goes to a file of the test's own instead."""
    reports = tmp_path_factory.mktemp("sanitizer-reports")
    for name in SANITIZER_OPTIONS:
        options = [os.environ[name]] if os.environ.get(name) else []
        monkeypatch.setenv(name, ":".join(options + [f"log_path={reports}/report"]))
    yield
    found = sorted(reports.iterdir())
    if found:
        pytest.fail("a program reported a sanitizer error:\n" +
                    "\n".join(f"{report.name}:\n{report.read_text(errors='replace')}"
                              for report in found), pytrace=False)


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)


def run(command, env, timeout=60):
    return subprocess.run(
        command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=timeout)
