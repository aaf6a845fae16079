"""The measurements of bench/audio, on PulseAudio servers of their own with
null sinks in the node's format:
- the CPU time of the node's three playback streams, the node's process and
  its sound server together, beside two groups of three paplay processes that
  play the same samples in the same run, each group with its server (so that
  each server's log tells the underruns of one group and its CPU time is that
  group's);
- the output latency the server gives the node's streams, the time from
  queuing a cue to its first sample at the sink's monitor, and from stopSound
  to the last sample of the stopped sound there."""

import argparse
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from testkit.node_peers import PulseAudio

RATE = 16000
CUE_SAMPLES = 1600
CUES = 20
# The server logs each underrun of a playback stream with the stream's name
# ("Implicit underrun of 'Quorrel speaker'"); the end of an underrun, which
# every new stream also logs once its first data arrives, is not counted.
UNDERRUN = re.compile(r"underrun of '([^']*)'", re.IGNORECASE)
SINKS = (
    ("headphones", {"alsa.card_name": "bcm2835 Headphones"}),
    ("speaker", {"bluez.path": "/org/bluez/hci0/dev_11_22_33_44_55_66",
                 "device.string": "11:22:33:44:55:66", "device.description": "JBL Flip"}),
    ("codec", {"alsa.card_name": "USB audio CODEC"}),
)


def start_server(directory):
    """pulseaudio at debug level on a socket in `directory`, with the sinks,
    handing audio over in shared memory as on the device."""
    return PulseAudio(directory, SINKS, log_level="debug", shared_memory=True).start()


def clients(server):
    """The environment of a client of `server`."""
    return dict(os.environ, **server.environment())


def write_sound(path, seconds):
    """A tone with some noise, so that nothing in the chain can skip silence."""
    generator = random.Random(1)
    with open(path, "wb") as sound:
        for start in range(0, seconds * RATE, RATE):
            block = [int(8000 * math.sin(2 * math.pi * 440 * n / RATE)) +
                     generator.randint(-500, 500) for n in range(start, start + RATE)]
            sound.write(struct.pack(f"<{RATE}h", *block))


def server_cpu_seconds(server):
    """The CPU time, user and system, that a running server has taken."""
    with open(f"/proc/{server._process.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(process):
    """The CPU time of a child, user and system, once it has ended."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{process.args[0]} ended with status {process.returncode}")
    return usage.ru_utime + usage.ru_stime


class MonitorRecording:
    """What reaches a sink's monitor, with the time each piece arrived."""

    def __init__(self, server, sink):
        self.pieces = []
        self._process = subprocess.Popen(
            ["parec", "--raw", "--latency-msec=20", f"--device={sink}.monitor",
             "--format=s16le", "--channels=1", f"--rate={RATE}"],
            env=clients(server), stdout=subprocess.PIPE)
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    def _read(self):
        while True:
            data = os.read(self._process.stdout.fileno(), 4096)
            if not data:
                return
            self.pieces.append((time.monotonic(), data))

    def stop(self):
        self._process.terminate()
        self._process.wait()
        self._thread.join()

    def arrival(self, offset):
        """When the byte at `offset` of the recording arrived."""
        at = 0
        for arrived, data in self.pieces:
            at += len(data)
            if at > offset:
                return arrived
        return None

    def data(self):
        return b"".join(data for _, data in self.pieces)


def cues(count):
    """`count` cues of CUE_SAMPLES samples, none silent or like another."""
    generator = random.Random(2)
    return [struct.pack(f"<{CUE_SAMPLES}h", *(generator.choice((-1, 1)) * generator.randint(
        100, 20000) for _ in range(CUE_SAMPLES))) for _ in range(count)]


def sink_latency(server, stream_name):
    """The output latency of a stream, the server's buffer and the sink's, in ms."""
    listed = subprocess.run(["pactl", "--format=json", "list", "sink-inputs"],
                            env=clients(server), capture_output=True, text=True, check=True)
    for entry in json.loads(listed.stdout):
        if entry["properties"].get("media.name") == stream_name:
            return (entry["buffer_latency_usec"] + entry["sink_latency_usec"]) / 1000
    return None


def measure_latency(feeder, server, work):
    blocks = cues(CUES)
    path = os.path.join(work, "cues.raw")
    with open(path, "wb") as file:
        file.write(b"".join(blocks))
    recording = MonitorRecording(server, "headphones")
    process = subprocess.Popen([feeder, "--cues", path], env=clients(server),
                               stdout=subprocess.PIPE, text=True)
    queued = {}
    stopped = None
    latencies = []
    for line in process.stdout:
        words = line.split()
        if words[0] == "cue":
            queued[int(words[1])] = float(words[2])
            latencies.append(sink_latency(server, "Quorrel speaker"))
        elif words[0] == "stop":
            stopped = float(words[1])
    if process.wait() != 0:
        raise RuntimeError(f"the feeder ended with status {process.returncode}")
    recording.stop()
    data = recording.data()
    delays = []
    for index, block in enumerate(blocks):
        offset = data.find(block)
        if offset < 0 or offset % 2:
            raise RuntimeError(f"cue {index} never reached the sink")
        delays.append((recording.arrival(offset) - queued[index]) * 1000)
    tone = struct.pack("<h", 3000) * 160
    last = data.rfind(tone)
    stop_delay = (recording.arrival(last + len(tone) - 1) - stopped) * 1000
    print(f"output latency of the main stream: {describe(latencies)} ms")
    print(f"queued to the sink, {len(delays)} cues: {describe(delays)} ms")
    print(f"stopSound to the last sample of the stopped sound at the sink: {stop_delay:.0f} ms")


def describe(values):
    ordered = sorted(values)
    return (f"median {ordered[len(ordered) // 2]:.0f}, "
            f"p90 {ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]:.0f}, "
            f"max {ordered[-1]:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--feeder", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    arguments = parser.parse_args()

    work = tempfile.mkdtemp(prefix="bench-audio-")
    servers = []
    try:
        sound = os.path.join(work, "sound.raw")
        write_sound(sound, arguments.seconds)
        node_server = start_server(os.path.join(work, "node"))
        servers.append(node_server)
        # paplay with its own buffering (the server's default, two seconds),
        # and with the node's latency (the client library's default buffer of
        # 250 ms, 460 ms with the sink's).
        groups = {"default buffering": [], "the node's 460 ms": ["--latency-msec=460"]}
        group_servers = {}
        for index, group in enumerate(groups):
            group_servers[group] = start_server(os.path.join(work, f"paplay{index}"))
            servers.append(group_servers[group])

        servers_before = {server: server_cpu_seconds(server) for server in servers}
        feeder = subprocess.Popen([arguments.feeder, sound], env=clients(node_server),
                                  stdout=subprocess.DEVNULL)
        players = {group: [subprocess.Popen(
            ["paplay", "--raw", "--format=s16le", "--channels=1", f"--rate={RATE}",
             f"--device={name}", *options, sound], env=clients(group_servers[group]))
            for name, _ in SINKS] for group, options in groups.items()}
        node_cpu = cpu_seconds(feeder)
        player_cpus = {group: [cpu_seconds(player) for player in group_players]
                       for group, group_players in players.items()}
        server_cpus = {server: server_cpu_seconds(server) - servers_before[server]
                       for server in servers}

        node_log = node_server.log()
        streams = sum(f'"{name}"' in node_log
                      for name in ("Quorrel speaker", "Bluetooth speaker", "Second speaker"))
        if streams != 3:
            raise RuntimeError("the node's three streams did not all reach the server")
        per_minute = 60.0 / arguments.seconds
        node_total = node_cpu + server_cpus[node_server]
        print(f"audio: {arguments.seconds} s on three streams, 16-bit mono 16000 Hz")
        print(f"node, client and server: {node_total * per_minute:.3f} s CPU per minute of audio "
              f"(client {node_cpu * per_minute:.3f}, server "
              f"{server_cpus[node_server] * per_minute:.3f}); "
              f"underruns {len(UNDERRUN.findall(node_log))}")
        for group, cpus in player_cpus.items():
            server = group_servers[group]
            total = sum(cpus) + server_cpus[server]
            underruns = len(UNDERRUN.findall(server.log()))
            print(f"three paplay, {group}, clients and server: {total * per_minute:.3f} s CPU per "
                  f"minute (clients {', '.join(f'{c * per_minute:.3f}' for c in cpus)}, server "
                  f"{server_cpus[server] * per_minute:.3f}); underruns {underruns}; "
                  f"ratio node / paplay {node_total / total:.2f}")
        measure_latency(arguments.feeder, node_server, work)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
