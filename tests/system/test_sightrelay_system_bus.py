"""sightrelay when the system bus goes away: it ends, with one line and the
status its service restarts it on, whatever it was doing; started again, it
serves on the bus that took the lost one's place."""

import pathlib
import shutil
import tempfile

import pytest

import halvex_sim as hs
from testkit.network_manager_mock import AccessPoint, NetworkManagerMock
from testkit.node_peers import NodePeers, SystemBus
from testkit.node_process import WAIT

pytest_plugins = ["testkit.sightrelay_process"]

ACCESS_POINTS = (AccessPoint("Home", saved=True), AccessPoint("Cafe", secured=False))


@pytest.fixture
def bus_directory():
    # Unix socket paths are short; pytest's own temporary paths can be too long.
    directory = tempfile.mkdtemp(prefix="sightrelay-bus-")
    yield directory
    shutil.rmtree(directory)


def access_point_counts(central, after):
    return [n.value[0] for n in central.notifications[after:]
            if n.characteristic == hs.ACCESS_POINTS_COUNT and n.value]


# The node cannot go on without the bus: Qt Bluetooth keeps its lost
# connection for good. It ends with this status, for its service to start it
# on the bus that replaces the lost one.
SYSTEM_BUS_LOST = 4
LOST_LINE = "System bus lost: ending for the service to start the node again"


def test_node_ends_when_the_bus_goes_and_serves_on_the_next(start_relay, bus_directory):
    bus = SystemBus(bus_directory).start()
    network_manager = NetworkManagerMock(bus.address, bus_directory, ACCESS_POINTS)
    try:
        network_manager.start()
        relay = start_relay(bus=bus.address)
        relay.connect()
        network_manager.kill()
        bus.restart()
        assert relay.wait() == SYSTEM_BUS_LOST
        assert len(relay.output.wait_for(LOST_LINE)) == 1

        # Started again, as its unit does, it lists the access points of the
        # new bus.
        network_manager.start()
        again = start_relay(bus=bus.address)
        central = again.connect()
        central.subscribe(hs.ACCESS_POINTS_COUNT)
        central.wait_for(lambda: len(ACCESS_POINTS) in access_point_counts(central, 0),
                         timeout=WAIT)
    finally:
        network_manager.stop()
        bus.stop()


DISPLAY = {"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234", "pairing": "fails"}


def test_node_pairing_a_display_ends_when_the_bus_goes(start_relay, radio, bus_directory):
    with NodePeers(pathlib.Path(bus_directory) / "root", bus_directory, radio) as peers:
        peers.classic([DISPLAY])
        relay = start_relay(**peers.node_options())
        central = relay.connect()
        central.subscribe(hs.BLUETOOTH_DEVICES_COUNT)
        central.wait_for(lambda: any(n.characteristic == hs.BLUETOOTH_DEVICES_COUNT and
                                     n.value[:1] == b"\1" for n in central.notifications))
        central.add_device(DISPLAY["address"], "braille-display")
        relay.output.wait_for("Trying to pair Braille display again...")

        peers.bluez.stop()
        peers.bus.stop()
        assert relay.wait() == SYSTEM_BUS_LOST
        assert len(relay.output.wait_for(LOST_LINE)) == 1
