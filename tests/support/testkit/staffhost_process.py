"""staffhost as a process on the simulated radio: its sandbox with the
assistant's side (built by tests/support/staffhost_sandbox.py) and its
settings file; the rest of a node process is node_process's."""

import pytest

from testkit.node_process import ADDRESS, NodeProcess
from testkit.settings_file import SettingsFile
from testkit.staffhost_sandbox import Assistant

# The radio fixture.
pytest_plugins = ["testkit.node_process"]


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

    def start(node_sandbox=None, advertise=True, address=ADDRESS, **options):
        cane = NodeProcess("staffhost", node_sandbox or sandbox, radio,
                           dict(address=address, **options))
        started.append(cane)
        if advertise:
            cane.wait_until_advertising()
        return cane

    yield start
    for cane in started:
        cane.stop()
