"""The measurements of bench/audio: the node's feeding of its three playback
streams beside two groups of three paplay processes that play the same
samples, in one run, each group on a PulseAudio server of its own (so that
each server's log tells the underruns of one group) with null sinks in the
node's format."""

import argparse
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from testkit.node_peers import PulseAudio

RATE = 16000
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


def cpu_seconds(process):
    """The CPU time of a child, user and system, once it has ended."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{process.args[0]} ended with status {process.returncode}")
    return usage.ru_utime + usage.ru_stime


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
        # and with the node's (the client library's default, 250 ms).
        groups = {"default buffering": [], "node's 250 ms buffering": ["--latency-msec=250"]}
        group_servers = {}
        for index, group in enumerate(groups):
            group_servers[group] = start_server(os.path.join(work, f"paplay{index}"))
            servers.append(group_servers[group])

        feeder = subprocess.Popen([arguments.feeder, sound], env=clients(node_server),
                                  stdout=subprocess.DEVNULL)
        players = {group: [subprocess.Popen(
            ["paplay", "--raw", "--format=s16le", "--channels=1", f"--rate={RATE}",
             f"--device={name}", *options, sound], env=clients(group_servers[group]))
            for name, _ in SINKS] for group, options in groups.items()}
        node_cpu = cpu_seconds(feeder)
        player_cpus = {group: [cpu_seconds(player) for player in group_players]
                       for group, group_players in players.items()}

        node_log = node_server.log()
        streams = sum(f'"{name}"' in node_log
                      for name in ("Quorrel speaker", "Bluetooth speaker", "Second speaker"))
        if streams != 3:
            raise RuntimeError("the node's three streams did not all reach the server")
        per_minute = 60.0 / arguments.seconds
        print(f"audio: {arguments.seconds} s on three streams, 16-bit mono 16000 Hz")
        print(f"node feeding (one process, three streams): {node_cpu * per_minute:.3f} s CPU "
              f"per minute of audio; underruns {len(UNDERRUN.findall(node_log))}")
        for group, cpus in player_cpus.items():
            total = sum(cpus)
            underruns = len(UNDERRUN.findall(group_servers[group].log()))
            print(f"three paplay, {group}: {total * per_minute:.3f} s CPU per minute "
                  f"({', '.join(f'{c * per_minute:.3f}' for c in cpus)}); underruns {underruns}; "
                  f"ratio node / paplay {node_cpu / total:.2f}")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
