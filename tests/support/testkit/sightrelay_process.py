"""sightrelay as a process on the simulated radio: its sandbox, its settings
file, its HTTP API (through curl) and the package tools it asks; the rest of
a node process is node_process's."""

import json
import subprocess

import pytest

from testkit.loopback import free_port
from testkit.node_process import ADDRESS, WAIT, NodeProcess
from testkit.settings_file import SettingsFile
from testkit.sightrelay_sandbox import DEVICE_NUMBER, Packages, furnish

# The radio fixture.
pytest_plugins = ["testkit.node_process"]

# The recognition application's own values, as it reports them on /settings.
APPLICATION_SETTINGS = {
    "pushToRecognize": "1",
    "usingMicrophoneArray": "1",
    "fontsScale": "1",
    "bluetoothConnected": "0",
    "useDemoMode": "0",
    "saveSound": "0",
    "enableOnlineChat": "0",
    "enableOnlineChatComments": "0",
}

SETTINGS = SettingsFile("sightrelay")
read_settings = SETTINGS.read
write_settings = SETTINGS.write
wait_for_settings = SETTINGS.wait_for


class Relay(NodeProcess):
    """One sightrelay process in a sandbox root, on its own radio directory
    and HTTP port."""

    def __init__(self, sandbox, radio, port, environment):
        super().__init__("sightrelay", sandbox, radio, environment)
        self.port = port

    def http(self, path, body=b""):
        """A request to the HTTP API as the recognition application makes it:
        (status, body)."""
        result = subprocess.run(
            ["curl", "-sS", "--max-time", str(int(WAIT)), "--data-binary", "@-",
             "-o", "-", "-w", "%{http_code}", f"http://127.0.0.1:{self.port}{path}"],
            input=body, capture_output=True, timeout=WAIT * 2)
        assert result.returncode == 0, result.stderr.decode()
        return int(result.stdout[-3:]), result.stdout[:-3]

    def settings(self, **values):
        """The reply of /settings to the application's values, changed by `values`."""
        form = "&".join(f"{key}={value}" for key, value in {**APPLICATION_SETTINGS,
                                                            **values}.items())
        status, body = self.http("/settings", form.encode())
        assert status == 200, body
        return json.loads(body)


@pytest.fixture
def packages(tmp_path_factory):
    """No package installed, none in the repository, scripts that succeed."""
    tools = Packages(tmp_path_factory.mktemp("packages"))
    yield tools
    tools.close()


@pytest.fixture
def start_relay(sandbox, radio, packages):
    """Starts sightrelay processes, in the test's sandbox unless another is
    given; every one is stopped at the end of the test."""
    started = []
    ports = {}

    def start(node_sandbox=None, advertise=True, device_id=f"{DEVICE_NUMBER}\n", address=ADDRESS,
              **options):
        node_sandbox = node_sandbox or sandbox
        # A node started again in the same sandbox finds it as it was left.
        if node_sandbox.root not in ports:
            ports[node_sandbox.root] = free_port()
            furnish(node_sandbox, ports[node_sandbox.root], device_id)
            packages.install_into(node_sandbox)
        relay = Relay(node_sandbox, radio, ports[node_sandbox.root],
                      dict(address=address, standins=packages.directory, **options))
        started.append(relay)
        if advertise:
            relay.wait_until_advertising()
        return relay

    yield start
    for relay in started:
        relay.stop()
