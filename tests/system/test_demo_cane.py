"""`scripts/demo cane` from end to end, on the built programs: each step's
result is on its output, and it leaves nothing running."""

import os
import pathlib
import shlex
import subprocess
import sys

from conftest import program

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo_cane.py"


def processes_in(directory):
    """The processes whose environment names `directory`: every program the
    demo starts is told its sandbox or radio there."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(directory).encode() in (entry / "environ").read_bytes():
                found.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode())
        except OSError:
            pass
    return found


def test_the_cane_demo_runs_every_step(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run(
        [sys.executable, str(DEMO), "--work", str(work),
         *[argument for name in ("staffhost", "sightrelay", "direct-alarm")
           for argument in (f"--{name}", shlex.join(program(name)))]],
        env={**os.environ, "DEMO_PAUSE": "0"}, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in ("NewRecognitionModuleAddress.txt holds 02:00:00:00:00:02",
                 "sightrelay | Smart cane mac address received: 02:00:00:00:00:01",
                 "staffhost  | Current text: Остановка «Library», bus 12 in 3 min",
                 "SetAudioVolume.txt holds 35; the assistant ran: set_sink_vol_utils.py 35",
                 "unit       | Direct alarm to the RecognitionModule 02:00:00:00:00:02: confirmed",
                 "sightrelay | Alarm requested",
                 "== Done"):
        assert line in result.stdout, result.stdout
    assert "The demo failed" not in result.stdout
    assert processes_in(work) == []
