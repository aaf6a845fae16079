"""sightrelay lives on through the signals a node must set aside."""

import os
import pathlib
import signal


pytest_plugins = ["testkit.sightrelay_process"]


def ignored_signals(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    mask = next(line for line in status.splitlines() if line.startswith("SigIgn:"))
    return int(mask.split()[1], 16)


def test_broken_pipe_does_not_end_the_node(start_relay):
    # A write to a brltty or HTTP client that just went away raises SIGPIPE.
    relay = start_relay()
    assert ignored_signals(relay.process.pid) & (1 << (signal.SIGPIPE - 1))
    os.kill(relay.process.pid, signal.SIGPIPE)
    # It still answers, after the signal reached it.
    status, _ = relay.http("/settings")
    assert status in (200, 400)
    assert relay.process.poll() is None
