"""The session of `scripts/demo cane`: the smart cane beside the recognition
module. It runs the real staffhost and sightrelay, each in a sandbox root of
its own, on one simulated radio; plays the user's Halvex, connected to both,
and the cane's on-device assistant on the cane's command server; and tells
what passes between them as it happens, with the nodes' own log lines among
them. Everything it starts is stopped when it ends, also on Ctrl-C or an
error."""

import argparse
import math
import os
import pathlib
import shlex
import socket
import struct
import subprocess
import sys
import wave

import halvex_sim as hs
from demo_session import WAIT, Node, NodeLog, Show
from testkit import node_peers, sightrelay_sandbox, staffhost_sandbox
from testkit.loopback import free_port
from testkit.node_peers import NodePeers
from testkit.settings_file import SettingsFile
from testkit.sightrelay_sandbox import Sandbox
from virtual_braille_display import draw_cells

TOP = pathlib.Path(__file__).resolve().parents[1]

CANE = "02:00:00:00:00:01"
MODULE = "02:00:00:00:00:02"
SERIAL_NUMBER = "1234"
DISPLAY = "00:07:80:4A:11:22"
DISPLAY_NAME = "Focus 40 BT 5678"
INSTALLED = "1.4.2"
TEXT = "Остановка «Library», bus 12 in 3 min"
# A tone of 0.3 s in the node's own format (16 kHz, 16-bit mono).
TONE_RATE = 16000
TONE = [round(6000 * math.sin(2 * math.pi * 440 * n / TONE_RATE)) for n in range(4800)]
VOLUME = 35
HELPER = TOP / "packaging" / "scripts" / "staffhost-direct-alarm"
CANE_SETTINGS = SettingsFile("staffhost")


class CaneShow(Show):
    """The voices of this demo: each node under its name, the Halvex, the
    assistant, and the sound and the braille display as they reach the user."""

    def __init__(self):
        super().__init__()
        self._styles["display"] = "\033[35m" if self._reset else ""

    def voice(self, style, name, text):
        self._print(style, f"   {name:<10} | {text}")

    def halvex(self, text):
        self.voice("halvex", "Halvex", text)

    def app(self, text):
        self.voice("app", "assistant", text)


class NodeProcess:
    """One node program in its sandbox root on the simulated radio, its log
    shown under its name as it comes and kept for waiting on."""

    def __init__(self, name, command, environment, log_path, show):
        self.name = name
        self._show = show
        self._program = Node(command, environment, log_path)
        self.process = self._program.process
        self._log = NodeLog(log_path, self)

    def node(self, line):
        """A line of the node's log (the log hands each one here)."""
        self._show.voice("node", self.name, line)

    def wait_for(self, text):
        """The first line holding `text`, once the node has logged it."""
        try:
            return self._log.wait_for(text)
        except hs.Timeout:
            ended = "" if self._program.running() else f" (it ended, {self.process.returncode})"
            raise hs.Timeout(f"{self.name} did not log {text!r} within {WAIT:.0f} s{ended}") \
                from None

    def stop(self):
        self._program.stop()
        self._log.stop()


def wait_until(condition, what):
    return node_peers.wait_until(condition, what, hs.Timeout)


class Session:
    def __init__(self, args, show):
        self.args = args
        self.show = show
        self.work = pathlib.Path(args.work)
        self.radio = self.work / "radio"
        self.radio.mkdir()
        self.nodes = []
        self.peers = []
        self.recording = None
        self.centrals = {}
        self.cane_root = None
        self.cane_peers = None
        self.assistant = None
        self.command_port = free_port()

    # The two nodes, each with its own system bus and BlueZ, PulseAudio and
    # brltty host

    def start_peers(self, name, sandbox, adapter_address=None):
        peers = NodePeers(sandbox.root, self.work / f"{name}-peers", self.radio)
        self.peers.append(peers)
        peers.start()
        if adapter_address:
            # The node pairs through the adapter at its own radio address.
            import dbus
            peers.bluez.call(f"/org/bluez/{peers.bluez.adapter}", "org.freedesktop.DBus.Mock",
                             "UpdateProperties", "org.bluez.Adapter1",
                             dbus.Dictionary({"Address": adapter_address}, signature="sv"))
        return peers

    def start_module(self):
        sandbox, packages = sightrelay_sandbox.installed_module(
            self.work / "module-root", self.work / "module-standins", free_port())
        peers = self.start_peers("sightrelay", sandbox, adapter_address=MODULE)
        environment = sandbox.environment(self.radio, MODULE, standins=packages.directory,
                                          **peers.node_options())
        return self.start_node("sightrelay", shlex.split(self.args.sightrelay), environment)

    def start_cane(self):
        sandbox = Sandbox(self.work / "cane-root")
        staffhost_sandbox.furnish(sandbox)
        self.assistant = staffhost_sandbox.Assistant(self.work / "assistant")
        self.assistant.directory.mkdir()
        self.assistant.install_into(sandbox)
        self.assistant.answer("get_ver_info_utils.py", INSTALLED + "\n")
        sandbox.write("/home/pi/SerialNum.txt", SERIAL_NUMBER + "\n")
        CANE_SETTINGS.write(sandbox, commandServerPort=self.command_port)
        self.cane_root = sandbox
        self.cane_peers = self.start_peers("staffhost", sandbox, adapter_address=CANE)
        self.show_display(self.cane_peers.braille.display)
        environment = sandbox.environment(self.radio, CANE, **self.cane_peers.node_options())
        return self.start_node("staffhost", shlex.split(self.args.staffhost), environment)

    def show_display(self, display):
        """Draws the cane's braille display each time its cells change."""
        shown = {"text": ""}

        def changed(event):
            # The driver sends the text before the cells that show it.
            if event["event"] == "visual":
                shown["text"] = event["text"]
            elif event["event"] == "braille":
                self.show.voice("display", "display", draw_cells(event["cells"], shown["text"]))

        display.on_event = changed

    def start_node(self, name, command, environment):
        node = NodeProcess(name, command, environment, self.work / f"{name}.log", self.show)
        self.nodes.append(node)
        return node

    def advertisement(self, address, node):
        def advertised():
            if node.process.poll() is not None:
                raise hs.HalvexError(f"{node.name} ended")
            return next((a for a in hs.scan(str(self.radio)) if a.address == address), None)

        return wait_until(advertised, f"the advertising of {node.name}")

    # The Halvex

    def connect(self, address, node):
        found = self.advertisement(address, node)
        self.show.halvex(f"scan: {found.name} at {found.address} ({found.role})")
        central = hs.HalvexCentral(address, str(self.radio), WAIT)
        central.connect()
        central.subscribe_telemetry()
        node.wait_for("halvex connected")
        self.centrals[address] = central
        return central

    def telemetry(self, address):
        central = self.centrals[address]
        records = [n.value for n in central.notifications if n.characteristic == hs.TELEMETRY]
        return hs.decode_telemetry(records[-1], central.role) if records else {}

    def wait_for_telemetry(self, address, name, value):
        central = self.centrals[address]
        central.wait_for(lambda: self.telemetry(address).get(name) == value)

    # The assistant

    def tell_cane(self, message):
        with socket.create_connection(("127.0.0.1", self.command_port), timeout=WAIT) as client:
            client.sendall(message.encode("utf-8"))

    def write_tone(self):
        path = self.work / "bus-stop.wav"
        with wave.open(str(path), "wb") as sound:
            sound.setnchannels(1)
            sound.setsampwidth(2)
            sound.setframerate(TONE_RATE)
            sound.writeframes(struct.pack(f"<{len(TONE)}h", *TONE))
        return path

    # The demo

    def run(self):
        module = self.start_module()
        cane = self.start_cane()
        self.show.note(f"radio {self.radio}")
        self.show.note(f"the cane's root {self.cane_root.root}, its command server on "
                       f"127.0.0.1:{self.command_port}")
        cane.wait_for(f"Listening to port {self.command_port}...")
        central = self.connect_both(module, cane)
        self.exchange_addresses(module, cane)
        display = self.bring_up_display(central, cane)
        self.text_and_sound(cane, display)
        self.set_volume(central, cane)
        self.direct_alarm(module)
        self.show.step("The Halvex leaves the cane")
        self.centrals.pop(CANE).close()
        cane.wait_for("halvex disconnected")

    def connect_both(self, module, cane):
        self.show.step("The Halvex connects to both nodes")
        self.connect(MODULE, module)
        central = self.connect(CANE, cane)
        central.wait_for(lambda: self.telemetry(CANE))
        fields = self.telemetry(CANE)
        self.show.halvex(f"the cane: audio volume {fields['audio_volume']}, battery "
                         f"{fields['power_level']} %, version {central.update_versions()[0]}")
        return central

    def exchange_addresses(self, module, cane):
        show = self.show
        show.step("The Halvex tells each node the other's address")
        self.centrals[CANE].set_peripherals_addresses(other_node=MODULE)
        show.halvex(f"to the cane: the recognition module is {MODULE}")
        cane.wait_for(f"Recognition module mac address received: {MODULE}")
        stored = self.cane_root.path(staffhost_sandbox.CONFS + "NewRecognitionModuleAddress.txt")
        wait_until(stored.exists, "the cane's address file")
        show.note(f"the cane keeps it for its assistant: {stored.name} holds "
                  f"{stored.read_text().strip()}")
        self.centrals[MODULE].set_peripherals_addresses(other_node=CANE)
        show.halvex(f"to the recognition module: the smart cane is {CANE}")
        module.wait_for(f"Smart cane mac address received: {CANE}")

    def bring_up_display(self, central, cane):
        self.show.step("The Halvex adds the cane's braille display, which the cane's Bluetooth "
                       "finds")
        self.cane_peers.classic([{"address": DISPLAY, "name": DISPLAY_NAME}])
        self.show.note(f"(in range: {DISPLAY_NAME} at {DISPLAY}, in the radio's classic.json)")
        self.add_display(central)
        cane.wait_for(f"Pairing finished for address: {DISPLAY}")
        # Connected to brltty, the cane shows the phrases that come from now on.
        cane.wait_for("Braille display width: 40")
        for call in self.cane_peers.bluez.calls():
            if call.split(" ")[0] in ("RegisterAgent", "Pair", "PairDevice", "Set"):
                self.show.voice("display", "BlueZ", call)
        self.show.voice("display", "brltty", f"started as /sbin/brltty "
                        f"{self.cane_peers.braille.calls()[-1]}")
        settings = wait_until(self.display_stored, "the display in the cane's settings")
        self.show.note(f"the cane's settings: brailleDisplayName={settings['brailleDisplayName']}"
                       f", brailleDisplayMacAddress={settings['brailleDisplayMacAddress']}")
        return self.cane_peers.braille.display

    def display_stored(self):
        """The cane's settings once they name the display; QSettings writes
        its file a little after a change."""
        stored = CANE_SETTINGS.read(self.cane_root)
        return stored if stored.get("brailleDisplayName") == DISPLAY_NAME else None

    def text_and_sound(self, cane, display):
        show = self.show
        show.step("The assistant sends a text over the command server")
        show.app(f"to 127.0.0.1:{self.command_port}: {TEXT}")
        self.tell_cane(TEXT)
        cane.wait_for(f"Current text: {TEXT}")
        if not display.wait_for(lambda events: TEXT in [
                e["text"] for e in events if e["event"] == "visual"]):
            raise hs.Timeout(f"the braille display did not show the text within {WAIT:.0f} s")

        show.step("The assistant sends a WAV file: the cane plays it")
        tone = self.write_tone()
        self.recording = self.cane_peers.pulse.record("headphones")
        show.app(f"to 127.0.0.1:{self.command_port}: {tone}")
        self.tell_cane(str(tone))
        cane.wait_for(f"Sound was sent for playing {tone}")
        # Past the first 20 ms, which a sink leaving idle may swallow.
        heard = struct.pack(f"<{len(TONE) // 2}h", *TONE[len(TONE) // 4:len(TONE) * 3 // 4])
        if not self.recording.wait_for(heard):
            raise hs.Timeout("the tone did not reach the headphones")
        show.voice("display", "sound", f"the monitor of the headphones' sink (PulseAudio) "
                   f"recorded the tone sample for sample ({len(TONE) // 2} of its {len(TONE)} "
                   "samples compared)")
        self.recording.stop()
        self.recording = None

    def set_volume(self, central, cane):
        show = self.show
        show.step(f"The Halvex sets the cane's audio volume to {VOLUME}; it lands in the "
                  "assistant's file")
        calls = len(self.assistant.calls())
        record = central.configure(audio_volume=VOLUME)
        show.halvex(f"configuration record written: {record.hex()}")
        cane.wait_for(f"Set audio volume: {VOLUME}")
        self.wait_for_telemetry(CANE, "audio_volume", VOLUME)
        show.halvex(f"telemetry: audio_volume {VOLUME}")
        volume = self.cane_root.path(staffhost_sandbox.CONFS + "SetAudioVolume.txt")
        show.note(f"{volume.name} holds {volume.read_text().strip()}; the assistant ran: "
                  f"{'; '.join(self.assistant.calls()[calls:])}")

    def direct_alarm(self, module):
        show = self.show
        show.step("The Halvex leaves the recognition module")
        self.centrals.pop(MODULE).close()
        module.wait_for("halvex disconnected")
        self.advertisement(MODULE, module)
        show.halvex("disconnected; the recognition module advertises again")

        show.step("The cane raises the recognition module's alarm directly, with the address "
                  "it was told")
        show.note("(as the cane's unit does when a local alarm finds no Halvex: "
                  "staffhost-direct-alarm runs direct-alarm)")
        alarm = self.run_alarm_helper()
        for line in alarm.stdout.splitlines():
            show.voice("app", "unit", line)
        module.wait_for("Alarm requested")
        if f"Direct alarm to the RecognitionModule {MODULE}: confirmed" not in alarm.stdout:
            raise hs.HalvexError("the recognition module did not confirm the alarm")

    def add_display(self, central):
        """The Halvex looks at the devices the cane finds and adds the display."""
        central.start_monitoring_devices()
        devices = central.wait_for_devices(
            lambda listed: any(device["address"] == DISPLAY for device in listed))
        for device in devices:
            self.show.halvex(f"the cane finds {device['name']} at {device['address']}")
        central.add_device(DISPLAY, "braille-display")
        self.show.halvex(f"add {DISPLAY} as the braille display, and stop looking")
        # The cane inquires only while the Halvex monitors; brltty then gets
        # the adapter.
        central.stop_monitoring_devices()

    def run_alarm_helper(self):
        tools = self.work / "tools"
        tools.mkdir()
        # A script, so that an emulator in the command comes with the program.
        alarm = tools / "direct-alarm"
        alarm.write_text(f"#!/bin/sh\nexec {self.args.direct_alarm} \"$@\"\n")
        alarm.chmod(0o755)
        # The cane's unit environment, and what systemd tells the unit's
        # helper after the cane's exit status 3.
        environment = self.cane_root.environment(
            self.radio, PATH=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            EXIT_CODE="exited", EXIT_STATUS="3")
        return subprocess.run([str(HELPER)], env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WAIT * 2)

    def close(self):
        for central in self.centrals.values():
            central.close()
        if self.recording:
            self.recording.stop()
        for node in reversed(self.nodes):
            node.stop()
        for peers in reversed(self.peers):
            peers.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True, help="an empty directory for the sandboxes")
    for program in ("staffhost", "sightrelay", "direct-alarm"):
        parser.add_argument(f"--{program}", required=True,
                            help=f"the command that starts {program} (shell words)")
    args = parser.parse_args()

    show = CaneShow()
    show.step("staffhost and sightrelay start, each in a sandbox root, on one simulated radio")
    session = Session(args, show)
    failure = None
    try:
        session.run()
    except (hs.HalvexError, OSError, ValueError, RuntimeError,
            subprocess.SubprocessError) as error:
        failure = str(error)
    except KeyboardInterrupt:
        return 130
    finally:
        session.close()
    if failure:
        show.step(f"The demo failed: {failure}")
        return 1
    show.step("Done: the demo stops both nodes and removes their sandboxes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
