"""sightrelay when the system bus goes away: its Halvex sees the access points
again once a new bus takes its place, and a braille display that it pairs
keeps being asked for without holding the node."""

import pathlib
import shutil
import tempfile
import time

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


def test_access_points_listed_again_on_a_restarted_bus(start_relay, bus_directory):
    bus = SystemBus(bus_directory).start()
    network_manager = NetworkManagerMock(bus.address, bus_directory, ACCESS_POINTS)
    try:
        network_manager.start()
        relay = start_relay(bus=bus.address)
        central = relay.connect()
        central.subscribe(hs.ACCESS_POINTS_COUNT)
        central.wait_for(lambda: len(ACCESS_POINTS) in access_point_counts(central, 0))

        network_manager.kill()
        bus.restart()
        network_manager.start()
        restarted = len(central.notifications)
        # The node lists the access points every 5 s while its Halvex
        # watches; of two full lists, one at least was read after the restart.
        central.wait_for(lambda: access_point_counts(central, restarted).count(
            len(ACCESS_POINTS)) >= 2, timeout=WAIT)
    finally:
        network_manager.stop()
        bus.stop()


DISPLAY = {"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234", "pairing": "fails"}


def test_display_pairing_on_a_lost_bus_leaves_the_node_serving(start_relay, radio,
                                                                bus_directory):
    # Once the bus is gone, Qt reports each new pairing request as failed
    # before the request returns.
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
        tries = len(relay.output.wait_for("Trying to pair Braille display again..."))
        ends = time.monotonic() + 5
        while time.monotonic() < ends:
            central.read(hs.UPDATE)
            time.sleep(0.5)
        # Still asked for, as long as it takes, but not over and over at once.
        assert tries < len(relay.output.wait_for("Trying to pair Braille display again...")) \
            < tries + 20
        assert relay.process.poll() is None
