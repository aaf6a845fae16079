"""The measurements of bench/audio: the node's feeding of its three playback
streams beside three paplay processes that play the same samples, in one run,
each group on a PulseAudio server of its own (so that each server's log tells
the underruns of one group) with null sinks in the node's format."""

import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

RATE = 16000
WAIT = 30.0
UNDERRUN = "Requesting rewind due to end of underrun"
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


def cpu_seconds(pid):
    _, status, usage = os.wait4(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise RuntimeError(f"process {pid} ended with status {status}")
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
        paplay_server = Server(os.path.join(work, "paplay"))
        servers.append(paplay_server)

        feeder = subprocess.Popen([arguments.feeder, sound], env=node_server.environment,
                                  stdout=subprocess.DEVNULL)
        players = [subprocess.Popen(["paplay", "--raw", "--format=s16le", "--channels=1",
                                     f"--rate={RATE}", f"--device={name}", sound],
                                    env=paplay_server.environment)
                   for name, _ in SINKS]
        node_cpu = cpu_seconds(feeder.pid)
        paplay_cpus = [cpu_seconds(player.pid) for player in players]
        for process in [feeder, *players]:
            process.returncode = 0

        node_log = node_server.read_log()
        paplay_log = paplay_server.read_log()
        streams = sum(f'"{name}"' in node_log
                      for name in ("Quorrel speaker", "Bluetooth speaker", "Second speaker"))
        if streams != 3:
            raise RuntimeError("the node's three streams did not all reach the server")
        per_minute = 60.0 / arguments.seconds
        paplay_cpu = sum(paplay_cpus)
        print(f"audio: {arguments.seconds} s on three streams, 16-bit mono 16000 Hz")
        print(f"node feeding (one process, three streams): {node_cpu * per_minute:.3f} s CPU "
              f"per minute of audio")
        print(f"three paplay processes: {paplay_cpu * per_minute:.3f} s CPU per minute "
              f"({', '.join(f'{c * per_minute:.3f}' for c in paplay_cpus)})")
        print(f"ratio node / paplay: {node_cpu / paplay_cpu:.2f}")
        print(f"underruns (server log): node {node_log.count(UNDERRUN)}, "
              f"paplay {paplay_log.count(UNDERRUN)}")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
