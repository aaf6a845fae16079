"""The session of scripts/demo: starts sightrelay's outside peers (a system
bus with BlueZ, PulseAudio, brltty with a braille display) and sightrelay
beside them, plays the recognition application on the node's HTTP API, the
user's Halvex on the simulated radio and the accessories in range, and tells
what passes between them as it happens, with the node's own log lines among
them and the braille display's cells drawn as the user feels them.

    demo_session.py --radio DIR --address ADDRESS --port PORT --root ROOT
                    --work DIR -- COMMAND...   (the command that starts sightrelay)
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import halvex_sim as hs
from testkit import node_peers
from testkit.node_env import node_environment
from virtual_braille_display import typing_commands

WAIT = 30.0
PAUSE = float(os.environ.get("DEMO_PAUSE", "1"))
PHRASE = "Добрый день! The bus to the station leaves from platform 2."
TYPED = "Thank you, I am on my way"
TYPED_ON_DISPLAY = "Which platform, please"
# In range of the node: a braille display and a speaker.
DISPLAY = {"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234"}
SPEAKER = {"address": "00:1A:7D:DA:71:13", "name": "Kitchen speaker"}
# The node's blinking end marker after a line being typed.
END_MARKER = "-"
# What the recognition application reports as its own settings.
APPLICATION = {
    "pushToRecognize": "1", "usingMicrophoneArray": "1", "fontsScale": "1.25",
    "bluetoothConnected": "0", "useDemoMode": "0", "saveSound": "0",
    "enableOnlineChat": "0", "enableOnlineChatComments": "0",
}


class Show:
    """Lines for the user, one voice each: the node, the Halvex, the application,
    the braille display and the outside peers."""

    def __init__(self):
        self._lock = threading.Lock()
        colour = sys.stdout.isatty() and os.environ.get("TERM") != "dumb"
        self._styles = {
            "step": "\033[1m" if colour else "",
            "node": "\033[2m" if colour else "",
            "halvex": "\033[36m" if colour else "",
            "app": "\033[33m" if colour else "",
            "display": "\033[32m" if colour else "",
            "peer": "\033[35m" if colour else "",
        }
        self._reset = "\033[0m" if colour else ""

    def _print(self, style, text):
        with self._lock:
            print(f"{self._styles[style]}{text}{self._reset}", flush=True)

    def step(self, title):
        time.sleep(PAUSE)
        self._print("step", f"\n== {title}")

    def note(self, text):
        self._print("step", f"   {text}")

    def node(self, text):
        self._print("node", f"   sightrelay | {text}")

    def halvex(self, text):
        self._print("halvex", f"   Halvex     | {text}")

    def app(self, text):
        self._print("app", f"   application| {text}")

    def display(self, drawing):
        """The braille display's cells, drawn as the user feels them (`draw_cells`)."""
        self._print("display", f"   display    | {drawing}")

    def peer(self, name, text):
        """What an outside peer of the node does: BlueZ, PulseAudio, brltty."""
        self._print("peer", f"   {name:<11}| {text}")


class NodeLog:
    """The node's log: each line shown as the node writes it and kept, so
    that a step can wait for one."""

    def __init__(self, path, show):
        self.path = path
        self.show = show
        self.lines = []
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        with open(self.path, encoding="utf-8", errors="replace") as log:
            pending = ""
            while True:
                last = self._stop.is_set()
                pending += log.read()
                *lines, pending = pending.split("\n")
                for line in lines:
                    self.show.node(line)
                with self._changed:
                    self.lines += lines
                    self._changed.notify_all()
                if last:
                    return
                self._stop.wait(0.05)

    def mark(self):
        """Where the next line will be, for `wait_for`."""
        with self._changed:
            return len(self.lines)

    def wait_for(self, text, since=0, timeout=WAIT):
        """The first line from `since` on that contains `text`."""
        def found():
            return next((line for line in self.lines[since:] if text in line), None)
        with self._changed:
            if not self._changed.wait_for(found, timeout):
                raise hs.Timeout(f"the node did not log \"{text}\" within {timeout:.0f} s")
            return found()

    def stop(self):
        """Stops following after the last line written."""
        self._stop.set()
        self._thread.join()


class Node:
    """The node program, started with the peers' environment, its output in `log_path`."""

    def __init__(self, command, environment, log_path):
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen(command, env={**os.environ, **environment},
                                            stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        node_peers.stop_process(self.process)


def printable(text):
    """A text of the node as the user may see it here: the chat password is
    only said to be there."""
    if text.startswith("\\\\p"):
        return "\\\\p + the chat password (not shown)"
    if text.startswith("\\\\v"):
        return f"\\\\v + the update message: {text[3:] or '(none, no update)'}"
    return text


def describe_chunk(chunk):
    """A chunk of a text: its bytes as far as they are characters, and whether it ends the text."""
    text = chunk.rstrip(b"\0").decode("utf-8", "replace")
    return f"{len(chunk):2} bytes \"{text}\"" + (" + end of text" if chunk.endswith(b"\0") else "")


class Session:
    def __init__(self, args, show, node, log, peers):
        self.args = args
        self.show = show
        self.node = node
        self.log = log
        self.peers = peers
        self.devices_count = 0
        self.central = None
        self.telemetry = None
        self.shown = 0
        self.chunks = 0
        self.texts = 0
        # Only the phrase's chunks are shown; the control texts are told whole.
        self.showing_chunks = False

    # The node's side of the radio

    def wait(self, condition, what):
        """Shows what the node sends until `condition()` holds."""
        deadline = time.monotonic() + WAIT
        while True:
            self.show_notifications()
            if condition():
                return
            if time.monotonic() >= deadline:
                raise hs.Timeout(f"{what} did not happen within {WAIT:.0f} s")
            self.central.poll(0.05)

    def show_notifications(self):
        central = self.central
        while self.shown < len(central.notifications):
            notification = central.notifications[self.shown]
            self.shown += 1
            if notification.characteristic == hs.TELEMETRY:
                self.show_telemetry(hs.decode_telemetry(notification.value, central.role))
            elif notification.characteristic == hs.TEXT_STREAM:
                self.show_chunk(notification.value)
            elif notification.characteristic == hs.BLUETOOTH_DEVICES_COUNT:
                self.devices_count = notification.value[0] if notification.value else 0
        while central.texts:
            self.texts += 1
            self.show.halvex(f"text complete: {printable(central.texts.popleft())}")

    def show_telemetry(self, fields):
        if self.telemetry is None:
            self.show.halvex("telemetry, field by field:")
            for name, value in fields.items():
                self.show.halvex(f"  {name:<30} {hs.describe_value(name, value)}")
        else:
            for name, value in fields.items():
                before = self.telemetry[name]
                if value != before:
                    self.show.halvex(f"telemetry: {name} {hs.describe_value(name, before)} -> "
                                     f"{hs.describe_value(name, value)}")
        self.telemetry = fields

    def show_chunk(self, chunk):
        self.chunks += 1
        if self.showing_chunks:
            self.show.halvex(f"chunk {self.chunks}: {describe_chunk(chunk)} -> acknowledged")
        # The Halvex acknowledges every chunk, which lets the node send the next.
        self.central.acknowledge_text()

    # The application's side: the HTTP API

    def post(self, path, body):
        request = urllib.request.Request(f"http://127.0.0.1:{self.args.port}{path}",
                                         data=body.encode("utf-8"), method="POST")
        with urllib.request.urlopen(request, timeout=WAIT) as reply:
            return reply.status, reply.read().decode("utf-8")

    def report_settings(self, **changes):
        values = {**APPLICATION, **changes}
        form = "&".join(f"{key}={value}" for key, value in values.items())
        self.show.app(f"POST /settings {form}")
        status, body = self.post("/settings", form)
        reply = json.loads(body)
        self.show.app(f"  {status}: {json.dumps(reply, ensure_ascii=False, sort_keys=True)}")
        return reply

    # The demo

    def run(self):
        show, args = self.show, self.args
        advertisement = self.wait_for_advertisement()
        show.halvex(f"scan: {advertisement.name} advertises at {advertisement.address}, "
                    f"service {advertisement.services[0]} ({advertisement.role})")

        show.step("The Halvex connects and subscribes to the telemetry")
        self.central = hs.HalvexCentral(args.address, args.radio, WAIT, auto_acknowledge=False)
        self.central.connect()
        show.halvex(f"connected; the node offers {len(self.central.services[0]['characteristics'])}"
                    " characteristics")
        self.central.subscribe_telemetry()
        self.wait(lambda: self.telemetry and self.telemetry["connections_count"] >= 1,
                  "the connection count")
        installed, available = self.central.update_versions()
        show.halvex(f"versions: installed {installed or '-'}, available {available or '-'}")

        show.step("The Halvex subscribes to the node's texts: first come two control texts")
        self.central.subscribe_texts()
        self.wait(lambda: self.texts == 2, "the control texts")

        show.step("The recognition application reports its settings; the node takes "
                  "what it did not know yet")
        self.report_settings()
        self.wait(lambda: self.telemetry["fonts_scale"] == 1.2, "the new font scale")

        show.step("The Halvex turns push-to-recognize off; the application is told")
        record = self.central.configure(push_to_recognize=False)
        show.halvex(f"configuration record written: {record.hex()}")
        self.wait(lambda: not self.telemetry["push_to_recognize"], "push-to-recognize off")
        reply = self.report_settings()
        show.app(f"  the application now recognises "
                 f"{'on a button press' if reply['pushToRecognize'] else 'all the time'}")

        self.add_braille_display(DISPLAY)

        show.step("The application hands a phrase to the node, for the braille display and "
                  "the Halvex")
        show.note("(it travels in chunks of 20 bytes, each acknowledged; a chunk may end inside "
                  "a character)")
        body = json.dumps({"chat": {"phrase": PHRASE}}, ensure_ascii=False)
        show.app(f"POST /text {body}")
        self.showing_chunks = True
        self.chunks = 0
        status, _ = self.post("/text", body)
        show.app(f"  {status}")
        self.wait(lambda: self.texts == 3, "the phrase")
        self.showing_chunks = False
        self.read_phrase(PHRASE)

        self.type_on_display(TYPED_ON_DISPLAY)

        show.step("The user types a text on the Halvex; it goes back to the application")
        self.send_typed(TYPED)
        reply = self.report_settings()
        show.app(f"  the user wrote: {reply['userTexts']}")

        self.connect_speaker(SPEAKER)

        show.step("Every 3 s the node refreshes its telemetry; the sandbox has no battery "
                  "sensor, so the level is unknown")
        if self.telemetry["power_level"] == 255:
            show.note("(the refresh came already, above: power_level 0 -> 255)")
        self.wait(lambda: self.telemetry["power_level"] == 255, "the battery refresh")

        show.step("The Halvex disconnects")
        self.central.close()
        self.wait_for_advertisement()
        show.halvex("disconnected; the node advertises again")

    # The accessories

    def look_for_accessories(self, wanted):
        """The Halvex starts monitoring, and the node lists the accessories
        it finds until every one of `wanted` is there."""
        show = self.show
        show.step("The Halvex looks for accessories; the node scans and lists what it finds")
        for device in wanted:
            show.note(f"(in range: {device['name']} at {device['address']})")
        self.central.subscribe(hs.BLUETOOTH_DEVICES_COUNT)
        addresses = {device["address"] for device in wanted}
        while True:
            count = self.devices_count
            self.wait(lambda: self.devices_count >= len(wanted) and self.devices_count != count,
                      "the list of accessories")
            devices = self.central.devices()
            if addresses <= {device["address"] for device in devices}:
                break
        show.halvex(f"{len(devices)} devices listed:")
        for device in devices:
            show.halvex(f"  {hs.describe_device(device)}")
        return devices

    def add_braille_display(self, display):
        show = self.show
        self.look_for_accessories([DISPLAY, SPEAKER])

        show.step("The Halvex adds the braille display; BlueZ asks the node's agent for "
                  "its PIN and pairs it")
        since = self.log.mark()
        self.central.add_device(display["address"], "braille-display")
        show.halvex(f"add {display['address']} as braille display")
        self.log.wait_for("Pairing finished for address: ", since)
        for call in self.peers.bluez.calls():
            if call.split(" ")[0] in ("RegisterAgent", "Pair"):
                show.peer("BlueZ", f"called: {call}")
        show.peer("BlueZ", f"{display['address']} paired: "
                  f"{'yes' if self.peers.bluez.paired(display['address']) else 'no'} "
                  "(its Pair asked the node's agent and wanted the display's PIN)")
        # The next scan pass finds the display paired and in use.
        self.log.wait_for("Parameters of the device were updated.", since)
        show.halvex("the list now:")
        for device in self.central.devices():
            show.halvex(f"  {hs.describe_device(device)}")

        show.step("The Halvex stops looking; the node starts brltty for the display")
        self.central.subscribe(hs.BLUETOOTH_DEVICES_COUNT, enable=False)
        braille = self.peers.braille
        self.wait(braille.calls, "the start of brltty")
        show.peer("brltty", f"started as /sbin/brltty {braille.calls()[-1]}")
        self.log.wait_for("Braille display width: ", since)
        self.wait_for_cells(lambda text: True, "the first cells")
        self.show.note("(brltty's own words, until the node has a phrase to show)")

    def wait_for_cells(self, shows, what):
        """Waits until the display shows a text that `shows` accepts, its
        cells too (they come after the text), and draws it."""
        display = self.peers.braille.display

        def shown():
            events = list(display.events)
            last = next((index for index in range(len(events) - 1, -1, -1)
                         if events[index]["event"] == "visual"), None)
            return last is not None and shows(events[last]["text"]) and \
                any(event["event"] == "braille" for event in events[last + 1:])
        self.wait(shown, f"the display showing {what}")
        self.show.display(display.drawing())

    def read_phrase(self, phrase):
        """The user goes to the new phrase on the display, which does not
        leave the one being read by itself, and reads it window by window."""
        show = self.show
        show.step("The user presses the display's key for the next phrase (LNDN) and reads "
                  "on, window by window (FWINRT)")
        display = self.peers.braille.display
        display.send("LNDN")
        self.wait_for_cells(lambda text: text.startswith(phrase[:display.cells].rstrip()),
                            "the phrase")
        display.send("FWINRT")
        self.wait_for_cells(lambda text: text == phrase[display.cells:], "the next window")

    def type_on_display(self, line):
        show = self.show
        show.step("The user types a line on the display's keys; Enter sends it to the "
                  "Halvex and the application")
        show.note("(each key a Virtual driver command: PASSCHAR for a character, KEY_ENTER)")
        display = self.peers.braille.display
        commands = typing_commands(line)
        texts = self.texts
        for count, command in enumerate(commands[:-1], 1):
            typed = line[:count]

            def echoed(event, typed=typed):
                return event["event"] == "visual" and event["text"] == typed + END_MARKER
            if not display.press(command, echoed):
                raise hs.Timeout(f"the display did not show \"{typed}\" within {WAIT:.0f} s")
            if count == len(line) or line[count] == " ":
                self.wait_for_cells(lambda text, typed=typed: text == typed + END_MARKER,
                                    f"\"{typed}\"")
        display.send(commands[-1])
        show.display("Enter: the line becomes the newest phrase")
        self.wait(lambda: self.texts > texts, "the typed line at the Halvex")
        self.wait_for_cells(lambda text: text == line, "the typed line as a phrase")
        reply = self.report_settings()
        show.app(f"  the user wrote: {reply['userTexts']}")

    def connect_speaker(self, speaker):
        show = self.show
        show.step("A Bluetooth speaker's sink appears in PulseAudio; the node plays its "
                  "Bluetooth stream there")
        since = self.log.mark()
        pulse = self.peers.pulse
        sink = pulse.add_bluetooth_sink(speaker["address"], speaker["name"])
        show.peer("PulseAudio", f"sink {sink} \"{speaker['name']}\"")
        self.log.wait_for("New bluetooth sink found: ", since)
        self.wait(lambda: any(entry.sink_name == sink for entry in pulse.sink_inputs()),
                  f"a stream on {sink}")
        for entry in pulse.sink_inputs():
            show.peer("PulseAudio", f"stream \"{entry.stream_name}\" of {entry.client_name} "
                      f"plays on {entry.sink_name}")

    def send_typed(self, text):
        central = self.central
        central.subscribe(hs.RECEIVE_TEXT_RECEIVED)
        data = text.encode("utf-8") + b"\0"
        self.show.halvex(f"typed: {text}")
        for start in range(0, len(data), hs.TEXT_CHUNK_SIZE):
            chunk = data[start:start + hs.TEXT_CHUNK_SIZE]
            before = central.acknowledgements
            central.write(hs.RECEIVE_TEXT_STREAM, chunk)
            self.wait(lambda: central.acknowledgements > before, "the acknowledgement")
            self.show.halvex(f"sent {describe_chunk(chunk)} -> the node acknowledged")

    def wait_for_advertisement(self):
        deadline = time.monotonic() + WAIT
        while True:
            for advertisement in hs.scan(self.args.radio):
                if advertisement.address == self.args.address:
                    return advertisement
            if not self.node.running():
                raise hs.HalvexError("sightrelay ended")
            if time.monotonic() >= deadline:
                raise hs.Timeout(f"sightrelay did not advertise within {WAIT:.0f} s")
            time.sleep(0.05)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("radio", "address", "root", "work"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="after --: the command that starts sightrelay")
    args = parser.parse_args()
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        parser.error("the command that starts sightrelay is missing")
    return args


def main():
    args = arguments()
    # The script that started the session ends it with SIGTERM, on Ctrl-C too:
    # everything started here stops on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    show = Show()
    show.step("sightrelay starts in a sandbox root, on the simulated radio, beside its peers")
    show.note(f"root {args.root}")
    show.note(f"radio {args.radio}")
    show.note(f"HTTP API on 127.0.0.1:{args.port}")
    peers = node_peers.NodePeers(args.root, os.path.join(args.work, "peers"), args.radio)
    node = log = session = None
    failure = None
    try:
        peers.start()
        show.note(f"system bus {peers.bus.address}, BlueZ (python-dbusmock bluez5) on it")
        show.note(f"PulseAudio {peers.pulse.server}")
        show.note(f"brltty: /sbin/brltty of the root runs it with the Virtual driver, "
                  f"BrlAPI host :{peers.braille.host}")
        peers.classic([DISPLAY, SPEAKER])
        log_path = os.path.join(args.work, "sightrelay.log")
        node = Node(args.command, node_environment(**peers.node_options()), log_path)
        log = NodeLog(log_path, show)
        session = Session(args, show, node, log, peers)
        session.run()
    except (hs.HalvexError, OSError, ValueError, RuntimeError) as error:
        failure = str(error)
    except KeyboardInterrupt:
        return 130
    finally:
        if session and session.central:
            session.central.close()
        if node:
            node.stop()
        if log:
            log.stop()
        peers.stop()
    if failure:
        show.step(f"The demo failed: {failure}")
        return 1
    show.step("Done: the demo stops sightrelay and its peers and removes the sandbox")
    return 0


if __name__ == "__main__":
    sys.exit(main())
