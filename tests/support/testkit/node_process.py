"""What the node programs share as processes on the simulated radio: their
output read as it comes, the Halvex centrals the tests connect to them, their
telemetry, and the start and stop of a process. Their settings file is
tests/support/settings_file.py's."""

import os
import pathlib
import subprocess
import tempfile
import threading
import time

import pytest

import halvex_sim
from testkit.node_peers import stop_process
from testkit.programs import program

# Generous: every wait ends as soon as what it waits for is there.
WAIT = 30.0
ADDRESS = "02:00:00:00:00:01"


class Output:
    """The lines a process prints, read as they come."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for raw in stream:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _matching(self, text):
        return [line for line in self.lines if text in line]

    def wait_for(self, text, count=1, timeout=WAIT):
        """Waits until `count` lines contain `text` and returns them."""
        with self._changed:
            self._changed.wait_for(
                lambda: len(self._matching(text)) >= count or self._ended, timeout)
            found = self._matching(text)
        if len(found) < count:
            raise AssertionError(f"{count} line(s) with {text!r} expected; the node said:\n"
                                 + self.text())
        return found

    def text(self):
        with self._changed:
            return "\n".join(self.lines)

    def close(self):
        """Once the process has ended: the last lines are read, and the pipe closed."""
        self._reader.join(WAIT)
        self._stream.close()


def newest_telemetry(central):
    """The newest telemetry record, or None before the first; a write's
    notifications have all come when the write returns."""
    records = [n.value for n in central.notifications if n.characteristic == halvex_sim.TELEMETRY]
    return halvex_sim.decode_telemetry(records[-1], central.role) if records else None


def wait_for_telemetry(central, **fields):
    """Waits until the newest telemetry record has these field values."""
    def shown():
        record = newest_telemetry(central)
        return record is not None and all(record[name] == v for name, v in fields.items())
    try:
        central.wait_for(shown)
    except halvex_sim.Timeout:
        raise AssertionError(f"the telemetry never showed {fields}; the newest record: "
                             f"{newest_telemetry(central)}") from None
    return newest_telemetry(central)


def figures(process):
    """What a node's process holds: resident memory in KiB, threads, open
    descriptors."""
    status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines())
    return {"resident_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "descriptors": len(os.listdir(f"/proc/{process.pid}/fd"))}


def address_sanitized(program):
    """Whether the program was built with AddressSanitizer."""
    with open(program, "rb") as binary:
        return b"__asan_init" in binary.read()


def assert_bounded(process, before, descriptors=8):
    """The process holds about what it held `before`: 64 MiB more memory,
    two threads and a few descriptors at most. Prints both figures.
    AddressSanitizer keeps freed memory in its quarantine (up to 256 MiB), so
    there resident memory grows by design and is not bounded."""
    after = figures(process)
    print(f"figures before {before}, after {after}")
    if not address_sanitized(f"/proc/{process.pid}/exe"):
        assert after["resident_kib"] < before["resident_kib"] + 64 * 1024, (before, after)
    assert after["threads"] <= before["threads"] + 2, (before, after)
    assert after["descriptors"] <= before["descriptors"] + descriptors, (before, after)
    return after


class NodeProcess:
    """One process of the node program `name` in a sandbox root, on its own
    radio directory; `options` are node_environment's."""

    def __init__(self, name, sandbox, radio, options):
        self.sandbox = sandbox
        self.radio = radio
        self.centrals = []
        self.process = subprocess.Popen(
            program(name), env=sandbox.environment(**{"radio": radio, **options}),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(self.process.stdout)

    def advertisement(self):
        return next((a for a in halvex_sim.scan(str(self.radio)) if a.address == ADDRESS), None)

    def wait_until_advertising(self):
        """The node's advertisement, once it advertises; nothing the node
        prints tells when that is, so the file is looked for."""
        deadline = time.monotonic() + WAIT
        while True:
            found = self.advertisement()
            if found:
                return found
            if self.process.poll() is not None or time.monotonic() >= deadline:
                raise AssertionError("the node does not advertise; it said:\n" +
                                     self.output.text())
            time.sleep(0.02)

    def connect(self, subscribe=True, **options):
        """A Halvex connected to the node; with `subscribe`, it has subscribed
        to telemetry and so is the node's Halvex."""
        self.wait_until_advertising()
        central = halvex_sim.HalvexCentral(ADDRESS, str(self.radio), timeout=WAIT, **options)
        self.centrals.append(central)
        central.connect()
        if subscribe:
            central.subscribe_telemetry()
        return central

    def wait(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the node did not end; it said:\n" + self.output.text()) from None

    def stop(self):
        for central in self.centrals:
            central.close()
        stop_process(self.process)
        self.output.close()


@pytest.fixture
def radio():
    # Unix socket paths are short; pytest's own temporary paths can be too long.
    with tempfile.TemporaryDirectory(prefix="node-radio-") as directory:
        yield pathlib.Path(directory) / "radio"
