"""How staffhost ends: the statuses its supervisor sees, the stop signals,
and one instance per device."""

import signal

import pytest

from testkit.node_process import ADDRESS, newest_telemetry
from testkit.sightrelay_sandbox import Sandbox
from testkit.staffhost_sandbox import furnish

pytest_plugins = ["testkit.staffhost_process"]


@pytest.mark.parametrize("environment, reason", [
    (lambda radio: {"radio": radio.parent / "a-file" / "radio"},
     "the directory cannot be created"),
    (lambda radio: {"address": "not-an-address"}, "no valid address"),
    # No Bluetooth adapter on a machine that builds the node.
    (lambda radio: {"ble": "bluez"}, "USB Bluetooth adapter: 00:00:00:00:00:00"),
], ids=["radio-below-a-file", "invalid-address", "bluetooth-without-adapter"])
def test_a_gatt_error_during_start_ends_the_node_with_1(radio, start_cane, environment, reason):
    radio.parent.joinpath("a-file").write_text("")
    cane = start_cane(advertise=False, **environment(radio))
    assert cane.wait() == 1
    cane.output.wait_for(reason)
    cane.output.wait_for("Exit after GATT error requested")


def test_three_disconnects_within_16_seconds_end_the_node_with_0(radio, start_cane):
    cane = start_cane()
    # Only a Halvex counts, a central that subscribed to telemetry.
    for _ in range(3):
        cane.connect(subscribe=True).close()
    assert cane.wait() == 0
    cane.output.wait_for("Exit after GATT error requested")
    # The lock file of the address stays, and claims nothing once the node is gone.
    assert [entry.name for entry in radio.iterdir()] == [ADDRESS + ".lock"]


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_a_stop_signal_ends_the_node_with_0(radio, start_cane, stop):
    cane = start_cane()
    newest_telemetry(cane.connect())
    cane.process.send_signal(stop)
    assert cane.wait() == 0
    cane.output.wait_for("Stopping on " + stop.name)
    assert not (radio / f"{ADDRESS}.json").exists()
    assert not (radio / f"{ADDRESS}.sock").exists()


def test_a_second_instance_on_the_same_device_exits_1_and_touches_nothing(
        sandbox, assistant, start_cane):
    furnish(sandbox)
    assistant.install_into(sandbox)
    first = start_cane()
    calls = assistant.calls()
    second = start_cane(advertise=False, address="02:00:00:00:00:02")
    assert second.wait() == 1
    second.output.wait_for("Not starting: another staffhost holds")
    second.output.wait_for(f"(process {first.process.pid})")
    # It ran none of the assistant's utilities.
    assert assistant.calls() == calls
    assert first.process.poll() is None
    assert newest_telemetry(first.connect())["power_level"] == 30


def test_each_sandbox_root_is_a_device_of_its_own(start_cane, tmp_path_factory):
    first = start_cane()
    second = start_cane(Sandbox(tmp_path_factory.mktemp("second")),
                        address="02:00:00:00:00:02", advertise=False)
    second.output.wait_for("UART Bluetooth adapter: 02:00:00:00:00:02")
    assert first.process.poll() is None and second.process.poll() is None
