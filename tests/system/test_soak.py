"""A short soak of sightrelay under chaos (bench/soak.py), on a fixed seed:
the node among its real peers, a random Halvex and recognition application,
and faults of the peers, with every invariant of the soak checked."""

import os
import pathlib
import subprocess
import sys

SOAK = pathlib.Path(__file__).resolve().parents[2] / "bench" / "soak.py"
# Its faults reach brltty, NetworkManager and the system bus.
SEED = 104
SECONDS = 20


def test_soak_keeps_every_invariant():
    program = os.environ.get("SIGHTRELAY_PROGRAM")
    assert program, "sightrelay is not built: run the system tests through ctest"
    result = subprocess.run(
        [sys.executable, str(SOAK), "--program", program, "--seconds", str(SECONDS),
         "--seed", str(SEED)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SECONDS + 300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "soak: passed" in result.stdout
