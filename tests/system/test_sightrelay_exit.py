"""How sightrelay ends on the simulated radio: the statuses its supervisor sees."""


import pytest

from testkit.node_env import node_environment
from testkit.node_process import ADDRESS, wait_for_telemetry
from testkit.programs import program, run
from testkit.sightrelay_process import write_settings
from testkit.sightrelay_sandbox import Sandbox

pytest_plugins = ["testkit.sightrelay_process"]


def test_three_disconnects_within_16_seconds_end_the_node_with_0(radio, start_relay):
    relay = start_relay()
    # Only a Halvex counts, a central that subscribed to telemetry. After each
    # of the first two the node advertises again.
    for _ in range(3):
        relay.connect(subscribe=True).close()
    assert relay.wait() == 0
    relay.output.wait_for("halvex disconnected", count=3)
    # Its advertisement and its socket went with it; the lock file of the
    # address stays, and claims nothing once the node is gone.
    assert [entry.name for entry in radio.iterdir()] == [ADDRESS + ".lock"]


def test_alarms_of_other_nodes_in_quick_succession_leave_the_node_running(radio, start_relay):
    relay = start_relay()
    environment = node_environment(radio=radio)
    for count in range(1, 5):
        relay.wait_until_advertising()
        result = run([*program("direct-alarm"), ADDRESS], environment)
        assert result.returncode == 0, result.stderr
        relay.output.wait_for("halvex disconnected", count=count)
    relay.output.wait_for("Alarm requested", count=4)
    assert relay.process.poll() is None
    wait_for_telemetry(relay.connect(), connections_count=1)


@pytest.mark.parametrize("environment, reason", [
    (lambda radio: {"radio": radio.parent / "a-file" / "radio"},
     "the directory cannot be created"),
    (lambda radio: {"address": "not-an-address"}, "no valid address"),
], ids=["radio-below-a-file", "invalid-address"])
def test_gatt_error_during_start_ends_the_node_with_1(radio, start_relay, environment, reason):
    radio.parent.joinpath("a-file").write_text("")
    relay = start_relay(advertise=False, **environment(radio))
    assert relay.wait() == 1
    relay.output.wait_for(reason)
    relay.output.wait_for("QLowEnergyController error: AdvertisingError")


def test_a_node_on_an_address_in_use_ends_with_1(start_relay, tmp_path_factory):
    first = start_relay()
    second = start_relay(Sandbox(tmp_path_factory.mktemp("second")), advertise=False)
    assert second.wait() == 1
    second.output.wait_for("another node holds this address")
    # The node that holds the address goes on undisturbed.
    assert first.advertisement().address == ADDRESS
    wait_for_telemetry(first.connect(), connections_count=1)


def test_automatic_installation_ends_the_node_with_0(sandbox, packages, start_relay):
    packages.set(installed="1.0.1", candidate="1.0.2")
    write_settings(sandbox, installUpdatesAutomatically="true")
    relay = start_relay(advertise=False)
    assert relay.wait() == 0
    relay.output.wait_for("Update successfully finished")
    assert packages.runs() == ["sync_packages", "update_recognition_module"]


def test_installation_requested_by_the_halvex_ends_the_node_with_0(packages, start_relay):
    packages.set(installed="1.0.1", candidate="1.0.2")
    # Until the test lets it end, the installation runs.
    packages.hold("update_recognition_module")
    relay = start_relay()
    central = relay.connect()
    wait_for_telemetry(central, update_status=2)
    central.configure(install_update=True)
    wait_for_telemetry(central, update_status=3)

    packages.release("update_recognition_module")
    assert relay.wait() == 0
    relay.output.wait_for("Update successfully finished")
    assert packages.runs() == ["sync_packages", "update_recognition_module"]
