"""The built node programs as the tests start them: where ctest says each is,
behind the emulator of a cross build."""

import os
import subprocess

import pytest


def program(name):
    """The command that starts the built program `name`: its path, behind the
    emulator (TESSARY_EMULATOR, a CMake list) where the build is for another
    processor."""
    path = os.environ.get(name.upper().replace("-", "_") + "_PROGRAM")
    if not path:
        pytest.fail(f"{name} is not built: run the system tests through ctest")
    return [part for part in os.environ.get("TESSARY_EMULATOR", "").split(";") if part] + [path]


def run(command, env, timeout=60):
    return subprocess.run(
        command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=timeout)
