"""sightrelay on the simulated radio, between its Halvex (halvex-sim) and the
recognition application (curl on the HTTP API)."""

import json
import pathlib

import pytest

import halvex_sim as hs
from testkit.node_process import newest_telemetry, wait_for_telemetry
from testkit.sightrelay_process import APPLICATION_SETTINGS, wait_for_settings
from testkit.sightrelay_sandbox import PASSWORD

pytest_plugins = ["testkit.sightrelay_process"]

PASSWORD_TEXT = "\\\\p" + PASSWORD
UPDATE_PREFIX = "\\\\v"
DESCRIPTION = "faster phrase recognition and clearer braille output"


def ethernet_running():
    """Whether this machine has a wired interface that is up, as the node asks it."""
    for interface in pathlib.Path("/sys/class/net").iterdir():
        try:
            wired = (interface / "type").read_text().strip() == "1"
            up = int((interface / "flags").read_text(), 16) & 0x1
            operating = (interface / "operstate").read_text().strip() in ("up", "unknown")
        except OSError:
            continue
        if wired and up and operating and not (interface / "wireless").exists():
            return True
    return False


@pytest.mark.parametrize("send_logs", [False, True], ids=["no-flag-file", "send-logs-flag-file"])
def test_connection_and_telemetry(sandbox, packages, start_relay, send_logs):
    packages.set(installed="1.0.2", candidate="1.0.2")
    if send_logs:
        sandbox.write("/home/pi/sendLogs.txt", "")
    relay = start_relay(device_id=" 42 \n7\n")
    advertisement = relay.advertisement()
    assert (advertisement.name, advertisement.role, advertisement.tx_power) == (
        "speech-module-42", "recognition-module", True)
    assert relay.settings()["bluetoothConnected"] is False

    central = relay.connect()
    # The record sent on connection holds what the node registered at start:
    # an unreadable battery is registered as 0, until the first refresh, 3 s
    # after the start, publishes it as unknown (255).
    first = central.telemetry()
    assert first.pop("power_level") in (0, 255)
    assert first == {
        "sending_logs": send_logs, "local_alarm_requested": False,
        "min_free_space": 10, "wifi_ip_address": "0.0.0.0", "braille_connected_via_usb": False,
        "install_updates_automatically": False, "update_status": 1,
        "use_external_microphone": False, "push_to_recognize": True, "fonts_scale": 1.0,
        "online_chat": False, "online_chat_comments": False, "use_demo_mode": False,
        "save_sound": False, "connections_count": 0, "ethernet_connected": ethernet_running(),
    }
    wait_for_telemetry(central, connections_count=1)
    assert central.update_versions() == ("1.0.2", "")
    assert relay.settings()["bluetoothConnected"] is True
    wait_for_telemetry(central, power_level=255)


def test_connections_are_counted_in_the_settings_file(sandbox, radio, start_relay):
    relay = start_relay()
    for count in (1, 2):
        central = relay.connect()
        wait_for_telemetry(central, connections_count=count)
        wait_for_settings(sandbox, connectionsCount=str(count))
        central.close()
    relay.stop()
    # A node that was killed leaves its advertisement behind; the next node
    # would replace it, but a central could read the stale one first.
    for stale in radio.iterdir():
        stale.unlink()

    relay = start_relay()
    central = relay.connect()
    assert central.telemetry()["connections_count"] == 2
    wait_for_telemetry(central, connections_count=3)
    wait_for_settings(sandbox, connectionsCount="3")


def contrary(key, told):
    """The application's own value for `key`, unlike the one it is told."""
    return "3" if key == "fontsScale" else "0" if told else "1"


# Each: the Halvex's request and value, the application's key and the value it is told.
REQUESTS = [
    ("push_to_recognize", False, "pushToRecognize", False),
    ("use_external_microphone", True, "usingMicrophoneArray", False),
    ("use_external_microphone", False, "usingMicrophoneArray", True),
    ("fonts_scale", 1.5, "fontsScale", 1.5),
    ("use_demo_mode", True, "useDemoMode", True),
    ("save_sound", True, "saveSound", True),
    ("online_chat", True, "enableOnlineChat", True),
    ("online_chat_comments", True, "enableOnlineChatComments", True),
]


@pytest.mark.parametrize("setting, value, key, told", REQUESTS,
                         ids=[f"{r[0]}={r[1]}" for r in REQUESTS])
def test_configuration_requests_reach_the_application(start_relay, setting, value, key, told):
    relay = start_relay()
    central = relay.connect()
    central.configure(**{setting: value})
    assert newest_telemetry(central)[setting] == value
    # From now on the application takes the node's value, whatever its own.
    for _ in range(2):
        assert relay.settings(**{key: contrary(key, told)})[key] == told


def test_clear_screen_reaches_the_application_once(start_relay):
    relay = start_relay()
    relay.connect().configure(clear_screen=True)
    assert [relay.settings()["clearScreen"] for _ in range(2)] == [True, False]


# Each: the application's request, its form, the telemetry field and the value
# the Halvex sees. On /settings the node takes the application's value for
# everything that neither it nor its Halvex has set yet.
REPORTS = [
    ("/settings", {"fontsScale": "1.25"}, "fonts_scale", 1.2),
    ("/settings", {"usingMicrophoneArray": "0"}, "use_external_microphone", True),
    ("/settings", {"pushToRecognize": "0"}, "push_to_recognize", False),
    ("/settings", {"useDemoMode": "1"}, "use_demo_mode", True),
    ("/settings", {"saveSound": "true"}, "save_sound", True),
    ("/settings", {"enableOnlineChat": "1"}, "online_chat", True),
    ("/settings", {"enableOnlineChatComments": "1"}, "online_chat_comments", True),
    ("/microphone", {"usingMicrophoneArray": "0"}, "use_external_microphone", True),
    ("/fonts", {"newScale": "2.5"}, "fonts_scale", 2.5),
]


@pytest.mark.parametrize("path, form, field, shown", REPORTS,
                         ids=[f"{r[0]}-{next(iter(r[1]))}" for r in REPORTS])
def test_values_of_the_application_reach_the_halvex(start_relay, path, form, field, shown):
    relay = start_relay()
    central = relay.connect()
    if path == "/settings":
        form = {**APPLICATION_SETTINGS, **form}
    status, _ = relay.http(path, "&".join(f"{k}={v}" for k, v in form.items()).encode())
    assert status == 200
    wait_for_telemetry(central, **{field: shown})


class TextReader:
    """Takes the node's texts chunk by chunk and acknowledges each chunk itself."""

    def __init__(self, central):
        self.central = central
        self.taken = 0

    def next_text(self):
        chunks = []
        while True:
            self.central.wait_for(lambda: len(self.central.text_chunks) > self.taken)
            chunk = self.central.text_chunks[self.taken]
            self.taken += 1
            chunks.append(chunk)
            self.central.acknowledge_text()
            if chunk.endswith(b"\0"):
                return chunks
            # The node sends the next chunk while it handles the
            # acknowledgement, so it arrived before the write's reply.
            assert len(self.central.text_chunks) > self.taken


HELLO = json.dumps({"chat": {"phrase": "Hello"}}).encode()
# 20 bytes and the terminator: two chunks.
TWENTY_BYTES = json.dumps({"chat": {"phrase": "Bus 7 is at stop 12."}}).encode()
# A chunk ends inside the "ь": only the whole is UTF-8.
LONG = json.dumps({"chat": {"phrase": "Добрый день, the bus to the station is here"}},
                  ensure_ascii=False).encode()

# Each: the application's request and body, and the text the Halvex gets.
PHRASES = [
    ("/text", HELLO, "Hello"),
    ("/text", TWENTY_BYTES, "Bus 7 is at stop 12."),
    ("/text", LONG, "Добрый день, the bus to the station is here"),
    # A body that is not the JSON of a phrase is an empty phrase, sent all the same.
    ("/text", b"{not json", ""),
    ("/remove_last", b"", "\\\\remove_last_phrase"),
]


@pytest.mark.parametrize("path, body, text", PHRASES,
                         ids=["hello", "twenty-bytes", "utf-8", "not-json", "remove-last"])
def test_phrase_of_the_application_reaches_the_halvex_in_acknowledged_chunks(
        start_relay, path, body, text):
    relay = start_relay()
    central = relay.connect(auto_acknowledge=False)
    central.subscribe_texts()
    reader = TextReader(central)
    reader.next_text()
    reader.next_text()

    assert relay.http(path, body)[0] == 200
    chunks = reader.next_text()
    assert b"".join(chunks) == text.encode() + b"\0"
    assert [len(chunk) for chunk in chunks[:-1]] == [20] * (len(chunks) - 1)
    assert list(central.texts)[-1] == text


def test_texts_of_the_halvex_reach_the_application_in_order(start_relay):
    relay = start_relay()
    central = relay.connect()
    texts = ["Where is platform 2?", "Добрый день, the bus to the station is here"]
    for text in texts:
        central.send_text(text)
    assert relay.settings()["userTexts"] == texts
    assert relay.settings()["userTexts"] == []


def texts_on_subscription(central):
    central.subscribe_texts()
    return [central.receive_text(), central.receive_text()]


def test_phrases_before_the_text_subscription_follow_its_control_texts(packages, start_relay):
    # The check for updates waits, so that no update message comes between.
    packages.hold("sync_packages")
    relay = start_relay()
    central = relay.connect()
    for body in (HELLO, LONG):
        assert relay.http("/text", body)[0] == 200
    assert texts_on_subscription(central) == [PASSWORD_TEXT, UPDATE_PREFIX]
    assert [central.receive_text(), central.receive_text()] == [
        "Hello", "Добрый день, the bus to the station is here"]


@pytest.mark.parametrize("candidate, message", [("1.0.1", ""), ("1.0.2", DESCRIPTION)],
                         ids=["no-update", "update-available"])
def test_password_then_update_message_on_every_subscription(packages, start_relay, candidate,
                                                            message):
    packages.set(installed="1.0.1", candidate=candidate)
    # The check for updates waits until the Halvex is there.
    packages.hold("sync_packages")
    relay = start_relay()
    central = relay.connect()
    assert texts_on_subscription(central) == [PASSWORD_TEXT, UPDATE_PREFIX]

    packages.release("sync_packages")
    relay.output.wait_for("Checking for software updates...")
    if message:
        # Found while the Halvex is there, the update is told at once.
        assert central.receive_text() == UPDATE_PREFIX + message
        wait_for_telemetry(central, update_status=2)
    # The check is over once the node answers again.
    assert central.update_versions() == ("1.0.1", candidate if message else "")

    central.subscribe(hs.TEXT_STREAM, enable=False)
    assert texts_on_subscription(central) == [PASSWORD_TEXT, UPDATE_PREFIX + message]
    central.close()
    again = relay.connect()
    assert texts_on_subscription(again) == [PASSWORD_TEXT, UPDATE_PREFIX + message]
    assert PASSWORD not in relay.output.text()
