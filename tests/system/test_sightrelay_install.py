"""sightrelay as CMake installs it, into a prefix of the test's own."""

import os
import subprocess

import pytest

from testkit.node_process import wait_for_telemetry
from testkit.sightrelay_process import wait_for_settings

pytest_plugins = ["testkit.sightrelay_process"]


@pytest.fixture
def installed(tmp_path_factory, monkeypatch):
    """The build installed below a new prefix, its sightrelay the one the test runs."""
    build = os.environ.get("TESSARY_BUILD_DIR")
    if not build:
        pytest.fail("TESSARY_BUILD_DIR must name the build directory (ctest sets it)")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    monkeypatch.setenv("SIGHTRELAY_PROGRAM", str(prefix / "bin" / "sightrelay"))
    return prefix


def test_the_installed_program_finds_its_library_and_serves(installed, sandbox, start_relay):
    # Nothing but the installed files: the sandbox's environment names no
    # library path, so the program finds libtessary from where it lies.
    assert (installed / "lib" / "libtessary.so.0").exists()
    relay = start_relay()
    central = relay.connect()
    wait_for_telemetry(central, connections_count=1)
    assert relay.settings()["bluetoothConnected"] is True
    wait_for_settings(sandbox, connectionsCount="1")
