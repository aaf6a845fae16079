"""Plays the braille display of a brltty that runs its Virtual driver.

`Brltty` starts the real daemon with the Virtual driver listening on a socket
of the test's own and BrlAPI on a host number of its own. `VirtualDisplay` is
the display: it connects to that socket, sends `cells`, collects the `Visual`
and `Braille` lines it is sent and sends key commands; when brltty goes, it
connects to the next one on the same socket and sends `cells` again.
`drawn` turns its events into drawings of the cells (`draw_cells`) as they
change; `typing_commands` gives the key commands that type a line and send it,
and `press` sends one and waits until the client has shown it.

Run as a program it does both for a test written in another language:
commands on standard input, one JSON object per event on standard output.

    virtual_braille_display.py --directory DIR [--cells 40] [--driver vr|no]
                               [--no-brltty] [--socket PATH] [--show]

  stdin:  send COMMAND        a Virtual command, e.g. "send LNUP", "send ROUTE 3"
          kill-brltty         SIGKILL, as if the daemon crashed
          start-brltty        a new brltty on the same socket and host number
          quit                (or end of input) stop brltty, then the display
  stdout: {"event": "brltty", "host": N, "socket": PATH}
          {"event": "connected"} / {"event": "disconnected"}
          {"event": "visual", "text": TEXT, "time": SECONDS}
          {"event": "braille", "cells": [DOTS, ...], "time": SECONDS,
           "patterns": the cells as Unicode braille patterns}
          {"event": "error", "message": TEXT}
  "time" is CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
  --show: each time the cells change, standard error gets them drawn as the
          user feels them beside the text (`draw_cells`), for a person watching.

The Virtual driver's `Braille` lines carry the dots of every cell and nothing
else: a cursor that a client asks for is dots 7 and 8 added to its cell, and
the node's blinking end marker of a typed line is a "-" (dots 3 and 6 with the
Russian text table) in the cell after the line. Drawn cell by cell, both
appear where the user feels them.
"""

import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

BRLTTY = "/usr/bin/brltty" if os.path.exists("/usr/bin/brltty") else "/usr/sbin/brltty"
TEXT_TABLE = "/etc/brltty/Text/ru.ttb"
# Where brltty keeps the socket of BrlAPI host N and, beside it, ".N" with its pid.
BRLAPI_DIRECTORY = "/var/lib/BrlAPI"
# Far above the numbers people use, so that test runs of several engineers on
# one machine rarely meet; each one also checks that its number is free.
HOST_NUMBERS = range(30000, 60000)
WAIT = 30.0
# brltty drops keys that come faster than this from the Virtual display.
KEY_SPACING = 0.05


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _host_owner(number):
    """The pid of the brltty that holds BrlAPI host `number`, or None."""
    try:
        with open(os.path.join(BRLAPI_DIRECTORY, f".{number}")) as lock:
            return int(lock.read().strip() or "0") or None
    except (FileNotFoundError, ValueError):
        return None


def clear_stale_host(number):
    """Removes what a killed brltty left for host `number`: a stale ".N" file
    stops the next daemon from listening on N. A live owner is left alone."""
    owner = _host_owner(number)
    if owner is not None and _pid_alive(owner):
        return False
    for name in (f".{number}", str(number)):
        try:
            os.unlink(os.path.join(BRLAPI_DIRECTORY, name))
        except FileNotFoundError:
            pass
    return True


def free_host_number():
    """A BrlAPI host number that no brltty on this machine uses."""
    chooser = random.SystemRandom()
    for _ in range(1000):
        number = chooser.choice(HOST_NUMBERS)
        paths = [os.path.join(BRLAPI_DIRECTORY, name) for name in (f".{number}", str(number))]
        if not any(os.path.lexists(path) for path in paths):
            return number
    raise RuntimeError("no free BrlAPI host number")


class Brltty:
    """The brltty daemon with the Virtual driver (or `-b no`) on a private
    socket and BrlAPI host number."""

    def __init__(self, directory, host=None, driver="vr"):
        self.directory = directory
        self.socket_path = os.path.join(directory, "vr.sock")
        self.host = host if host is not None else free_host_number()
        self.driver = driver
        self.process = None

    def arguments(self):
        # -q: no start-up banner, which delays writes and swallows keys;
        # alert-tunes=no: on exit it would wait for its queued beeps.
        arguments = [BRLTTY, "-n", "-e", "-q", "-b", self.driver]
        if self.driver == "vr":
            arguments += ["-d", f"server:{self.socket_path}"]
        return arguments + ["-x", "no", "-s", "no", "-t", TEXT_TABLE,
                            "-A", f"auth=none,host=:{self.host}", "-o", "alert-tunes=no"]

    def start(self):
        if not clear_stale_host(self.host):
            raise RuntimeError(f"BrlAPI host {self.host} is in use")
        # The Virtual driver creates its socket and refuses one left behind.
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        output = open(os.path.join(self.directory, "brltty.log"), "ab")
        self.process = subprocess.Popen(self.arguments(), stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT)
        output.close()

    def kill(self):
        """Ends brltty at once, as a crash would, and clears what it left."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process = None
        clear_stale_host(self.host)

    def stop(self):
        """Ends brltty; it ignores SIGTERM while its driver waits for a display."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.kill()


def decode_string(quoted):
    """The text of a Virtual protocol string: between double quotes, with
    \\\\, \\" and \\Xhh escapes."""
    body = quoted.strip()
    if len(body) < 2 or body[0] != '"' or body[-1] != '"':
        raise ValueError(f"not a string: {quoted!r}")
    body = body[1:-1]
    text = []
    index = 0
    while index < len(body):
        character = body[index]
        if character == "\\" and index + 1 < len(body):
            following = body[index + 1]
            if following in "Xx":
                text.append(chr(int(body[index + 2:index + 4], 16)))
                index += 4
                continue
            text.append(following)
            index += 2
            continue
        text.append(character)
        index += 1
    return "".join(text)


def string_unclosed(line):
    """Whether a line that brltty sent opens a string it has not closed yet."""
    keyword, _, rest = line.decode("utf-8", "replace").rstrip("\r").partition(" ")
    if keyword.lower() not in ("visual", "braille"):
        return False
    body = rest.strip()
    if not body.startswith('"'):
        return False
    if len(body) < 2 or not body.endswith('"'):
        return True
    escapes = len(body[1:-1]) - len(body[1:-1].rstrip("\\"))
    return escapes % 2 == 1


def parse_line(line):
    """An event of a line that brltty sent, or None for lines that are not
    about the cells (status and attribute lines)."""
    keyword, _, rest = line.partition(" ")
    keyword = keyword.lower()
    if keyword == "visual":
        # The display is padded with blanks to its width.
        return {"event": "visual", "text": decode_string(rest).rstrip(" ")}
    if keyword == "braille":
        return {"event": "braille", "cells": [cell.strip() for cell in
                                              decode_string(rest).split("|")]}
    return None


# Unicode's braille patterns: dot n of a cell sets bit n-1 above U+2800.
BRAILLE_PATTERNS = 0x2800


def braille_pattern(dots):
    """The Unicode braille pattern of a cell given as its dot numbers, as the
    Virtual driver writes them ("1278"; "" for a blank cell)."""
    bits = 0
    for dot in dots:
        if dot not in "12345678":
            raise ValueError(f"not a braille dot: {dot!r} in {dots!r}")
        bits |= 1 << (int(dot) - 1)
    return chr(BRAILLE_PATTERNS + bits)


def braille_patterns(cells):
    return "".join(braille_pattern(dots) for dots in cells)


def draw_cells(cells, text=""):
    """The display as a sighted person can follow it: every cell as its
    braille pattern (blank cells too, so that the edges and a marker's place
    show) between bars, and beside it the text that brltty says it shows."""
    return f"|{braille_patterns(cells)}| {text}".rstrip(" ")


def drawn(on_drawing):
    """An `on_event` for `VirtualDisplay` that hands `on_drawing` each change
    of the cells drawn beside the text they show (`draw_cells`). The driver
    sends the text before the cells that show it, and the cells alone when
    only they changed (a cursor that moved)."""
    shown_text = [""]

    def on_event(event):
        if event["event"] == "visual":
            shown_text[0] = event["text"]
        elif event["event"] == "braille":
            on_drawing(draw_cells(event["cells"], shown_text[0]))

    return on_event


def typing_commands(line):
    """The Virtual commands that type `line` on the display's keys and send
    it with Enter. Each character is its Latin-1 key symbol (PASSCHAR); the
    driver has no key for the characters beyond Latin-1."""
    commands = []
    for character in line:
        if not 0 < ord(character) <= 0xFF:
            raise ValueError(f"no key of the display types {character!r}")
        commands.append(f"PASSCHAR {ord(character)}")
    return commands + ["KEY_ENTER"]


class VirtualDisplay:
    """The display on the Virtual driver's socket. `events` holds what it saw,
    oldest first; `on_event` (optional) hears each one as it comes."""

    def __init__(self, socket_path, cells=40, on_event=None):
        self.socket_path = socket_path
        self.cells = cells
        self.on_event = on_event
        self.events = []
        self._changed = threading.Condition()
        self._connection = None
        self._last_send = 0.0
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _record(self, event):
        event.setdefault("time", time.monotonic())
        with self._changed:
            self.events.append(event)
            self._changed.notify_all()
        if self.on_event:
            self.on_event(event)

    def _run(self):
        while not self._closed:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                connection.connect(self.socket_path)
            except (FileNotFoundError, ConnectionRefusedError):
                connection.close()
                time.sleep(0.02)
                continue
            connection.sendall(b"cells %d\n" % self.cells)
            with self._changed:
                self._connection = connection
            self._record({"event": "connected"})
            pending = b""
            while True:
                try:
                    data = connection.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    line, rest = pending.split(b"\n", 1)
                    # brltty writes a line feed of the text as it is: a string
                    # not yet closed goes on on the next line.
                    while string_unclosed(line) and b"\n" in rest:
                        more, rest = rest.split(b"\n", 1)
                        line += b"\n" + more
                    if string_unclosed(line):
                        break
                    pending = rest
                    event = parse_line(line.decode("utf-8", "replace").rstrip("\r"))
                    if event:
                        self._record(event)
            with self._changed:
                self._connection = None
            connection.close()
            if not self._closed:
                self._record({"event": "disconnected"})

    def send(self, command):
        """Sends one Virtual command line; False when no brltty is connected.
        Even spaced, brltty can still drop a key that comes while it is busy:
        a test that must not lose one waits until it was read before the next."""
        with self._changed:
            connection = self._connection
        if connection is None:
            return False
        wait = self._last_send + KEY_SPACING - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self._last_send = time.monotonic()
        try:
            connection.sendall(command.encode() + b"\n")
        except OSError:
            return False
        return True

    def press(self, command, shown=lambda event: event["event"] == "braille", timeout=WAIT):
        """Sends a key command and waits for an event that `shown` accepts
        (by default any change of the cells), which is how a client that
        echoes keys (the node's line editor) shows that the key was read;
        returns whether one came."""
        with self._changed:
            before = len(self.events)
        if not self.send(command):
            return False
        return self.wait_for(lambda events: any(shown(event) for event in events[before:]),
                             timeout)

    def wait_for(self, predicate, timeout=WAIT):
        """Waits until predicate(events) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self.events):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._changed.wait(remaining)
            return True

    def drawing(self):
        """The last cells drawn beside the last text (`draw_cells`); None
        before the first cells came."""
        with self._changed:
            cells = next((event["cells"] for event in reversed(self.events)
                          if event["event"] == "braille"), None)
            text = next((event["text"] for event in reversed(self.events)
                         if event["event"] == "visual"), "")
        return None if cells is None else draw_cells(cells, text)

    def visual_texts(self):
        with self._changed:
            return [event["text"] for event in self.events if event["event"] == "visual"]

    def close(self):
        self._closed = True
        with self._changed:
            connection = self._connection
        if connection is not None:
            connection.shutdown(socket.SHUT_RDWR)
        self._thread.join(timeout=WAIT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--directory", required=True)
    parser.add_argument("--cells", type=int, default=40)
    parser.add_argument("--driver", default="vr")
    parser.add_argument("--no-brltty", action="store_true",
                        help="attach to a brltty that someone else starts")
    parser.add_argument("--socket", help="the Virtual socket (default DIRECTORY/vr.sock)")
    parser.add_argument("--show", action="store_true",
                        help="draw the cells beside the text on standard error")
    options = parser.parse_args()

    output_lock = threading.Lock()

    def show(drawing):
        sys.stderr.write(drawing + "\n")
        sys.stderr.flush()

    show_drawing = drawn(show) if options.show else None

    def emit(event):
        with output_lock:
            if show_drawing:
                show_drawing(event)
            if event["event"] == "braille":
                event = dict(event, patterns=braille_patterns(event["cells"]))
            sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
            sys.stdout.flush()

    brltty = None
    socket_path = options.socket or os.path.join(options.directory, "vr.sock")
    if not options.no_brltty:
        brltty = Brltty(options.directory, driver=options.driver)
        brltty.start()
        socket_path = brltty.socket_path
        emit({"event": "brltty", "host": brltty.host, "socket": socket_path})
    display = VirtualDisplay(socket_path, options.cells, emit) if options.driver == "vr" else None

    # The test may end without a word; brltty must not outlive it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "send":
                if display is None or not display.send(argument):
                    emit({"event": "error", "message": f"not connected: {argument}"})
            elif command == "kill-brltty" and brltty:
                brltty.kill()
            elif command == "start-brltty" and brltty:
                brltty.start()
                emit({"event": "brltty", "host": brltty.host, "socket": socket_path})
            elif command == "quit":
                break
            elif command:
                emit({"event": "error", "message": f"unknown command: {command}"})
    finally:
        # brltty first: a display that leaves first makes BrlAPI clients hang.
        if brltty:
            brltty.stop()
        if display:
            display.close()


if __name__ == "__main__":
    main()
