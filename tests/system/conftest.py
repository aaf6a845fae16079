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
# The sandbox root, shared with the demo and the benchmarks.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from sightrelay_sandbox import Sandbox  # noqa: E402


def program(name):
    path = os.environ.get(name.upper().replace("-", "_") + "_PROGRAM")
    if not path:
        pytest.fail(f"{name} is not built: run the system tests through ctest")
    return path


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)


def run(command, env, timeout=60):
    return subprocess.run(
        command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=timeout)
