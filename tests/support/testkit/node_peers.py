"""The outside peers of one node process, each the real component on a
private socket of a directory of the caller's own: a system bus, BlueZ as
the kit's python-dbusmock template plays it, a PulseAudio server with the
device's sound cards, and brltty with its Virtual driver behind the node's
/sbin/brltty. Shared by the system tests, the demos and the benchmarks.

    SystemBus(directory)
        dbus-daemon of type system on unix:path=DIRECTORY/system_bus_socket,
        anyone may own and send anything.
        .start() / .stop(); .address (the DBUS_SYSTEM_BUS_ADDRESS value)
        .restart(): a new daemon on the same address, as after a crash

    BluezMock(bus, directory, adapter="hci0")
        `python3 -m dbusmock --system --template .../bluez_node_template.py
        -l DIRECTORY/bluez.log` with one adapter. A device's Pair asks the
        agent that the node registered for the PIN or the confirmation, as
        BlueZ does, and pairs only on the right answer.
        .start() / .stop()
        .add_device(address, name, pairing="pin", pin="0000") -> object path;
            pairing one of the template's PAIRINGS (see bluez_node_template)
        .has_device(address); .paired(address)
        .calls() -> ["RegisterAgent ...", "Pair", ...] the calls received, one
            line each as the mock logs them without time stamp, signals and
            failures left out
        .method_calls(path, method) -> [[argument, ...], ...]
        .call(path, interface, method, *arguments)

    PulseAudio(directory, sinks=DEVICE_SINKS, log_level=None, shared_memory=False)
        pulseaudio without the machine's configuration (log_level: its
        --log-level, e.g. "debug", for a log that tells underruns), on
        DIRECTORY/pa.sock, with null sinks in the node's format (16-bit
        little-endian, one channel, 16000 Hz) imitating the device's cards;
        shared_memory as on the device (a benchmark of the clients' CPU),
        safe only while nothing records a monitor.
        .start() / .stop(); .server (the PULSE_SERVER value); .environment()
        .restart(): killed and started anew on the same socket
        .add_sink(name, properties) / .remove_sink(name)
        .add_bluetooth_sink(address, description) -> sink name: a sink as
            BlueZ's audio module makes it for a speaker (bluez.path,
            device.string, device.description)
        .remove_bluetooth_sink(address)
        .sinks() -> [sink name, ...]; .sink_inputs() -> [SinkInput, ...];
        .plays(stream_name, sink_name)
        .record(sink_name) -> Recording of the sink's monitor (.samples(),
            .wait_for(samples), .stop())
        .log()

    BrailleHost(root, directory)
        ROOT/sbin/brltty: the recording wrapper of brltty_recorder.sh, which
        keeps the node's arguments (DIRECTORY/brltty.calls, one line each) and
        its pid (DIRECTORY/brltty.pid) and runs the real brltty with the
        Virtual driver on DIRECTORY/vr.sock and a BrlAPI host number of its
        own. A VirtualDisplay (virtual_braille_display.py) attaches to each
        brltty that starts there.
        .start() / .stop(); .host (the BrlAPI host number)
        .display: the VirtualDisplay (.send("KEY"), .wait_for(predicate),
            .visual_texts(), .drawing(), .events)
        .calls() -> [argument line, ...]; .running(); .pid()
        .kill_brltty(): SIGKILL to the running brltty, as if it crashed
        .fail(True/False): brltty exits at once while set

    SpeakerConnection(root, directory, pulse)
        ROOT/usr/local/bin/connect_audio_device.sh: keeps its arguments
        (.calls() -> ["SPEAKER ADAPTER", ...]) and connects the speaker as
        BlueZ's audio module would, with add_bluetooth_sink on `pulse`
        described by BlueZ's name of the device, printing the success text.
        .fail(True/False): it fails while set.
        .start() / .stop()

    NodePeers(root, directory, radio_directory)
        All of them for one node in the sandbox root ROOT, the simulated
        radio in RADIO_DIRECTORY; a context manager (or .start() / .stop()).
        Stop the node first: a node whose brltty is killed starts another.
        .bus, .bluez, .pulse, .braille, .speakers
        .node_options() -> node_environment's options for a node among them
        .restart_bus(): the system bus and BlueZ killed and started anew, the
            classic devices known to BlueZ again
        .classic(devices): writes RADIO_DIRECTORY/classic.json, the classic
            Bluetooth devices in range, [{"address": ..., "name": ...}, ...];
            every listed device that BlueZ does not know yet is added to it
            ("pin" for names of braille displays, "confirmation" otherwise;
            a device given with "pairing"/"pin" keys gets those)

Each start() raises RuntimeError, with what the component said, when it does
not come up within WAIT seconds. Unix socket paths are short: keep the
directories short (tempfile.mkdtemp(), not pytest's tmp_path).
"""

import collections
import json
import os
import pathlib
import shlex
import signal
import subprocess
import sys
import threading
import time

import virtual_braille_display

SUPPORT = pathlib.Path(__file__).resolve().parents[1]

PYTHON = "/usr/bin/python3"
WAIT = 30.0
POLL = 0.05
BRLTTY_RECORDER = SUPPORT / "brltty_recorder.sh"
SYSTEM_BUS_CONFIGURATION = SUPPORT / "system-bus.conf"
BLUEZ_TEMPLATE = pathlib.Path(__file__).resolve().parent / "bluez_node_template.py"

DEVICE_INTERFACE = "org.bluez.Device1"
MOCK_INTERFACE = "org.bluez.Mock"

# The device's sound cards as the node finds them by name.
DEVICE_SINKS = (
    ("headphones", {"alsa.card_name": "bcm2835 Headphones"}),
    ("codec", {"alsa.card_name": "USB audio CODEC"}),
)
NODE_FORMAT = ("format=s16le", "channels=1", "rate=16000")
SAMPLE_RATE = 16000


def _wait(condition, what, details=lambda: ""):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() >= deadline:
            raise RuntimeError(f"{what}: {details()}")
        time.sleep(POLL)


def wait_until(condition, what, error=AssertionError):
    """What `condition()` returns once it holds; `error` when it does not
    within WAIT."""
    deadline = time.monotonic() + WAIT
    while True:
        found = condition()
        if found:
            return found
        if time.monotonic() >= deadline:
            raise error(f"{what} did not happen within {WAIT:.0f} s")
        time.sleep(POLL)


def stop_process(process, timeout=WAIT):
    """Asks `process` to end, and kills it when it has not within `timeout`."""
    if process is None:
        return
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _read(path):
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def _alive(pid):
    """Whether process `pid` runs; a zombie has ended, its parent has not
    reaped it yet."""
    if pid <= 0:
        return False
    status = _read(f"/proc/{pid}/stat")
    return bool(status) and status[status.rfind(")") + 2:][:1] != "Z"


class SystemBus:
    """A dbus-daemon of type system that only the caller's processes use."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.address = None
        self._process = None

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        errors = open(self.directory / "dbus-daemon.err", "ab")
        self._process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={SYSTEM_BUS_CONFIGURATION}", "--nofork",
             "--print-address", f"--address=unix:path={self.directory / 'system_bus_socket'}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        errors.close()
        # The address is printed once the daemon listens; without its guid,
        # which a restarted daemon does not keep, clients reach the next one.
        self.address = self._process.stdout.readline().decode().strip().split(",guid=")[0]
        self._process.stdout.close()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start: " +
                               _read(self.directory / "dbus-daemon.err"))
        return self

    def environment(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def stop(self):
        stop_process(self._process)
        self._process = None

    def restart(self):
        self._process.kill()
        self._process.wait()
        self.start()


class BluezMock:
    """BlueZ on `bus` as the kit's template of it plays it, with one adapter
    and devices whose Pair asks the node's agent."""

    def __init__(self, bus, directory, adapter="hci0"):
        self.bus = bus
        self.directory = pathlib.Path(directory)
        self.adapter = adapter
        self.log_path = self.directory / "bluez.log"
        self._process = None
        self._connection = None

    def start(self):
        import dbus
        self.directory.mkdir(parents=True, exist_ok=True)
        errors = open(self.directory / "bluez.err", "ab")
        self._process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "--template", str(BLUEZ_TEMPLATE),
             "-l", str(self.log_path)],
            env=dict(os.environ, **self.bus.environment()), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=errors)
        errors.close()
        self._connection = dbus.bus.BusConnection(self.bus.address)

        def present():
            if self._process.poll() is not None:
                raise RuntimeError("the BlueZ mock ended: " + _read(self.directory / "bluez.err"))
            return self._connection.name_has_owner("org.bluez")
        _wait(present, "org.bluez did not appear on the bus",
              lambda: _read(self.directory / "bluez.err"))
        self.call("/", MOCK_INTERFACE, "AddAdapter", self.adapter, "node")
        return self

    def stop(self):
        stop_process(self._process)
        self._process = None
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def call(self, path, interface, method, *arguments):
        import dbus
        proxy = self._connection.get_object("org.bluez", path, introspect=False)
        return dbus.Interface(proxy, interface).get_dbus_method(method)(
            *arguments, timeout=WAIT)

    @staticmethod
    def device_path(address, adapter="hci0"):
        return f"/org/bluez/{adapter}/dev_" + address.upper().replace(":", "_")

    def add_device(self, address, name, pairing="pin", pin="0000"):
        return str(self.call("/", MOCK_INTERFACE, "AddPairingDevice", self.adapter, address,
                             name, pairing, pin))

    def _property(self, address, name):
        import dbus
        try:
            return self.call(self.device_path(address, self.adapter),
                             "org.freedesktop.DBus.Properties", "Get", DEVICE_INTERFACE, name)
        except dbus.exceptions.DBusException:
            return None

    def has_device(self, address):
        return self._property(address, "Address") is not None

    def paired(self, address):
        return bool(self._property(address, "Paired"))

    def calls(self):
        lines = []
        for line in _read(self.log_path).splitlines():
            call = line.partition(" ")[2]
            if call and not call.startswith("emit ") and call.split(" ")[1:2] != ["raised:"]:
                lines.append(call)
        return lines

    def method_calls(self, path, method):
        return [list(arguments) for _, arguments in
                self.call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls", method)]


SinkInput = collections.namedtuple("SinkInput", "stream_name sink_name client_name")


class Recording:
    """What reaches a sink's monitor from the start on, in the node's format."""

    def __init__(self, environment, sink_name):
        self._process = subprocess.Popen(
            ["parec", "--raw", "--latency-msec=20", f"--device={sink_name}.monitor",
             *(f"--{option}" for option in NODE_FORMAT)],
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self._data = bytearray()
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._wait(lambda: len(self._data) > 0):
            self.stop()
            raise RuntimeError(f"parec records nothing from {sink_name}")

    def _read(self):
        while True:
            chunk = self._process.stdout.read1(65536)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                self._data += chunk
                self._changed.notify_all()

    def _wait(self, condition):
        with self._changed:
            return self._changed.wait_for(
                lambda: condition() or self._process.poll() is not None, WAIT) and condition()

    def samples(self):
        """The recorded bytes, 16-bit little-endian samples."""
        with self._changed:
            return bytes(self._data)

    def wait_for(self, samples):
        """Whether `samples` (bytes) arrive one after the other within WAIT."""
        def found():
            at = self._data.find(samples)
            while at >= 0 and at % 2:
                at = self._data.find(samples, at + 1)
            return at >= 0
        return self._wait(found)

    def stop(self):
        stop_process(self._process)
        self._reader.join(WAIT)
        self._process.stdout.close()
        self._process.stderr.close()


class PulseAudio:
    """pulseaudio on a socket of `directory`, with the device's cards as null
    sinks."""

    def __init__(self, directory, sinks=DEVICE_SINKS, log_level=None, shared_memory=False):
        self.directory = pathlib.Path(directory)
        self.initial_sinks = sinks
        self.log_level = log_level
        self.shared_memory = shared_memory
        self.socket = self.directory / "pa.sock"
        self.server = f"unix:{self.socket}"
        self.cookie = self.directory / "client-cookie"
        self._modules = {}
        self._process = None

    def environment(self):
        return {"PULSE_SERVER": self.server, "PULSE_COOKIE": str(self.cookie)}

    def _client_environment(self):
        return dict(os.environ, **self.environment())

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        # The server keeps its state, runtime files and cookie in the
        # directory and reaches no session bus of the machine.
        own = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" +
                   str(self.directory / "no-session-bus"))
        for name in ("HOME", "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR",
                     "PULSE_STATE_PATH"):
            own[name] = str(self.directory)
        for name in ("DISPLAY", "PULSE_SERVER"):
            own.pop(name, None)
        try:
            self.socket.unlink()
        except FileNotFoundError:
            pass
        log = open(self.directory / "pulseaudio.log", "ab")
        # Without the machine's configuration (-n), only the protocol module:
        # no sound card, no real-time scheduling, no exit when idle. Unless
        # asked for, audio goes over the socket: handing a player's shared
        # memory on to a recorder of a monitor now and then aborts this
        # PulseAudio.
        self._process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no",
             f"--disable-shm={'no' if self.shared_memory else 'yes'}",
             "--log-target=stderr",
             *([f"--log-level={self.log_level}"] if self.log_level else []),
             f"--load=module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=own, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()

        def answers():
            if self._process.poll() is not None:
                raise RuntimeError("pulseaudio ended: " + self.log())
            return self._pactl("info", check=False).returncode == 0
        _wait(answers, "pulseaudio does not answer", self.log)
        self._modules = {}
        for name, properties in self.initial_sinks:
            self.add_sink(name, properties)
        return self

    def stop(self):
        stop_process(self._process)
        self._process = None
        self._modules = {}

    def restart(self):
        self._process.kill()
        self.stop()
        self.start()

    def log(self):
        return _read(self.directory / "pulseaudio.log")

    def _pactl(self, *arguments, check=True):
        result = subprocess.run(["pactl", *arguments], env=self._client_environment(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=WAIT)
        if check and result.returncode != 0:
            ended = self._process.poll() if self._process else None
            state = "" if ended is None else f" (pulseaudio ended with {ended}:\n{self.log()})"
            raise RuntimeError(f"pactl {' '.join(arguments)}: {result.stderr.strip()}{state}")
        return result

    def add_sink(self, name, properties=None):
        quoted = []
        for key, value in (properties or {}).items():
            if any(character in value for character in "\"'\\"):
                raise ValueError(f"no quotes or backslashes in sink properties: {value!r}")
            quoted.append(f'{key}="{value}"')
        arguments = ["load-module", "module-null-sink", f"sink_name={name}", *NODE_FORMAT]
        if quoted:
            arguments.append("sink_properties='" + " ".join(quoted) + "'")
        self._modules[name] = self._pactl(*arguments).stdout.strip()
        return name

    def remove_sink(self, name):
        """Removes a sink, also one that another client loaded."""
        self._modules.pop(name, None)
        owners = [sink["owner_module"] for sink in self._listed("sinks") if sink["name"] == name]
        if not owners:
            raise RuntimeError(f"no sink {name}")
        self._pactl("unload-module", str(owners[0]))

    @staticmethod
    def bluetooth_sink_name(address):
        return "bluez_sink." + address.upper().replace(":", "_") + ".a2dp_sink"

    def add_bluetooth_sink(self, address, description):
        return self.add_sink(self.bluetooth_sink_name(address), {
            "bluez.path": BluezMock.device_path(address),
            "device.string": address.upper(),
            "device.description": description,
            "device.bus": "bluetooth",
        })

    def remove_bluetooth_sink(self, address):
        self.remove_sink(self.bluetooth_sink_name(address))

    def _listed(self, kind):
        return json.loads(self._pactl("--format=json", "list", kind).stdout or "[]")

    def sinks(self):
        return [sink["name"] for sink in self._listed("sinks")]

    def sink_inputs(self):
        names = {sink["index"]: sink["name"] for sink in self._listed("sinks")}
        return [SinkInput(entry["properties"].get("media.name", ""), names.get(entry["sink"], ""),
                          entry["properties"].get("application.name", ""))
                for entry in self._listed("sink-inputs")]

    def plays(self, stream_name, sink_name):
        return any(entry.stream_name == stream_name and entry.sink_name == sink_name
                   for entry in self.sink_inputs())

    def record(self, sink_name):
        return Recording(self._client_environment(), sink_name)


class SpeakerConnection:
    """The node's /usr/local/bin/connect_audio_device.sh in `root`: it keeps
    its arguments (one line each in DIRECTORY/audio-connections) and connects
    the speaker as BlueZ's audio module does, with a Bluetooth sink on
    `pulse` described by BlueZ's name of the device; while
    DIRECTORY/audio-connection.fail exists it fails."""

    def __init__(self, root, directory, pulse):
        self.root = pathlib.Path(root)
        self.directory = pathlib.Path(directory)
        self.pulse = pulse

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        script = self.root / "usr" / "local" / "bin" / "connect_audio_device.sh"
        script.parent.mkdir(parents=True, exist_ok=True)
        # The node runs it without the kit's import path, which it hands on.
        script.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(str(part)) for part in (
            "env", f"PYTHONPATH={os.environ.get('PYTHONPATH', '')}", PYTHON, "-m",
            "testkit.node_peers", "connect-speaker", self.directory,
            self.pulse.directory)) + ' "$@"\n')
        script.chmod(0o755)
        return self

    def stop(self):
        pass

    def calls(self):
        return _read(self.directory / "audio-connections").splitlines()

    def fail(self, failing=True):
        marker = self.directory / "audio-connection.fail"
        if failing:
            marker.write_text("")
        elif marker.exists():
            marker.unlink()


def _connect_speaker(directory, pulse_directory, speaker, *_adapter):
    """The audio connection script's work, run by the node."""
    import dbus
    directory = pathlib.Path(directory)
    with open(directory / "audio-connections", "a") as calls:
        calls.write(" ".join([speaker, *_adapter]) + "\n")
    if (directory / "audio-connection.fail").exists():
        return 1
    bus = dbus.SystemBus()
    device = bus.get_object("org.bluez", BluezMock.device_path(speaker), introspect=False)
    name = str(dbus.Interface(device, "org.freedesktop.DBus.Properties").Get(
        DEVICE_INTERFACE, "Alias"))
    PulseAudio(pulse_directory).add_bluetooth_sink(speaker, name)
    print("Connection successful")
    return 0


class BrailleHost:
    """The node's /sbin/brltty in `root`, running the real brltty with the
    Virtual driver, and the display on it."""

    def __init__(self, root, directory):
        self.root = pathlib.Path(root)
        self.directory = pathlib.Path(directory)
        self.socket = self.directory / "vr.sock"
        self.host = None
        self.display = None

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.host = virtual_braille_display.free_host_number()
        wrapper = self.root / "sbin" / "brltty"
        wrapper.parent.mkdir(parents=True, exist_ok=True)
        wrapper.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(str(part)) for part in (
            BRLTTY_RECORDER, self.directory, self.socket, self.host,
            virtual_braille_display.BRLTTY, virtual_braille_display.TEXT_TABLE)) + ' "$@"\n')
        wrapper.chmod(0o755)
        self.display = virtual_braille_display.VirtualDisplay(str(self.socket))
        return self

    def stop(self):
        # brltty first: a display that leaves first makes BrlAPI clients hang.
        # Stopped after the node, which ends its brltty itself; this one is
        # what a node that was killed left running.
        pid = self.pid()
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
            _wait(lambda: not _alive(pid), f"brltty {pid} did not end")
        if self.host is not None:
            virtual_braille_display.clear_stale_host(self.host)
        if self.display is not None:
            self.display.close()
            self.display = None

    def calls(self):
        return _read(self.directory / "brltty.calls").splitlines()

    def pid(self):
        try:
            return int(_read(self.directory / "brltty.pid").strip() or 0)
        except ValueError:
            return 0

    def running(self):
        """Whether the last brltty started runs."""
        return _alive(self.pid())

    def kill_brltty(self):
        pid = self.pid()
        if pid and self.running():
            os.kill(pid, signal.SIGKILL)

    def fail(self, failing=True):
        marker = self.directory / "brltty.fail"
        if failing:
            marker.write_text("")
        elif marker.exists():
            marker.unlink()


class NodePeers:
    """Every outside peer of one node process."""

    def __init__(self, root, directory, radio_directory):
        self.directory = pathlib.Path(directory)
        self.radio_directory = pathlib.Path(radio_directory)
        self.bus = SystemBus(self.directory / "bus")
        self.bluez = BluezMock(self.bus, self.directory / "bluez")
        self.pulse = PulseAudio(self.directory / "pulse")
        self.braille = BrailleHost(root, self.directory / "braille")
        self.speakers = SpeakerConnection(root, self.directory / "speakers", self.pulse)
        self._started = []
        self._classic = []

    def start(self):
        try:
            for peer in (self.bus, self.bluez, self.pulse, self.braille, self.speakers):
                peer.start()
                self._started.append(peer)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        while self._started:
            self._started.pop().stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()

    def node_options(self):
        """node_environment's options that lead a node to these peers."""
        return {"bus": self.bus.address, "pulse": self.pulse.server,
                "pulse_cookie": self.pulse.cookie, "brlapi_host": self.braille.host}

    def restart_bus(self):
        self.bluez.stop()
        self.bus.restart()
        self.bluez.start()
        self.classic(self._classic)

    def classic(self, devices):
        self._classic = list(devices)
        for device in devices:
            address = device["address"]
            if not self.bluez.has_device(address):
                name = device.get("name", "")
                display = "BT" in name or "ALVA" in name
                self.bluez.add_device(address, name,
                                      device.get("pairing", "pin" if display else "confirmation"),
                                      device.get("pin", "0000"))
        listed = [{key: value for key, value in device.items() if key in ("address", "name")}
                  for device in devices]
        self.radio_directory.mkdir(parents=True, exist_ok=True)
        target = self.radio_directory / "classic.json"
        # Renamed into place: the node reads the file whenever it likes.
        partial = target.with_suffix(".partial")
        partial.write_text(json.dumps(listed))
        partial.replace(target)


if __name__ == "__main__":
    if sys.argv[1:2] == ["connect-speaker"] and len(sys.argv) >= 5:
        sys.exit(_connect_speaker(*sys.argv[2:]))
    sys.exit(__doc__)
