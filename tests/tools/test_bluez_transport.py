"""halvex-sim's BlueZ transport against BlueZ as the kit's template plays it
on a private system bus: a node heard by the adapter, with its GATT objects,
values and notification sockets."""

import json
import os
import subprocess

import dbus
import pytest

import halvex_sim as sim
from conftest import HALVEX_SIM, WAIT
from halvex_bluez import BluezCentral
from testkit.node_peers import BluezMock, SystemBus, wait_until

NODE = "00:AA:01:00:00:23"
OTHER = "00:AA:01:00:00:24"
RECORD = "64 00 01 14 01 00 00 7f 00 01 03 01 00 00 0f 03 02 39 05 01".replace(" ", "")
CCCD = sim.CLIENT_CHARACTERISTIC_CONFIGURATION
# The recognition module's service, as far as these tests use it.
LAYOUT = [
    {"uuid": sim.TELEMETRY, "flags": ["notify"], "descriptors": [{"uuid": CCCD, "value": "0000"}]},
    {"uuid": sim.CONFIGURATION, "flags": ["write"]},
    {"uuid": sim.ACCESS_POINTS[0], "flags": ["read"], "value": "486f6d65",
     "descriptors": [{"uuid": sim.ACCESS_POINT_FLAGS, "value": "01000132"}]},
    {"uuid": sim.TEXT_STREAM, "flags": ["notify"], "descriptors": [{"uuid": CCCD}]},
    {"uuid": sim.TEXT_RECEIVED, "flags": ["write"]},
    {"uuid": sim.UPDATE, "flags": ["read"], "value": "312e307c322e30"},
]


@pytest.fixture
def bluez(tmp_path, monkeypatch):
    bus = SystemBus(tmp_path / "bus").start()
    mock = BluezMock(bus, tmp_path / "bluez").start()
    mock.call("/", "org.bluez.Mock", "AddAdapter", "hci1", "second")
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address)
    yield mock
    mock.stop()
    bus.stop()


def add_node(bluez, address=NODE, adapter="hci0", name="speech-module-7"):
    return str(bluez.call("/", "org.bluez.Mock", "AddGattNode", adapter, address, name,
                          sim.RECOGNITION_MODULE_SERVICE, json.dumps(LAYOUT)))


def characteristic_path(bluez, device, uuid):
    objects = bluez.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
    for path, interfaces in objects.items():
        properties = interfaces.get("org.bluez.GattCharacteristic1")
        if str(path).startswith(device) and properties and str(properties["UUID"]) == uuid:
            return str(path)
    raise AssertionError(f"no characteristic {uuid} under {device}")


def notify(bluez, path, value):
    bluez.call("/", "org.bluez.Mock", "Notify", dbus.ObjectPath(path),
               dbus.Array(value, signature="y"))


def writes(bluez, path):
    return [(bytes(value), {str(k): str(v) for k, v in options.items()})
            for value, options in bluez.method_calls(path, "WriteValue")]


def test_the_central_speaks_gatt_through_bluez(bluez):
    device = add_node(bluez)
    with BluezCentral(NODE, timeout=WAIT) as central:
        assert central.role == "recognition-module"
        assert [c["uuid"] for c in central.services[0]["characteristics"]] == \
            [c["uuid"] for c in LAYOUT]
        assert central.services[0]["characteristics"][0] == {
            "uuid": sim.TELEMETRY, "properties": ["notify"], "descriptors": [CCCD]}
        assert central.update_versions() == ("1.0", "2.0")
        assert central.read(sim.ACCESS_POINTS[0], sim.ACCESS_POINT_FLAGS) == \
            bytes.fromhex("01000132")

        central.subscribe_telemetry()
        telemetry = characteristic_path(bluez, device, sim.TELEMETRY)
        wait_until(lambda: bluez.method_calls(telemetry, "AcquireNotify"), "a subscription")
        notify(bluez, telemetry, bytes.fromhex(RECORD))
        assert central.telemetry() == sim.decode_telemetry(bytes.fromhex(RECORD),
                                                           "recognition-module")

        central.configure(alarm=True)
        central.write_without_response(sim.CONFIGURATION, b"\x00\x01")
        assert writes(bluez, characteristic_path(bluez, device, sim.CONFIGURATION)) == [
            (b"\x01", {"type": "request"}), (b"\x00\x01", {"type": "command"})]

        # A text of two chunks, each acknowledged as it comes.
        central.subscribe_texts()
        stream = characteristic_path(bluez, device, sim.TEXT_STREAM)
        wait_until(lambda: bluez.method_calls(stream, "AcquireNotify"), "a text subscription")
        for chunk in (b"Hello, ", b"world\0"):
            notify(bluez, stream, chunk)
        assert central.receive_text() == "Hello, world"
        assert [value for value, _ in writes(
            bluez, characteristic_path(bluez, device, sim.TEXT_RECEIVED))] == [b"\x01", b"\x01"]


def test_the_node_ending_the_connection_ends_the_central(bluez):
    device = add_node(bluez)
    with BluezCentral(NODE, timeout=WAIT) as central:
        central.subscribe_telemetry()
        wait_until(lambda: bluez.method_calls(
            characteristic_path(bluez, device, sim.TELEMETRY), "AcquireNotify"), "a subscription")
        bluez.call("/", "org.bluez.Mock", "DropConnection", dbus.ObjectPath(device))
        with pytest.raises(sim.Disconnected):
            central.telemetry()


# The adapter asked for, where the node is, and whether the central finds it.
ADAPTERS = {
    "by-name": ("hci1", "hci1", True),
    "by-address": ("01:02:03:04:05:06", "hci1", True),
    "not-where-the-node-is": ("hci0", "hci1", False),
}


@pytest.mark.parametrize("case", sorted(ADAPTERS))
def test_the_adapter_named_is_the_one_that_listens(bluez, case):
    adapter, home, found = ADAPTERS[case]
    add_node(bluez, adapter=home)
    central = BluezCentral(NODE, adapter=adapter, timeout=0.5 if not found else WAIT)
    if found:
        with central:
            assert central.role == "recognition-module"
    else:
        with pytest.raises(sim.ConnectionFailed, match="was not heard"):
            central.connect()


def test_an_adapter_bluez_lacks_is_refused(bluez):
    with pytest.raises(sim.ConnectionFailed, match="no adapter hci7"):
        BluezCentral(NODE, adapter="hci7").connect()


def test_the_command_scans_and_talks_over_bluez(bluez):
    add_node(bluez)
    bluez.call("/", "org.bluez.Mock", "AddDevice", "hci0", OTHER, "headphones")
    environment = dict(os.environ)

    def halvex_sim(*arguments):
        return subprocess.run([HALVEX_SIM, "--transport", "bluez", "--timeout", str(WAIT),
                               *arguments], env=environment, capture_output=True, text=True,
                              timeout=WAIT * 2)

    scanned = halvex_sim("--scan-seconds", "0.2", "scan")
    assert scanned.returncode == 0, scanned.stderr
    # Only the node: the headphones advertise no node's service.
    assert scanned.stdout.splitlines() == [
        f"{NODE}  speech-module-7  recognition-module  {sim.RECOGNITION_MODULE_SERVICE}"]
    versions = halvex_sim("--address", NODE, "versions")
    assert versions.returncode == 0, versions.stderr
    assert "1.0" in versions.stdout and "2.0" in versions.stdout
