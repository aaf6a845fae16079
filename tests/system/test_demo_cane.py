"""`scripts/demo cane` from end to end, on the built programs: each step's
result is on its output, and it leaves nothing running."""

import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

import pytest

from testkit.programs import program

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo_cane.py"


def processes_in(directory):
    """The processes whose command line or environment names `directory`:
    every program the demo starts is told its sandbox, radio or socket there."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if not entry.name.isdigit():
                continue
            command = (entry / "cmdline").read_bytes()
            if str(directory).encode() in command + (entry / "environ").read_bytes():
                found.append(command.replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return found


@pytest.fixture
def work():
    # Unix socket paths are short; pytest's own temporary paths can be too long.
    with tempfile.TemporaryDirectory(prefix="demo-cane-") as directory:
        yield pathlib.Path(directory)


def test_the_cane_demo_runs_every_step(work):
    result = subprocess.run(
        [sys.executable, str(DEMO), "--work", str(work),
         *[argument for name in ("staffhost", "sightrelay", "direct-alarm")
           for argument in (f"--{name}", shlex.join(program(name)))]],
        env={**os.environ, "DEMO_PAUSE": "0"}, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in ("NewRecognitionModuleAddress.txt holds 02:00:00:00:00:02",
                 "sightrelay | Smart cane mac address received: 02:00:00:00:00:01",
                 "staffhost  | Pairing finished for address: 00:07:80:4A:11:22 status: "
                 "AuthorizedPaired",
                 "brailleDisplayName=Focus 40 BT 5678, brailleDisplayMacAddress=32217108770",
                 'BlueZ      | PairDevice "hci0" "00:07:80:4A:11:22" 7936',
                 "brltty     | started as /sbin/brltty -n -e -d bluetooth:00:07:80:4a:11:22 -b fs",
                 "staffhost  | Current text: Остановка «Library», bus 12 in 3 min",
                 "display    | |⡕⠎⠞⠁⠝⠕⠺⠅⠁⠀⣰⣇⢊⢃⢗⢁⢗⢽⣘⠠⠀⢃⢥⢎⠀⠂⠆⠀⢊⢝⠀⠒⠀⢍⢊⢝⠀⠀⠀⠀| "
                 "Остановка «Library», bus 12 in 3 min",
                 "recorded the tone sample for sample",
                 "SetAudioVolume.txt holds 35; the assistant ran: set_sink_vol_utils.py 35",
                 "unit       | Direct alarm to the RecognitionModule 02:00:00:00:00:02: confirmed",
                 "sightrelay | Alarm requested",
                 "== Done"):
        assert line in result.stdout, result.stdout
    assert "The demo failed" not in result.stdout
    assert processes_in(work) == []
