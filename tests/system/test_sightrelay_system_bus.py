"""sightrelay when the system bus goes away and a new one takes its place:
its Halvex sees the access points again."""

import shutil
import tempfile

import pytest

import halvex_sim as hs
pytest.register_assert_rewrite("sightrelay_process")
from sightrelay_process import WAIT  # noqa: E402
from network_manager_mock import AccessPoint, NetworkManagerMock  # noqa: E402
from node_peers import SystemBus  # noqa: E402

pytest_plugins = ["sightrelay_process"]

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
        relay = start_relay(**bus.environment())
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
