"""The measurements of bench/text-latency, against a running sightrelay on the
simulated radio: a Halvex (the halvex-sim module) that acknowledges every chunk
at once, and the recognition application's /text requests on one keep-alive
loopback connection. Beside the latency of short phrases, the CPU time that the
node spends on a long one, which should grow with the phrase's length and no
faster."""

import argparse
import json
import os
import socket
import statistics
import time

import halvex_sim as hs

WAIT = 30.0
SIZES = (10, 100, 1000)
CPU_SIZES = (1024, 16 * 1024, 64 * 1024)


class Application:
    """The recognition application's HTTP client: one keep-alive connection,
    whose replies are read only after what is measured has arrived."""

    def __init__(self, port):
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.input = b""

    def send_phrase(self, phrase):
        body = json.dumps({"chat": {"phrase": phrase}}).encode()
        self.connection.sendall(b"POST /text HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def read_reply(self):
        while b"\r\n\r\n" not in self.input:
            self.receive()
        head, self.input = self.input.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            raise RuntimeError(f"/text answered {status.decode(errors='replace')}")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.input) < length:
            self.receive()
        self.input = self.input[length:]

    def receive(self):
        data = self.connection.recv(65536)
        if not data:
            raise RuntimeError("the HTTP API closed the connection")
        self.input += data


def phrase_of(size, number):
    """A phrase of `size` ASCII bytes, told apart from the others by its number."""
    head = f"{number} "
    return (head + "x" * size)[:size]


def text_latency(central, application, phrase):
    """Seconds from sending the /text request to the last chunk at the Halvex."""
    start = time.perf_counter()
    application.send_phrase(phrase)
    central.wait_for(lambda: central.texts)
    elapsed = time.perf_counter() - start
    received = central.texts.popleft()
    if received != phrase:
        raise RuntimeError(f"the Halvex got {received[:40]!r} for {phrase[:40]!r}")
    application.read_reply()
    return elapsed


def round_trip(central):
    """Seconds of one read request and its reply on the simulated radio."""
    start = time.perf_counter()
    central.read(hs.UPDATE)
    return time.perf_counter() - start


def phrase_cpu_seconds(central, application, pid, phrase):
    """CPU time of the node's threads from the /text request to the handled
    acknowledgement of the phrase's last chunk."""
    before = scheduled_seconds(pid)
    text_latency(central, application, phrase)
    round_trip(central)
    return scheduled_seconds(pid) - before


def cpu_summary(samples):
    """Per size: mean CPU time per phrase and per KiB, and how the time per
    KiB compares with that of the shortest phrase (1.0 is linear growth)."""
    print(f"{'':<22} {'n':>6} {'mean ms':>9} {'p50 ms':>9} {'ms/KiB':>9} {'vs 1 KiB':>9}")
    base = None
    for size, seconds in samples.items():
        milliseconds = sorted(s * 1000 for s in seconds)
        per_kib = statistics.median(milliseconds) / (size / 1024)
        base = base or per_kib
        print(f"{'phrase of ' + str(size // 1024) + ' KiB':<22} {len(milliseconds):6} "
              f"{statistics.mean(milliseconds):9.3f} {statistics.median(milliseconds):9.3f} "
              f"{per_kib:9.3f} {per_kib / base:9.2f}")


def summary(name, samples, chunks=None):
    milliseconds = sorted(s * 1000 for s in samples)

    def percentile(p):
        return milliseconds[min(len(milliseconds) - 1, int(p / 100 * len(milliseconds)))]

    line = (f"{name:<22} {len(milliseconds):6} {statistics.mean(milliseconds):9.3f} "
            f"{percentile(50):9.3f} {percentile(90):9.3f} {percentile(99):9.3f} "
            f"{milliseconds[-1]:9.3f}")
    if chunks:
        line += f" {chunks:7} {percentile(50) / chunks:9.3f}"
    print(line)


def cpu_seconds(pid):
    """User and system time of the process, in whole clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        # The command name in parentheses may hold spaces; the fields after it do not.
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scheduled_seconds(pid):
    """Time on a CPU of the process's threads, from the nanoseconds that the
    scheduler counts: far finer than clock ticks, for a process that hardly runs."""
    total = 0
    for thread in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{thread}/schedstat") as schedstat:
            total += int(schedstat.read().split()[0])
    return total / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--radio", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--cpu-rounds", type=int, default=20)
    args = parser.parse_args()

    hs.wait_for_advertisement(args.address, args.radio, WAIT)
    central = hs.HalvexCentral(args.address, args.radio, WAIT)
    central.connect()
    central.subscribe_telemetry()
    central.subscribe_texts()
    # The chat password and the update message come on subscription.
    central.receive_text()
    central.receive_text()
    application = Application(args.port)

    latencies = {size: [] for size in SIZES}
    round_trips = []
    warm_up = max(1, args.rounds // 10)
    for number in range(warm_up + args.rounds):
        # The order turns each round, so that a drift of the machine favours no size.
        order = SIZES[number % len(SIZES):] + SIZES[:number % len(SIZES)]
        for size in order:
            latency = text_latency(central, application, phrase_of(size, number))
            # The round trip also makes sure that the node has handled the
            # acknowledgement of the last chunk before the next phrase.
            trip = round_trip(central)
            if number >= warm_up:
                latencies[size].append(latency)
                round_trips.append(trip)

    cpu = {size: [] for size in CPU_SIZES}
    for number in range(1 + args.cpu_rounds):
        order = CPU_SIZES[number % len(CPU_SIZES):] + CPU_SIZES[:number % len(CPU_SIZES)]
        for size in order:
            seconds = phrase_cpu_seconds(central, application, args.pid, phrase_of(size, number))
            # The first round warms up.
            if number:
                cpu[size].append(seconds)
    central.close()

    print(f"/text to the last chunk at the Halvex, acknowledging at once; {args.rounds} rounds, "
          f"{os.cpu_count()} cores")
    print(f"{'':<22} {'n':>6} {'mean ms':>9} {'p50 ms':>9} {'p90 ms':>9} {'p99 ms':>9} "
          f"{'max ms':>9} {'chunks':>7} {'p50/chunk':>9}")
    summary("radio read round trip", round_trips)
    for size in SIZES:
        summary(f"phrase of {size} bytes", latencies[size], -(-(size + 1) // hs.TEXT_CHUNK_SIZE))

    print(f"CPU time of the node (schedstat, all threads) for one long phrase, from /text to "
          f"the last acknowledgement; {args.cpu_rounds} rounds")
    cpu_summary(cpu)

    # Idle: advertising again, no central, nothing on the HTTP API.
    hs.wait_for_advertisement(args.address, args.radio, WAIT)
    ticks, scheduled = cpu_seconds(args.pid), scheduled_seconds(args.pid)
    time.sleep(args.idle_seconds)
    ticks = cpu_seconds(args.pid) - ticks
    scheduled = scheduled_seconds(args.pid) - scheduled
    print(f"idle sightrelay, advertising, no central, no HTTP requests, "
          f"{args.idle_seconds:.0f} s:")
    print(f"  on a CPU (schedstat)  {scheduled * 1000:9.3f} ms  "
          f"({scheduled / args.idle_seconds * 100:.4f} % of one core)")
    print(f"  utime + stime         {ticks * 1000:9.0f} ms  "
          f"(in clock ticks of {1000 / os.sysconf('SC_CLK_TCK'):.0f} ms)")


if __name__ == "__main__":
    main()
