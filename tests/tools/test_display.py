"""halvex-sim display: the braille display as the user feels it, played on
the Virtual driver of a real brltty, whose BrlAPI client here echoes the
keys it reads as the node's line editor does."""

import signal
import subprocess
import sys
import threading

import pytest
import brlapi

from conftest import HALVEX_SIM, Lines
from virtual_braille_display import braille_patterns

WAIT = 30.0
CELLS = 12
# brltty's own message while no client writes, cursor and all.
NO_SCREEN = "|\u28dd\u2895\u2800\u288e\u2889\u2897\u2891\u2891\u289d\u2800\u2800\u2800| no screen"


class EchoClient:
    """A BrlAPI client in tty mode: shows the line typed so far with the
    cursor after it, and on Enter "sent: " and the line."""

    def __init__(self, host):
        self.lines = []
        self.connection = brlapi.Connection(f":{host}".encode())
        self.connection.enterTtyModeWithPath([])
        self.connection.writeText("ready", 6)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        typed = ""
        while True:
            try:
                key = self.connection.expandKeyCode(self.connection.readKey(True))
            except brlapi.ConnectionError:
                return
            if key["type"] != brlapi.KEY_TYPE_SYM:
                continue
            if key["command"] == 0:
                typed += chr(key["argument"])
                self.connection.writeText(typed, len(typed) + 1)
            elif key["argument"] == 0x0D:
                self.lines.append(typed)
                self.connection.writeText(f"sent: {typed}", 0)
                typed = ""

    def close(self):
        self.connection.closeConnection()


def display(brltty, *options):
    process = subprocess.Popen(
        [sys.executable, HALVEX_SIM, "--timeout", str(WAIT), "display", brltty.socket_path,
         "--cells", str(CELLS), *options],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return process, Lines(process.stdout)


def test_the_cells_are_drawn_beside_their_text_each_time_they_change(brltty):
    process, shown = display(brltty, "--input")
    client = None
    try:
        # The client comes after the display, which tells brltty its size.
        shown.expect(NO_SCREEN, WAIT)
        client = EchoClient(brltty.host)
        # "ready" in the Russian table's Latin letters (dot 8 added), the cursor after it.
        shown.expect("|" + braille_patterns(["12358", "158", "18", "1458", "134568", "78"])
                     + "\u2800" * (CELLS - 6) + "| ready", WAIT)
        process.stdin.write(b"hi\n")
        process.stdin.flush()
        shown.expect("|" + braille_patterns(["1258", "78"]) + "\u2800" * (CELLS - 2) + "| h",
                     WAIT)
        shown.expect("|" + braille_patterns(["1258", "248", "78"]) + "\u2800" * (CELLS - 3)
                     + "| hi", WAIT)
        shown.expect("|" + braille_patterns(["2348", "158", "13458", "23458", "46", "", "1258",
                                             "248"]) + "\u2800" * (CELLS - 8) + "| sent: hi",
                     WAIT)
        assert client.lines == ["hi"]
    finally:
        if client:
            client.close()
        process.stdin.close()
        assert process.wait(timeout=WAIT) == 0, process.stderr.read().decode()


@pytest.mark.parametrize("line", ["жук", "\u20ac5"], ids=["cyrillic", "euro-sign"])
def test_a_character_without_a_key_is_refused(brltty, line):
    process, shown = display(brltty, "--input")
    shown.expect(NO_SCREEN, WAIT)
    _, errors = process.communicate((line + "\n").encode(), timeout=WAIT)
    assert process.returncode == 1
    assert f"no key of the display types {line[0]!r}" in errors.decode()


@pytest.mark.parametrize("options, stop, status", [
    (["--seconds", "2"], None, 0),
    ([], signal.SIGINT, 130),
], ids=["seconds", "ctrl-c"])
def test_without_input_it_draws_until_it_is_told_to_stop(brltty, options, stop, status):
    process, shown = display(brltty, *options)
    shown.expect(NO_SCREEN, WAIT)
    if stop:
        process.send_signal(stop)
    assert process.wait(timeout=WAIT) == status
