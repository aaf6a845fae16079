"""sightrelay's braille display and speaker on the simulated radio, with its
real peers: BlueZ (python-dbusmock) on a system bus of the test's own, brltty
with its Virtual driver behind the node's /sbin/brltty, and PulseAudio."""

import json
import tempfile

import pytest

import halvex_sim as hs
from testkit.node_peers import NodePeers, wait_until
from testkit.node_process import WAIT
from testkit.sightrelay_process import read_settings, wait_for_settings, write_settings

pytest_plugins = ["testkit.sightrelay_process"]

DISPLAY = "00:07:80:4A:11:22"
DISPLAY_NAME = "Focus 40 BT 1234"
SPEAKER = "00:1A:7D:DA:71:13"
SPEAKER_NAME = "Kitchen speaker"
PAIRED_SPEAKER = "00:1A:7D:DA:71:14"
PAIRED_SPEAKER_NAME = "Porch speaker"
BRLTTY_ARGUMENTS = (f"-n -e -d bluetooth:{DISPLAY.lower()} -b fs -t /etc/brltty/Text/ru.ttb "
                    "-A auth=none")


def number(address):
    return hs.address_number(address)


@pytest.fixture
def peers(sandbox, radio):
    with tempfile.TemporaryDirectory(prefix="peers-") as directory:
        with NodePeers(sandbox.root, directory, radio) as started:
            yield started


@pytest.fixture
def node(peers, start_relay):
    """Starts sightrelay with its peers, which outlive it."""
    return lambda: start_relay(**peers.node_options())


def wait_for_list(central, expected):
    """Waits until the published list holds these devices, in any order."""
    def key(device):
        return device["address"]
    try:
        return central.wait_for_devices(
            lambda shown: sorted(shown, key=key) == sorted(expected, key=key), timeout=WAIT)
    except hs.Timeout as timeout:
        raise AssertionError(f"the list never showed {expected}: {timeout}") from None


def device(address, name, kind, paired=False, active=False, discovered=True):
    return {"name": name, "address": address, "paired": paired, "active": active,
            "type": kind, "discovered": discovered}


def added_display(relay, peers):
    """The display found, added and in use, its brltty shown on the Virtual
    display."""
    peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME}])
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display")])
    central.add_device(DISPLAY, "braille-display")
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display", paired=True,
                                   active=True)])
    assert peers.bluez.paired(DISPLAY)
    central.stop_monitoring_devices()
    relay.output.wait_for("Braille display width: 40")
    return central


def test_monitoring_lists_the_devices_in_range_with_their_flags(node, peers):
    peers.bluez.add_device(PAIRED_SPEAKER, PAIRED_SPEAKER_NAME, "confirmation")
    peers.bluez.call("/", "org.bluez.Mock", "PairDevice", "hci0", PAIRED_SPEAKER, 2360344)
    peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME},
                   {"address": SPEAKER, "name": SPEAKER_NAME},
                   {"address": PAIRED_SPEAKER, "name": PAIRED_SPEAKER_NAME}])
    relay = node()
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display"),
                            device(SPEAKER, SPEAKER_NAME, "speaker"),
                            device(PAIRED_SPEAKER, PAIRED_SPEAKER_NAME, "speaker", paired=True)])

    # Monitoring again starts a new list: what went out of range meanwhile
    # is not on it.
    central.stop_monitoring_devices()
    relay.output.wait_for("Start monitoring Braille displays: false")
    peers.classic([{"address": SPEAKER, "name": SPEAKER_NAME}])
    central.start_monitoring_devices()
    wait_for_list(central, [device(SPEAKER, SPEAKER_NAME, "speaker")])
    assert not peers.braille.calls()


def test_added_display_is_paired_saved_and_driven_by_brltty(sandbox, node, peers):
    relay = node()
    central = added_display(relay, peers)
    assert peers.braille.calls() == [BRLTTY_ARGUMENTS]
    wait_for_settings(sandbox, brailleDisplayMacAddress=str(number(DISPLAY)),
                      brailleDisplayName=DISPLAY_NAME)
    assert "Pair" in peers.bluez.calls()

    # A phrase of the application reaches the cells; a line typed on the
    # display reaches the Halvex and the application. The module's display
    # moves to a newer phrase only when the user asks (LNDN); the phrase is
    # on the display's list once the Halvex has it.
    central.subscribe_texts()
    assert relay.http("/text", json.dumps({"chat": {"phrase": "bus 7"}}).encode())[0] == 200
    central.wait_for(lambda: "bus 7" in central.texts)
    assert peers.braille.display.send("LNDN")
    assert peers.braille.display.wait_for(
        lambda events: any(e["event"] == "visual" and e["text"] == "bus 7" for e in events))
    shown = len(peers.braille.display.events)
    for character, typed in ((104, "h"), (105, "hi")):
        # Each key waits until the last one shows: brltty drops keys that
        # come while it is busy.
        assert peers.braille.display.send(f"PASSCHAR {character}")
        assert peers.braille.display.wait_for(lambda events: any(
            e.get("text", "").startswith(typed) for e in events[shown:])), (
                peers.braille.display.visual_texts())
    # The application sees the line as it is typed, and then the line.
    wait_until(lambda: relay.settings()["currentBrailleInput"] == "hi",
               "the line being typed reached /settings")
    assert peers.braille.display.send("KEY_ENTER")
    central.wait_for(lambda: "hi" in central.texts)
    # Each reply hands over the lines collected since the last one.
    collected = []

    def entered():
        shown = relay.settings()
        collected.extend(shown["userTexts"])
        return bool(collected) and shown["currentBrailleInput"] == ""
    wait_until(entered, "the entered line reached /settings")
    assert collected == ["hi"]


def test_saved_display_is_found_again_after_a_restart(sandbox, node, peers):
    relay = node()
    added_display(relay, peers)
    wait_for_settings(sandbox, brailleDisplayMacAddress=str(number(DISPLAY)))
    relay.stop()
    wait_until(lambda: not peers.braille.running(), "brltty ended with the node")

    again = node()
    again.output.wait_for("Starting initial search for Braille display")
    again.output.wait_for("Bluetooth scan stoped. Not more searching for Braille display")
    wait_until(lambda: len(peers.braille.calls()) == 2 and peers.braille.running(),
               "brltty started again for the saved display")
    assert peers.braille.calls() == [BRLTTY_ARGUMENTS] * 2
    # Paired already: the display is activated, not paired again.
    assert peers.bluez.calls().count("Pair") == 1


def test_removed_display_stops_brltty_and_is_forgotten(sandbox, node, peers):
    relay = node()
    central = added_display(relay, peers)
    wait_until(peers.braille.running, "brltty runs")
    central.remove_device(DISPLAY, "braille-display")
    wait_until(lambda: not peers.braille.running(), "brltty stopped")
    wait_for_settings(sandbox, brailleDisplayMacAddress="0")
    assert read_settings(sandbox).get("brailleDisplayName", "") == ""


def test_speaker_sink_gets_the_bluetooth_stream_while_it_exists(node, peers):
    relay = node()
    sink = peers.pulse.add_bluetooth_sink(SPEAKER, SPEAKER_NAME)
    relay.output.wait_for("New bluetooth sink found: " + SPEAKER_NAME)
    wait_until(lambda: peers.pulse.plays("Bluetooth speaker", sink),
               "the Bluetooth stream plays on the speaker")
    relay.output.wait_for("Current bluetooth sink still exists: " + SPEAKER_NAME)

    peers.pulse.remove_sink(sink)
    relay.output.wait_for("No more bluetooth sinks")
    wait_until(lambda: not any(entry.stream_name == "Bluetooth speaker"
                               for entry in peers.pulse.sink_inputs()),
               "the Bluetooth stream ended")


def test_saved_display_out_of_range_is_listed_and_found_when_it_comes(sandbox, node, peers):
    write_settings(sandbox, brailleDisplayMacAddress=number(DISPLAY),
                   brailleDisplayName=DISPLAY_NAME)
    peers.bluez.add_device(DISPLAY, DISPLAY_NAME)
    relay = node()
    relay.output.wait_for("Starting initial search for Braille display")

    # The central sees the saved display, not discovered; once it stops
    # monitoring, the search for the display goes on.
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display", active=True,
                                   discovered=False)])
    central.stop_monitoring_devices()
    relay.output.wait_for("Start monitoring Braille displays: false")

    peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME}])
    relay.output.wait_for("Bluetooth scan stoped. Not more searching for Braille display")
    wait_until(peers.braille.running, "brltty started for the saved display")
    assert peers.bluez.paired(DISPLAY)
    assert peers.braille.calls() == [BRLTTY_ARGUMENTS]


def test_added_speaker_is_paired_connected_and_removed(node, peers):
    peers.classic([{"address": SPEAKER, "name": SPEAKER_NAME}])
    relay = node()
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(SPEAKER, SPEAKER_NAME, "speaker")])
    central.add_device(SPEAKER, "speaker")
    relay.output.wait_for("Audio connection finished with status: true")
    assert peers.bluez.paired(SPEAKER)
    assert peers.speakers.calls() == [f"{SPEAKER} 00:01:02:03:04:05"]
    sink = peers.pulse.bluetooth_sink_name(SPEAKER)
    wait_for_list(central, [device(SPEAKER, SPEAKER_NAME, "speaker", paired=True)])
    relay.output.wait_for("New bluetooth sink found: " + SPEAKER_NAME)
    wait_until(lambda: peers.pulse.plays("Bluetooth speaker", sink),
               "the Bluetooth stream plays on the speaker")

    central.remove_device(SPEAKER, "speaker")
    wait_until(lambda: not peers.bluez.paired(SPEAKER), "the speaker was unpaired")



def test_paired_display_activated_while_monitoring_gets_brltty_when_the_central_goes(
        sandbox, node, peers):
    peers.bluez.add_device(DISPLAY, DISPLAY_NAME)
    peers.bluez.call("/", "org.bluez.Mock", "PairDevice", "hci0", DISPLAY, 7936)
    peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME},
                   {"address": SPEAKER, "name": SPEAKER_NAME}])
    relay = node()
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display", paired=True),
                            device(SPEAKER, SPEAKER_NAME, "speaker")])
    central.activate_display(DISPLAY)
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display", paired=True,
                                   active=True),
                            device(SPEAKER, SPEAKER_NAME, "speaker")])
    wait_for_settings(sandbox, brailleDisplayMacAddress=str(number(DISPLAY)),
                      brailleDisplayName=DISPLAY_NAME)
    # The scan for the central ends with its connection; then brltty starts.
    central.close()
    relay.output.wait_for("halvex disconnected")
    wait_until(peers.braille.running, "brltty started")
    assert peers.braille.calls() == [BRLTTY_ARGUMENTS]
    assert "Pair" not in peers.bluez.calls()


def test_stream_moves_to_the_next_speaker_when_its_sink_goes(node, peers):
    relay = node()
    # The node takes the first of the sinks by address.
    first = peers.pulse.add_bluetooth_sink(SPEAKER, SPEAKER_NAME)
    second = peers.pulse.add_bluetooth_sink(PAIRED_SPEAKER, PAIRED_SPEAKER_NAME)
    relay.output.wait_for("New bluetooth sink found: " + SPEAKER_NAME)
    wait_until(lambda: peers.pulse.plays("Bluetooth speaker", first), "plays on the first")

    peers.pulse.remove_sink(first)
    relay.output.wait_for("Current bluetooth sink disappeared.")
    relay.output.wait_for("New bluetooth sink found: " + PAIRED_SPEAKER_NAME)
    wait_until(lambda: peers.pulse.plays("Bluetooth speaker", second), "plays on the second")
    assert [entry.sink_name for entry in peers.pulse.sink_inputs()
            if entry.stream_name == "Bluetooth speaker"] == [second]


def test_display_added_for_the_connection_only_goes_with_the_central(sandbox, node, peers):
    peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME}])
    relay = node()
    central = relay.connect()
    central.start_monitoring_devices()
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display")])
    central.add_device(DISPLAY, "braille-display", remove_on_disconnect=True)
    relay.output.wait_for(f"Pairing finished for address: {DISPLAY} status: AuthorizedPaired")
    wait_for_settings(sandbox, brailleDisplayMacAddress=str(number(DISPLAY)))

    # brltty starts for it as the scan for the central ends, and is stopped
    # at once.
    central.close()
    relay.output.wait_for("halvex disconnected")
    wait_until(lambda: not peers.bluez.paired(DISPLAY), "the display was unpaired")
    wait_until(lambda: not peers.braille.running(), "brltty stopped")
    assert "brltty did not end: killing it" not in relay.output.text()
    # Forgotten too: a restart does not look for it and pair it again.
    wait_for_settings(sandbox, brailleDisplayMacAddress="0")
    assert read_settings(sandbox).get("brailleDisplayName", "") == ""


def test_monitoring_again_takes_brltty_for_the_scan_and_gives_it_back(node, peers):
    relay = node()
    central = added_display(relay, peers)
    wait_until(peers.braille.running, "brltty runs")
    central.start_monitoring_devices()
    wait_until(lambda: not peers.braille.running(), "brltty stopped for the scan")
    wait_for_list(central, [device(DISPLAY, DISPLAY_NAME, "braille-display", paired=True,
                                   active=True)])
    central.stop_monitoring_devices()
    wait_until(lambda: len(peers.braille.calls()) == 2 and peers.braille.running(),
               "brltty started again for the display")
    assert peers.braille.calls() == [BRLTTY_ARGUMENTS] * 2
    assert "brltty did not end: killing it" not in relay.output.text()
