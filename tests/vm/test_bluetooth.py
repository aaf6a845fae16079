"""The recognition module on its production radio: Qt Bluetooth on the real
bluetoothd, on virtual LE controllers of hci_vhci (btvirt), with the Halvex
(halvex_bluez over BlueZ's D-Bus API) and direct-alarm each on a controller
of its own. Prints the figures it measures as lines "figure: ...".

Qt 5's peripheral always takes BlueZ's first adapter, hci0, so one node at a
time runs on the production radio here; the Halvex takes hci1 and
direct-alarm hci2."""

import contextlib
import json
import pathlib
import subprocess
import time
import urllib.request

import dbus

import halvex_sim as sim
from halvex_bluez import Bluez, BluezCentral
from halvex_sim import HalvexCentral, wait_for_advertisement
from machine import (ADDRESSES, RADIO, journal, journal_cursor, run, simulated_radio, systemctl,
                     wait_for, wait_for_line)

# btvirt's controllers deliver one advertising report per scan start, and the
# kernel's active scan often holds it waiting for a scan response that never
# comes: the Halvex hears the node in about one scan of six. Until that is
# mended the module runs only when named (scripts/vm test test_bluetooth).
BY_NAME_ONLY = True

# BlueZ's default adapter, which the node takes, and the others'.
NODE_ADAPTER, HALVEX_ADAPTER, ALARM_ADAPTER = "hci0", "hci1", "hci2"
API = "http://127.0.0.1:8111"
# A long phrase each way, in several hundred chunks of 20 bytes.
PHRASE = "".join(f"{n:04d} Привет, мир; " for n in range(160))
# The phrase the figures compare the two radios with.
KIB = "0123456789abcdef" * 64


@contextlib.contextmanager
def virtual_controllers(count):
    """`count` LE-only controllers (dual-mode ones hide the node's legacy
    advertising from the kernel's extended scan) and bluetoothd using them."""
    run("modprobe", "hci_vhci")
    systemctl("stop", "sightrelay.service", "staffhost.service")
    # A fresh bluetoothd: it keeps nothing of controllers of an earlier run.
    systemctl("stop", "bluetooth.service")
    run("rm", "-rf", "/var/lib/bluetooth")
    btvirt = subprocess.Popen(["btvirt", "-L", f"-l{count}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(list(pathlib.Path("/sys/class/bluetooth").glob("hci*"))) >= count,
                 f"{count} virtual controllers")
        start_bluetoothd()
        wait_for(lambda: _powered(count), f"bluetoothd powering {count} adapters")
        yield
    finally:
        systemctl("stop", "sightrelay.service", "staffhost.service")
        btvirt.terminate()
        btvirt.wait(timeout=30)
        start_bluetoothd()
        systemctl("start", "--no-block", "sightrelay.service", "staffhost.service")


def start_bluetoothd():
    # Started and stopped by every test: more often than its unit's start
    # limit allows.
    systemctl("reset-failed", "bluetooth.service", check=False)
    systemctl("restart", "bluetooth.service")


def _powered(count):
    try:
        bluez = Bluez()
    except Exception:
        return False
    try:
        adapters = [p for p, i in bluez.objects().items() if "org.bluez.Adapter1" in i]
        for path in adapters:
            if not bluez.property(path, "org.bluez.Adapter1", "Powered"):
                bluez.interface(path, "org.freedesktop.DBus.Properties").Set(
                    "org.bluez.Adapter1", "Powered", dbus.Boolean(True, variant_level=1))
        return len(adapters) >= count and all(
            bluez.property(p, "org.bluez.Adapter1", "Powered") for p in adapters)
    except dbus.exceptions.DBusException:
        # Busy: bluetoothd is powering it itself.
        return False
    finally:
        bluez.close()


def adapter_address(name):
    bluez = Bluez(name)
    try:
        return str(bluez.property(bluez.adapter, "org.bluez.Adapter1", "Address")).upper()
    finally:
        bluez.close()


def start_node(unit):
    """Starts the node on its production radio; the journal's cursor before
    it, and the time it was started."""
    cursor = journal_cursor()
    started = time.monotonic()
    systemctl("start", unit)
    wait_for_line(cursor, unit.removesuffix(".service"),
                  "BLE adapter address: " + adapter_address(NODE_ADAPTER))
    return cursor, started


def start_module():
    return start_node("sightrelay.service")


def halvex(timeout=60.0):
    """The Halvex on its own controller, to connect with `with`."""
    return BluezCentral(adapter_address(NODE_ADAPTER), adapter=HALVEX_ADAPTER, timeout=timeout)


def api(path, body):
    request = urllib.request.Request(API + path, data=body, method="POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.read()


def received_texts():
    form = ("pushToRecognize=0&usingMicrophoneArray=0&fontsScale=1&bluetoothConnected=1&"
            "useDemoMode=0&saveSound=0&enableOnlineChat=0&enableOnlineChatComments=0")
    return json.loads(api("/settings", form.encode()))["userTexts"]


def test_the_module_serves_its_halvex_over_real_att():
    with virtual_controllers(3):
        cursor, started = start_module()
        with halvex() as central:
            heard = time.monotonic()
            print(f"figure: module start to connected Halvex {heard - started:.1f} s")
            assert central.role == "recognition-module"
            characteristics = central.services[0]["characteristics"]
            assert len(characteristics) == 32, characteristics
            central.subscribe_telemetry()
            record = central.telemetry(timeout=60)
            print(f"figure: connect to first telemetry {time.monotonic() - heard:.2f} s")
            assert set(record) >= {"power_level", "wifi_ip_address"}, record

            # Access points and devices with their flags descriptors.
            assert central.access_points(timeout=60) == []
            assert central.devices(timeout=60) == []

            central.configure(alarm=True)
            wait_for_line(cursor, "sightrelay", "Alarm requested")

            sent = time.monotonic()
            central.send_text(KIB)
            print(f"figure: 1 KiB to the module over real ATT {time.monotonic() - sent:.2f} s")
            central.send_text(PHRASE)
            assert received_texts() == [KIB, PHRASE]

            # The module may first send its update message, on the subscription.
            central.subscribe_texts()
            api("/text", json.dumps({"chat": {"phrase": PHRASE}}).encode())
            texts = [central.receive_text(timeout=120)]
            while len(texts) < 3 and PHRASE not in texts:
                texts.append(central.receive_text(timeout=120))
            assert texts[-1] == PHRASE, texts

        # An ordinary disconnect: once, and no error.
        wait_for_line(cursor, "sightrelay", "halvex disconnected")
        wait_for_line(cursor, "sightrelay", "BLE adapter address: ")
        lines = [message for _, message in journal(cursor, "sightrelay")]
        assert lines.count("halvex disconnected") == 1, lines
        assert not [line for line in lines if "RemoteHostClosedError" in line], lines


def test_every_scan_hears_the_module():
    with virtual_controllers(3):
        start_module()
        node = adapter_address(NODE_ADAPTER)
        heard = []
        for _ in range(5):
            bluez = Bluez(HALVEX_ADAPTER)
            try:
                started = time.monotonic()
                found = bluez.listen(20, lambda h: any(a.address == node for a in h.values()))
                heard.append(round(time.monotonic() - started, 1)
                             if any(a.address == node for a in found.values()) else None)
                # Forgotten, so that the next scan must hear it anew.
                for path, advertisement in found.items():
                    if advertisement.address == node:
                        bluez.interface(bluez.adapter, "org.bluez.Adapter1").RemoveDevice(
                            dbus.ObjectPath(path))
            finally:
                bluez.close()
        print(f"figure: seconds until each of 5 scans heard the module {heard}")
        assert None not in heard, heard


def test_the_module_keeps_its_adapter_after_a_disconnect():
    with virtual_controllers(3):
        cursor, _ = start_module()
        for _ in range(2):
            with halvex():
                pass
            wait_for(lambda: sum("BLE adapter address: " in m
                                 for _, m in journal(cursor, "sightrelay")) >= 2,
                     "the module advertising again")
        addresses = {m.removeprefix("BLE adapter address: ")
                     for _, m in journal(cursor, "sightrelay") if "BLE adapter address: " in m}
        assert addresses == {adapter_address(NODE_ADAPTER)}, addresses
        with halvex() as central:
            central.subscribe_telemetry()
            central.telemetry(timeout=60)


def test_direct_alarm_reaches_the_module_from_a_third_controller():
    with virtual_controllers(3):
        cursor, _ = start_module()
        node = adapter_address(NODE_ADAPTER)
        confirmed = run("direct-alarm", "--adapter", ALARM_ADAPTER, node, check=False)
        assert confirmed.returncode == 0, confirmed.stdout + confirmed.stderr
        wait_for_line(cursor, "sightrelay", "Alarm requested")
        # Nobody at an address the adapter does not hear.
        unanswered = run("direct-alarm", "--adapter", ALARM_ADAPTER, "00:AA:BB:CC:DD:EE",
                         check=False)
        assert unanswered.returncode == 1, unanswered.stdout + unanswered.stderr
        assert "was not heard" in unanswered.stderr


def test_three_disconnects_within_16_seconds_end_the_module_for_a_restart():
    with virtual_controllers(3):
        start_module()
        before = systemctl("show", "sightrelay.service", "--property=NRestarts").stdout
        for _ in range(3):
            with halvex() as central:
                central.subscribe_telemetry()
                central.telemetry(timeout=60)
        wait_for(lambda: systemctl("show", "sightrelay.service",
                                   "--property=NRestarts").stdout != before,
                 "the unit restarting the module")


def test_the_module_is_found_again_after_bluetoothd_restarts():
    with virtual_controllers(3):
        cursor, _ = start_module()
        with halvex() as central:
            central.subscribe_telemetry()
            central.telemetry(timeout=60)
        restarted = time.monotonic()
        start_bluetoothd()
        wait_for(lambda: _powered(3), "bluetoothd powering its adapters again")
        with halvex(timeout=120) as central:
            central.subscribe_telemetry()
            central.telemetry(timeout=60)
        print(f"figure: bluetoothd restarted to a connected Halvex "
              f"{time.monotonic() - restarted:.1f} s")
        addresses = {m.removeprefix("BLE adapter address: ")
                     for _, m in journal(cursor, "sightrelay") if "BLE adapter address: " in m}
        assert addresses == {adapter_address(NODE_ADAPTER)}, addresses


def test_the_cane_serves_its_halvex_over_real_att():
    with virtual_controllers(3):
        start_node("staffhost.service")
        with halvex() as central:
            assert central.role == "smart-cane"
            central.subscribe_telemetry()
            central.telemetry(timeout=60)
            central.subscribe(sim.TIME)
            assert len(central.notification(sim.TIME, timeout=60)) > 0
            central.set_sos_phones(["+123", "456"])
            wait_for(lambda: central.sos_phones() == ["+123", "456"], "the SOS numbers kept")
            central.recognizing_objects(timeout=60)
            central.set_recognizing_objects(0b1011)
            wait_for(lambda: central.recognizing_objects(timeout=60) == 0b1011,
                     "the new recognizing-objects mask")


def test_1_kib_over_the_simulated_radio_for_comparison():
    with simulated_radio("sightrelay.service"):
        systemctl("restart", "sightrelay.service")
        address = ADDRESSES["sightrelay.service"]
        wait_for_advertisement(address, RADIO, timeout=240)
        with HalvexCentral(address, RADIO, timeout=60) as central:
            central.subscribe_telemetry()
            sent = time.monotonic()
            central.send_text(KIB)
            print(f"figure: 1 KiB to the module over the simulated radio "
                  f"{time.monotonic() - sent:.2f} s")
    systemctl("start", "--no-block", "sightrelay.service")
