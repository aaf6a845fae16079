"""The session of scripts/demo, beside a running sightrelay: plays the
recognition application on the node's HTTP API and the user's Halvex on the
simulated radio, and tells what passes between the three as it happens, with
the node's own log lines among them."""

import argparse
import json
import os
import sys
import threading
import time
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import halvex_sim as hs  # noqa: E402

WAIT = 30.0
PAUSE = float(os.environ.get("DEMO_PAUSE", "1"))
PHRASE = "Добрый день! The bus to the station leaves from platform 2."
TYPED = "Thank you, I am on my way"
# What the recognition application reports as its own settings.
APPLICATION = {
    "pushToRecognize": "1", "usingMicrophoneArray": "1", "fontsScale": "1.25",
    "bluetoothConnected": "0", "useDemoMode": "0", "saveSound": "0",
    "enableOnlineChat": "0", "enableOnlineChatComments": "0",
}


class Show:
    """Lines for the user, one voice each: the node, the Halvex, the application."""

    def __init__(self):
        self._lock = threading.Lock()
        colour = sys.stdout.isatty() and os.environ.get("TERM") != "dumb"
        self._styles = {
            "step": "\033[1m" if colour else "",
            "node": "\033[2m" if colour else "",
            "halvex": "\033[36m" if colour else "",
            "app": "\033[33m" if colour else "",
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


def follow(path, show, stop):
    """Shows the node's log lines as the node writes them, up to the last one
    written when `stop` is set."""
    with open(path, encoding="utf-8", errors="replace") as log:
        pending = ""
        while True:
            last = stop.is_set()
            pending += log.read()
            *lines, pending = pending.split("\n")
            for line in lines:
                show.node(line)
            if last:
                return
            stop.wait(0.05)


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
    def __init__(self, args, show):
        self.args = args
        self.show = show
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

        show.step("The user types a text on the Halvex; it goes back to the application")
        self.send_typed(TYPED)
        reply = self.report_settings()
        show.app(f"  the user wrote: {reply['userTexts']}")

        show.step("Every 3 s the node refreshes its telemetry; the sandbox has no battery "
                  "sensor, so the level is unknown")
        if self.telemetry["power_level"] == 255:
            show.note("(the refresh came already, above: power_level 0 -> 255)")
        self.wait(lambda: self.telemetry["power_level"] == 255, "the battery refresh")

        show.step("The Halvex disconnects")
        self.central.close()
        self.wait_for_advertisement()
        show.halvex("disconnected; the node advertises again")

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
            try:
                os.kill(self.args.pid, 0)
            except ProcessLookupError:
                raise hs.HalvexError("sightrelay ended") from None
            if time.monotonic() >= deadline:
                raise hs.Timeout(f"sightrelay did not advertise within {WAIT:.0f} s")
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("radio", "address", "log", "root"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    args = parser.parse_args()

    show = Show()
    show.step("sightrelay starts in a sandbox root, on the simulated radio")
    show.note(f"root {args.root}")
    show.note(f"radio {args.radio}")
    show.note(f"HTTP API on 127.0.0.1:{args.port}")
    stop = threading.Event()
    log = threading.Thread(target=follow, args=(args.log, show, stop), daemon=True)
    log.start()
    session = Session(args, show)
    failure = None
    try:
        session.run()
    except (hs.HalvexError, OSError, ValueError) as error:
        failure = str(error)
    except KeyboardInterrupt:
        return 130
    finally:
        if session.central:
            session.central.close()
        stop.set()
        log.join()
    if failure:
        show.step(f"The demo failed: {failure}")
        return 1
    show.step("Done: the demo stops sightrelay and removes its sandbox")
    return 0


if __name__ == "__main__":
    sys.exit(main())
