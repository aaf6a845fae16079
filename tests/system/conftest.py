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
# The sandbox root, shared with the demo and the benchmarks.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from sightrelay_sandbox import Sandbox  # noqa: E402


def program(name):
    """The command that starts the built program `name`: its path, behind the
    emulator (TESSARY_EMULATOR, a CMake list) where the build is for another
    processor."""
    path = os.environ.get(name.upper().replace("-", "_") + "_PROGRAM")
    if not path:
        pytest.fail(f"{name} is not built: run the system tests through ctest")
    return [part for part in os.environ.get("TESSARY_EMULATOR", "").split(";") if part] + [path]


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
