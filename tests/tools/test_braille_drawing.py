"""The braille display drawn for a sighted person: the cells that brltty's
Virtual driver reports, as Unicode braille patterns beside the text."""

import json
import os
import subprocess
import sys

import pytest

import virtual_braille_display
from testkit.node_process import Output
from virtual_braille_display import VirtualDisplay, braille_pattern, draw_cells

PLAYER = virtual_braille_display.__file__
WAIT = 30


@pytest.mark.parametrize("dots, pattern", [
    ("", "\u2800"),          # blank
    ("1", "\u2801"),         # a
    ("12", "\u2803"),        # b
    ("36", "\u2824"),        # "-", the end marker of a typed line
    ("1278", "\u28c3"),      # b under a cursor: dots 7 and 8 added
    ("2456", "\u283a"),      # w, dots out of the first column only
    ("87654321", "\u28ff"),  # every dot, in any order
    ("7", "\u2840"),
    ("8", "\u2880"),
], ids=["blank", "dot-1", "two-dots", "end-marker", "cursor", "second-column", "all",
        "dot-7", "dot-8"])
def test_a_cell_is_the_pattern_of_its_dots(dots, pattern):
    assert braille_pattern(dots) == pattern


@pytest.mark.parametrize("dots", ["9", "0", "1x", "1 2"])
def test_what_is_not_a_dot_is_refused(dots):
    with pytest.raises(ValueError):
        braille_pattern(dots)


@pytest.mark.parametrize("cells, text, drawn", [
    # "ab-" typed, the end marker after the line, on a display of 6 cells
    (["18", "128", "36", "", "", ""], "ab-", "|\u2881\u2883\u2824\u2800\u2800\u2800| ab-"),
    (["", "", ""], "", "|\u2800\u2800\u2800|"),
    (["1234", "15"], "\u043f\u0435", "|\u280f\u2811| \u043f\u0435"),
], ids=["end-marker", "blank-display", "text-beside"])
def test_the_display_is_drawn_cell_by_cell_beside_its_text(cells, text, drawn):
    assert draw_cells(cells, text) == drawn


# brltty's own message when no client writes: "no screen", its cursor on
# the first cell (dots 7 and 8 there), Latin letters with dot 8 in the
# Russian table, on a display of 12 cells.
NO_SCREEN = ("|"
             "\u28dd"  # n and the cursor: 1 3 4 5 7 8
             "\u2895"  # o: 1 3 5 8
             "\u2800"
             "\u288e"  # s: 2 3 4 8
             "\u2889"  # c: 1 4 8
             "\u2897"  # r: 1 2 3 5 8
             "\u2891"  # e: 1 5 8
             "\u2891"
             "\u289d"  # n: 1 3 4 5 8
             "\u2800\u2800\u2800"
             "| no screen")


def test_what_brltty_shows_is_drawn_as_the_user_feels_it(brltty):
    display = VirtualDisplay(brltty.socket_path, cells=12)
    try:
        assert display.wait_for(lambda events: display.drawing() == NO_SCREEN), \
            display.drawing()
    finally:
        brltty.kill()
        display.close()


def test_the_player_shows_the_drawing_and_reports_the_patterns(tmp_path):
    player = subprocess.Popen(
        [sys.executable, PLAYER, "--directory", str(tmp_path), "--cells", "12", "--show"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, LC_ALL="C.UTF-8"))
    events, shown = Output(player.stdout), Output(player.stderr)
    try:
        shown.wait_for(NO_SCREEN)
        reported = events.wait_for(json.dumps({"patterns": NO_SCREEN[1:13]},
                                              ensure_ascii=False)[1:-1])
        assert json.loads(reported[0])["cells"][:3] == ["134578", "1358", ""]
    finally:
        player.stdin.close()
        player.wait(timeout=WAIT)
        events.close()
        shown.close()
