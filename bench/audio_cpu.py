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
import time

RATE = 16000
WAIT = 30.0
# The server logs each underrun of a playback stream with the stream's name
# ("Implicit underrun of 'Quorrel speaker'"); the end of an underrun, which
# every new stream also logs once its first data arrives, is not counted.
UNDERRUN = re.compile(r"underrun of '([^']*)'", re.IGNORECASE)
FORMAT = ["format=s16le", "channels=1", "rate=16000"]
SINKS = [
    ("headphones", "alsa.card_name=\"bcm2835 Headphones\""),
    ("speaker", "bluez.path=/org/bluez/hci0/dev_11_22_33_44_55_66 "
                "device.string=11:22:33:44:55:66 device.description=\"JBL Flip\""),
    ("codec", "alsa.card_name=\"USB audio CODEC\""),
]


class Server:
    """pulseaudio at debug level on a socket in `directory`."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory)
        self.socket = os.path.join(directory, "pa.sock")
        self.log = os.path.join(directory, "pulseaudio.log")
        self.environment = dict(os.environ, PULSE_SERVER="unix:" + self.socket,
                                PULSE_COOKIE=os.path.join(directory, "client-cookie"))
        own = dict(os.environ, HOME=directory, XDG_CONFIG_HOME=directory,
                   PULSE_RUNTIME_PATH=directory, XDG_RUNTIME_DIR=directory,
                   PULSE_STATE_PATH=directory,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(directory, "no-bus"))
        own.pop("PULSE_SERVER", None)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                 "--log-target=stderr", "--log-level=debug",
                 f"--load=module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
                env=own, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + WAIT
        while self.pactl("info", check=False).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start:\n" + self.read_log())
            time.sleep(0.05)
        for name, properties in SINKS:
            self.pactl("load-module", "module-null-sink", f"sink_name={name}", *FORMAT,
                       f"sink_properties='{properties}'")

    def pactl(self, *arguments, check=True):
        return subprocess.run(["pactl", *arguments], env=self.environment, check=check,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def read_log(self):
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)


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
        node_server = Server(os.path.join(work, "node"))
        servers.append(node_server)
        # paplay with its own buffering (the server's default, two seconds),
        # and with the node's (the client library's default, 250 ms).
        groups = {"default buffering": [], "node's 250 ms buffering": ["--latency-msec=250"]}
        group_servers = {}
        for index, group in enumerate(groups):
            group_servers[group] = Server(os.path.join(work, f"paplay{index}"))
            servers.append(group_servers[group])

        feeder = subprocess.Popen([arguments.feeder, sound], env=node_server.environment,
                                  stdout=subprocess.DEVNULL)
        players = {group: [subprocess.Popen(
            ["paplay", "--raw", "--format=s16le", "--channels=1", f"--rate={RATE}",
             f"--device={name}", *options, sound], env=group_servers[group].environment)
            for name, _ in SINKS] for group, options in groups.items()}
        node_cpu = cpu_seconds(feeder)
        player_cpus = {group: [cpu_seconds(player) for player in group_players]
                       for group, group_players in players.items()}

        node_log = node_server.read_log()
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
            underruns = len(UNDERRUN.findall(group_servers[group].read_log()))
            print(f"three paplay, {group}: {total * per_minute:.3f} s CPU per minute "
                  f"({', '.join(f'{c * per_minute:.3f}' for c in cpus)}); underruns {underruns}; "
                  f"ratio node / paplay {node_cpu / total:.2f}")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
