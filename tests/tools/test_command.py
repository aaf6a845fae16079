"""tools/halvex-sim as a command, against a real node process on the simulated radio."""

import json
import re
import signal
import subprocess

import pytest

from conftest import HALVEX_SIM, WAIT, Lines

RECORD = "64 00 01 14 01 00 00 7f 00 01 03 01 00 00 0f 03 02 39 05 01".replace(" ", "")


def halvex_sim(radio, *arguments, **options):
    return subprocess.Popen([HALVEX_SIM, "--dir", radio, *arguments], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


def finish(process):
    out, err = process.communicate(timeout=WAIT * 2)
    return process.returncode, out.decode(), err.decode()


def assert_lines(text, patterns):
    for pattern in patterns:
        assert re.search(pattern, text, re.MULTILINE), f"{pattern!r} not in:\n{text}"


# Each: arguments, commands for the node first, what the output shows, what the node was asked.
ONE_SHOT = [
    (["scan"], [], [r"^02:00:00:00:00:07  speech-module-7  recognition-module  "
                    r"0000182a-0000-1000-8000-00805f9b34fb$"], []),
    (["services"], [], [r"^0000182a-0000-1000-8000-00805f9b34fb$",
                        r"^  00000002-0000-1000-8000-00805f9b34fb  notify  "
                        r"\[00002902-0000-1000-8000-00805f9b34fb\]$",
                        r"^  96977886-3989-4050-b3ec-533b42d0b67d  read  "
                        r"\[00000001-0000-1000-8000-00805f9b34fb\]$"], []),
    (["telemetry"], [("telemetry", dict(record=RECORD))],
     [r"^power_level +100$", r"^wifi_ip_address +127\.0\.0\.1$", r"^fonts_scale +1\.5$",
      r"^update_status +3 \(installation running\)$", r"^save_sound +yes$"], []),
    (["config", "alarm", "language=7", "save_sound=off"], [], [r"^wrote 01000007" + "00" * 12 +
                                                               "01$"],
     ["request alarm", "request language 7", "configuration 01000007" + "00" * 12 + "01"]),
    (["config"], [], [r"^fonts_scale  \(scale\)$", r"^alarm  \(trigger\)$"], []),
    (["send-text", "Hello", "there"], [], [], ["request text Hello there"]),
    (["versions"], [("updateStatus", dict(status=2, installed="1.2.3", available="1.3",
                                          message=""))],
     [r"^installed: 1\.2\.3$", r"^available: 1\.3$"], []),
]


@pytest.mark.parametrize("arguments, commands, shown, requests", ONE_SHOT)
def test_one_shot_commands(radio, start_node, arguments, commands, shown, requests):
    node = start_node()
    for name, fields in commands:
        node.command(name, **fields)
    status, out, err = finish(halvex_sim(radio, *arguments))
    assert (status, err) == (0, "")
    assert_lines(out, shown)
    assert node.requests() == requests


def test_json_output(radio, start_node):
    node = start_node()
    node.command("telemetry", record=RECORD)
    status, out, _ = finish(halvex_sim(radio, "--json", "telemetry"))
    assert status == 0
    fields = json.loads(out)
    assert (fields["connections_count"], fields["online_chat"], fields["fonts_scale"]) == (
        1337, True, 1.5)
    status, out, _ = finish(halvex_sim(radio, "--json", "scan"))
    assert json.loads(out) == [{"address": "02:00:00:00:00:07", "name": "speech-module-7",
                                "services": ["0000182a-0000-1000-8000-00805f9b34fb"],
                                "role": "recognition-module", "txPower": True}]


@pytest.mark.parametrize("arguments, message", [
    (["config", "bogus=1"], "has no setting 'bogus'"),
    (["config", "audio_volume=3"], "has no setting 'audio_volume'"),
    (["config", "language=0"], "language takes a number from 1 to 255"),
    (["--address", "02:00:00:00:00:99", "telemetry"], "02:00:00:00:00:99 accepts no connection"),
    (["--address", "02:00:00:00:00:99", "config", "alarm"], "02:00:00:00:00:99 advertises"),
    (["--address", "nonsense", "telemetry"], "not a Bluetooth address"),
])
def test_errors_end_with_status_1_without_touching_the_node(radio, start_node, arguments,
                                                             message):
    node = start_node()
    status, out, err = finish(halvex_sim(radio, *arguments))
    assert status == 1
    assert err.startswith("halvex-sim: ") and message in err, err
    assert "connected" not in node.sync()


def test_receive_prints_texts_as_they_complete(radio, start_node):
    node = start_node()
    process = halvex_sim(radio, "receive", "--count", "2")
    node.expect("request subscribedForText")
    node.command("text", text="first")
    node.command("text", text="a second, longer text over chunks")
    status, out, _ = finish(process)
    assert (status, out) == (0, "first\na second, longer text over chunks\n")


def test_lists_waits_for_each_list(radio, start_node):
    node = start_node("smart-cane")
    process = halvex_sim(radio, "lists")
    node.expect("request monitorWiFi 1")
    node.command("accessPoints", list=[
        dict(ssid="home", saved=True, active=True, secured=True, strength=80),
        dict(ssid="café", strength=20)])
    node.expect("request monitorDisplays 1")
    node.command("devices", list=[
        dict(name="Focus 40", address="00:11:22:33:44:55", paired=True, type=0)])
    status, out, _ = finish(process)
    assert status == 0
    assert out == ("access points: 2\n"
                   "  home  strength 80  saved  active  secured\n"
                   "  café  strength 20\n"
                   "devices: 1\n"
                   "  00:11:22:33:44:55  Focus 40  braille-display  paired\n")


def test_watch_shows_telemetry_and_texts_and_sends_what_is_typed(radio, start_node):
    node = start_node()
    node.command("telemetry", record=RECORD)
    process = halvex_sim(radio, "watch", "--input")
    shown = Lines(process.stdout)
    node.expect("request subscribedForText")
    shown.expect("telemetry power_level=100 sending_logs=no local_alarm_requested=yes "
                 "min_free_space=20 wifi_ip_address=127.0.0.1 braille_connected_via_usb=no "
                 "install_updates_automatically=yes update_status=3 use_external_microphone=yes "
                 "push_to_recognize=no fonts_scale=1.5 online_chat=yes online_chat_comments=yes "
                 "use_demo_mode=no save_sound=yes connections_count=1337 ethernet_connected=yes")
    node.command("text", text="Bonjour")
    shown.expect("text Bonjour")
    process.stdin.write("typed on the Halvex\n".encode())
    process.stdin.flush()
    node.expect("request text typed on the Halvex")
    shown.expect("sent typed on the Halvex")
    process.stdin.close()
    assert process.wait(timeout=WAIT) == 0


# Each: arguments, commands for the smart cane first, the whole output, what the cane was asked.
CANE_COMMANDS = [
    (["sos"], [("sosPhones", dict(phones=["+123", "456"]))], "+123\n456\n", []),
    (["sos", "+1", "22"], [], "+1\n22\n", ["request sosPhones +1,22"]),
    (["objects"], [("recognizingObjects", dict(mask="8000000000000005"))],
     "mask 0x8000000000000005\n  BUS\n  ORANGE\n", []),
    (["objects", "apple,dog"], [], "mask 0x0000000000000000\nasked for 0x0000800400000000\n",
     ["request recognizingObjects 800400000000"]),
    (["objects", "0x30"], [], "mask 0x0000000000000000\nasked for 0x0000000000000030\n",
     ["request recognizingObjects 30"]),
]


@pytest.mark.parametrize("arguments, commands, output, requests", CANE_COMMANDS)
def test_smart_cane_commands(radio, start_node, arguments, commands, output, requests):
    node = start_node("smart-cane")
    for name, fields in commands:
        node.command(name, **fields)
    node.sync()
    status, out, err = finish(halvex_sim(radio, *arguments))
    assert (status, err, out) == (0, "", output)
    assert node.requests() == requests


@pytest.mark.parametrize("arguments, message", [
    (["sos", "1", "2", "3", "4"], "at most 3 SOS numbers"),
    (["sos", "+49 30 1234"], "not an SOS number the cane can keep"),
    (["objects", "apple,unicorn"], "no object class 'unicorn'"),
])
def test_smart_cane_commands_refused(radio, start_node, arguments, message):
    node = start_node("smart-cane")
    status, out, err = finish(halvex_sim(radio, *arguments))
    assert status == 1
    assert err.startswith("halvex-sim: ") and message in err, err
    assert node.requests() == []


DISPLAY = dict(name="Focus 40 BT", address="00:07:80:4A:11:22", paired=True, type=0,
               discovered=True)
SPEAKER = dict(name="Kitchen speaker", address="00:1A:7D:DA:71:13", type=1, discovered=True)


def test_devices_shows_each_list_until_interrupted_then_stops_monitoring(radio, start_node):
    node = start_node()
    process = halvex_sim(radio, "devices")
    lines = Lines(process.stdout)
    node.expect("request monitorDisplays 1")
    node.command("devices", list=[DISPLAY])
    lines.expect("  00:07:80:4A:11:22  Focus 40 BT  braille-display  paired  discovered")
    node.command("devices", list=[dict(DISPLAY, active=True), SPEAKER])
    lines.expect("devices: 2")
    lines.expect("  00:07:80:4A:11:22  Focus 40 BT  braille-display  paired  active  discovered")
    lines.expect("  00:1A:7D:DA:71:13  Kitchen speaker  speaker  discovered")
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=WAIT) == 0
    process.stdout.close()
    process.stderr.close()
    assert node.requests() == ["request monitorDisplays 1", "request monitorDisplays 0"]


# Each: arguments, the device the node lists, the request the node gets.
DEVICE_REQUESTS = [
    (["add-device", "00:07:80:4a:11:22", "braille-display"], DISPLAY,
     "request addDisplay 7804a1122 0"),
    (["add-device", "00:07:80:4A:11:22", "braille-display", "--remove-on-disconnect"], DISPLAY,
     "request addDisplay 7804a1122 1"),
    (["add-device", "00:1A:7D:DA:71:13", "speaker"], SPEAKER, "request addSpeaker 1a7dda7113"),
    (["activate-display", "00:07:80:4A:11:22"], DISPLAY, "request activateDisplay 7804a1122 0"),
    (["remove-device", "00:07:80:4A:11:22", "braille-display"], DISPLAY,
     "request removeDisplay 7804a1122"),
    (["remove-device", "00:1A:7D:DA:71:13", "speaker"], SPEAKER,
     "request removeSpeaker 1a7dda7113"),
]


@pytest.mark.parametrize("arguments, listed, asked", DEVICE_REQUESTS)
def test_device_requests_wait_until_the_node_lists_the_device(radio, start_node, arguments,
                                                              listed, asked):
    node = start_node()
    process = halvex_sim(radio, *arguments)
    node.expect("request monitorDisplays 1")
    # A list without the device first: the request waits for the next one.
    node.command("devices", list=[dict(SPEAKER, address="00:1A:7D:DA:71:99")])
    node.command("devices", list=[listed])
    status, out, err = finish(process)
    assert (status, err) == (0, "")
    assert out == f"asked: {arguments[0]} {listed['address']}\n"
    assert node.requests() == ["request monitorDisplays 1", asked, "request monitorDisplays 0"]


def test_device_request_for_an_unlisted_device(radio, start_node):
    node = start_node()
    adding = halvex_sim(radio, "--timeout", "1", "add-device", DISPLAY["address"], "speaker")
    node.expect("request monitorDisplays 1")
    node.command("devices", list=[SPEAKER])
    status, out, err = finish(adding)
    assert (status, out) == (1, "")
    assert err == f"halvex-sim: the node does not list {DISPLAY['address']}\n"
    assert node.requests() == ["request monitorDisplays 1"]

    # A saved device need not be listed to be removed.
    removing = halvex_sim(radio, "--timeout", "1", "remove-device", DISPLAY["address"],
                          "braille-display")
    status, out, _ = finish(removing)
    assert (status, out) == (0, f"{DISPLAY['address']} is not listed; asking all the same\n"
                                f"asked: remove-device {DISPLAY['address']}\n")
    assert node.requests() == ["request monitorDisplays 1", "request removeDisplay 7804a1122",
                               "request monitorDisplays 0"]
