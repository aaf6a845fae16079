"""scripts/demo end to end with the built sightrelay (the build step stands
in: cmake does nothing, the build directory holds the program): what it
shows of the display, the Halvex, the application and the speaker, and that
nothing it started outlives it, whether it ends by itself or on Ctrl-C."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading

import pytest

from testkit.programs import program

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo"
WAIT = 240
# A drawn display of 40 cells, the text beside it.
DRAWING = re.compile(r"^   display    \| \|([\u2800-\u28ff]{40})\| ?(.*)$")


@pytest.fixture
def temporary():
    """Where the sandbox lands, so that the test can see that it is gone; a
    short path, for the peers' sockets."""
    path = tempfile.mkdtemp(prefix="tessary-demo-test-")
    yield path
    shutil.rmtree(path)


def environment(tmp_path, temporary, sightrelay):
    """The demo's environment with `sightrelay` as the built program and a
    build step that does nothing."""
    build = tmp_path / "build"
    (build / "sightrelay").mkdir(parents=True)
    (build / "sightrelay" / "sightrelay").symlink_to(sightrelay)
    standins = tmp_path / "standins"
    standins.mkdir()
    (standins / "cmake").write_text("#!/bin/sh\nexit 0\n")
    (standins / "cmake").chmod(0o755)
    return dict(os.environ, PATH=f"{standins}:{os.environ['PATH']}", TESSARY_BUILD_DIR=str(build),
                TMPDIR=temporary, DEMO_PAUSE="0", LC_ALL="C.UTF-8")


@pytest.fixture
def demo_environment(tmp_path, temporary):
    command = program("sightrelay")
    if len(command) > 1:
        pytest.skip("the demo runs sightrelay on this machine's processor")
    return environment(tmp_path, temporary, command[0])


def leftovers(environment):
    """The sandbox directories left behind and the processes that still use one."""
    temporary = environment["TMPDIR"]
    left = sorted(os.listdir(temporary))
    running = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            arguments = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except (OSError, ValueError):
            continue
        if temporary in arguments and entry.name != str(os.getpid()):
            running.append(arguments)
    return left, running


def drawings(output):
    return [(match.group(1), match.group(2)) for match in map(DRAWING.match, output.splitlines())
            if match]


def test_the_demo_shows_the_display_the_halvex_and_the_speaker(demo_environment):
    result = subprocess.run([str(DEMO)], env=demo_environment, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=WAIT)
    output = result.stdout
    assert result.returncode == 0, output + result.stderr
    assert "== Done" in output

    # The list with the flags, before and after the pairing.
    assert re.search(r"00:07:80:4A:11:22  Focus 40 BT 1234  braille-display  discovered$",
                     output, re.M)
    assert re.search(r"00:1A:7D:DA:71:13  Kitchen speaker  speaker  discovered$", output, re.M)
    assert re.search(r"00:07:80:4A:11:22  Focus 40 BT 1234  braille-display  paired  active  "
                     r"discovered$", output, re.M)
    assert "Pairing finished for address: 00:07:80:4A:11:22 status: AuthorizedPaired" in output
    assert "started as /sbin/brltty -n -e -d bluetooth:00:07:80:4a:11:22 -b fs" in output

    shown = drawings(output)
    texts = [text for _, text in shown]
    # The phrase window by window, the line typed with the end marker after
    # it, then the line as the newest phrase.
    assert "Добрый день! The bus to the station leav" in texts
    assert "es from platform 2." in texts
    typing = dict((text, cells) for cells, text in shown)
    typed = "Which platform, please"
    assert typing[typed + "-"][len(typed)] == "\u2824"
    assert typing[typed][len(typed)] == "\u2800"
    # What brltty's Russian table gives for "W" and "h": dots 2456(8) and 125(8).
    assert typing[typed][:2] == "\u28fa\u2893"
    assert f'"userTexts": ["{typed}"]' in output
    assert f"text complete: {typed}" in output

    assert "New bluetooth sink found: Kitchen speaker" in output
    assert re.search(r'stream "Bluetooth speaker" of sightrelay plays on '
                     r"bluez_sink\.00_1A_7D_DA_71_13\.a2dp_sink$", output, re.M)
    assert leftovers(demo_environment) == ([], [])


def test_ctrl_c_stops_everything_the_demo_started(demo_environment):
    # A group of its own, as in a terminal, where Ctrl-C reaches the whole group.
    demo = subprocess.Popen([str(DEMO)], env=demo_environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    lines = []
    started = threading.Event()

    def read():
        for line in demo.stdout:
            lines.append(line)
            # Every peer runs and brltty serves the display by then.
            if DRAWING.match(line.rstrip("\n")):
                started.set()
        started.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        assert started.wait(WAIT) and demo.poll() is None, "".join(lines)
        os.killpg(demo.pid, signal.SIGINT)
        assert demo.wait(timeout=WAIT) == 130, "".join(lines)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    reader.join(WAIT)
    assert leftovers(demo_environment) == ([], []), "".join(lines)


def test_a_node_that_ends_at_once_fails_the_demo_and_leaves_nothing(tmp_path, temporary):
    ending = tmp_path / "ending-sightrelay"
    ending.write_text("#!/bin/sh\necho 'no Bluetooth here' >&2\nexit 1\n")
    ending.chmod(0o755)
    demo_environment = environment(tmp_path, temporary, ending)
    result = subprocess.run([str(DEMO)], env=demo_environment, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "sightrelay | no Bluetooth here" in result.stdout
    assert "== The demo failed: sightrelay ended" in result.stdout
    assert leftovers(demo_environment) == ([], [])
