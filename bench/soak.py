"""A soak of the real sightrelay under chaos.

The node runs in a sandbox root on the simulated radio with its real peers: a
private system bus with BlueZ's and NetworkManager's mocks, PulseAudio, brltty
with the Virtual display played here, and the FTP log server. For the time
given, a random Halvex connects, subscribes, writes configuration, texts,
Wi-Fi and accessory requests, reads, and drops the link at random moments; a
random recognition application posts to every path of the HTTP API, slow and
oversized requests among them; and the peers are killed and started again at
random. All along the soak checks that:

- the node never ends or hangs: every request is answered within
  REQUEST_BOUND seconds;
- every text the node acknowledged to the Halvex reaches the application
  exactly once, in order, never torn (within DELIVERY_BOUND seconds);
- every phrase the application sent reaches a subscribed Halvex whole or not
  at all, in order and at most once;
- after each fault the node serves again within RECOVERY_BOUND seconds;
- no secret (the Wi-Fi passwords, the chat password, the FTP password) stands
  in the node's log;
- the node's resident memory and open descriptors do not grow after the
  warm-up (their slopes are printed).

Every random choice comes from the seed, which is printed; a run that breaks
an invariant prints it with the last actions, and `--seed N` plays the same
choices again (the threads' interleaving follows the machine).

    soak.py --program build/sightrelay/sightrelay --seconds 600 [--seed N]
"""

import argparse
import collections
import dataclasses
import json
import os
import pathlib
import random
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import halvex_sim as hs
from http_soak import Connection
from testkit import ftp_server
from testkit.loopback import free_port
from testkit.network_manager_mock import AccessPoint, NetworkManagerMock
from testkit.node_peers import NodePeers
from testkit.node_process import ADDRESS, Output, address_sanitized
from testkit.sightrelay_process import APPLICATION_SETTINGS, write_settings
from testkit.sightrelay_sandbox import Packages, Sandbox, furnish

REQUEST_BOUND = 15.0
RECOVERY_BOUND = 30.0
DELIVERY_BOUND = 20.0
# The node takes three disconnects of its Halvex within 16 s for a failing
# radio and ends; a Halvex session lasts at least this long, so that any
# three of its disconnects span more than that.
SESSION_MINIMUM = 9.0
SESSION_MAXIMUM = 40.0
FAULT_SPACING = (3.0, 10.0)
SAMPLE_EVERY = 2.0
# Growth over the run after the warm-up that counts as a leak.
RSS_GROWTH_LIMIT_KIB = 8 * 1024
DESCRIPTOR_GROWTH_LIMIT = 16
LAST_ACTIONS = 40

ACCESS_POINTS = (AccessPoint("Home", saved=True), AccessPoint("Office", saved=True),
                 AccessPoint("Cafe", secured=False), AccessPoint("Neighbour"),
                 AccessPoint("Библиотека"), AccessPoint("Library 5G", strength=40))
UNKNOWN_SSIDS = ("Nowhere", "home")
# The mock of BlueZ answers nobody while its Pair waits for the node's agent,
# and the node asks BlueZ about devices on its main thread: a pairing through
# the agent would hold both for the mock's D-Bus time-out, which BlueZ itself
# never does. So the display is paired before, and the others fail at once.
ACCESSORIES = ({"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234"},
               {"address": "00:1A:7D:DA:71:13", "name": "Kitchen speaker", "pairing": "fails"},
               {"address": "00:1A:7D:DA:71:14", "pairing": "fails"})
WORDS = ("ветер", "дом", "river", "stone", "light", "книга", "чай", "north", "braille", "звук",
         "seven", "утро", "дверь", "window", "ёж", "quiet")
CONTROL_PREFIX = "\\\\"


class Broken(Exception):
    """An invariant does not hold."""


class Ended(Exception):
    """The run is over: an actor leaves what it was doing."""


class Record:
    """What the soak did, for the figures at the end and the last actions of
    a failing run; and the first broken invariant, which stops the run."""

    def __init__(self):
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.recent = collections.deque(maxlen=LAST_ACTIONS * 10)
        self.actions = collections.Counter()
        self.faults = collections.Counter()
        self.checks = 0
        self.failure = None
        self.stop = threading.Event()

    def action(self, actor, kind, detail=""):
        with self.lock:
            self.actions[(actor, kind)] += 1
            self.recent.append(f"{time.monotonic() - self.started:9.3f} {actor:<11} {kind}"
                               + (f" {detail}" if detail else ""))

    def fault(self, kind):
        with self.lock:
            self.faults[kind] += 1
            self.recent.append(f"{time.monotonic() - self.started:9.3f} {'fault':<11} {kind}")

    def checked(self, count=1):
        with self.lock:
            self.checks += count

    def broken(self, message):
        with self.lock:
            if self.failure is None:
                self.failure = (time.monotonic() - self.started, message)
        self.stop.set()


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def text_of_size(rng, size):
    return words(rng, max(1, size // 6))[:size]


@dataclasses.dataclass
class HalvexText:
    text: str
    cut: bool
    acknowledged: float = None
    collected: bool = False


class Texts:
    """Both directions of text: what the Halvex sent and the application
    collected, and what the application sent and the Halvex received."""

    ID = re.compile(r"\A([ha])(\d+) ")

    def __init__(self, record):
        self.record = record
        self.lock = threading.Lock()
        self.halvex_sent = {}       # number -> HalvexText
        self.halvex_next = 0
        self.outstanding = set()    # acknowledged, not collected yet
        self.application_seen = -1  # the number of the last one collected
        self.phrases = {}           # number -> text, once the request went out
        self.phrase_next = 0
        self.halvex_seen = -1

    # The Halvex's texts, towards the application

    def new_halvex_text(self, rng, cut=False):
        """A text for the Halvex to send; `cut`: one whose last chunk it will
        not write."""
        with self.lock:
            number = self.halvex_next
            self.halvex_next += 1
        size = rng.choice((8, 20, 40, 60, 120, 300)) if rng.random() < 0.95 else rng.randint(
            1024, 8192)
        text = f"h{number} {text_of_size(rng, size)}"
        with self.lock:
            self.halvex_sent[number] = HalvexText(text, cut)
        return number, text

    def acknowledged(self, number):
        """The node acknowledged the text's last chunk: the application is to
        collect it. It may have done so already."""
        with self.lock:
            entry = self.halvex_sent[number]
            if not entry.collected:
                entry.acknowledged = time.monotonic()
                self.outstanding.add(number)

    def collected(self, texts):
        """The userTexts of one /settings reply, in the order the node gave them."""
        for text in texts:
            self.record.checked()
            match = self.ID.match(text)
            with self.lock:
                number = int(match.group(2)) if match and match.group(1) == "h" else None
                entry = self.halvex_sent.get(number)
                if entry is None or entry.text != text:
                    raise Broken(f"the application collected a text the Halvex never sent "
                                 f"whole: {text[:120]!r}")
                if entry.cut:
                    raise Broken(f"the application collected h{number}, whose last chunk "
                                 f"the Halvex never wrote")
                if number <= self.application_seen:
                    raise Broken(f"the application collected h{number} after "
                                 f"h{self.application_seen}: twice or out of order")
                self.application_seen = number
                entry.collected = True
                self.outstanding.discard(number)

    def overdue(self, now):
        with self.lock:
            for number in self.outstanding:
                if now - self.halvex_sent[number].acknowledged > DELIVERY_BOUND:
                    return number
        return None

    def pending_acknowledged(self):
        with self.lock:
            return sorted(self.outstanding)

    # The application's phrases, towards the Halvex

    def new_phrase(self, rng):
        with self.lock:
            number = self.phrase_next
            self.phrase_next += 1
        roll = rng.random()
        size = (rng.randint(4, 200) if roll < 0.9 else rng.randint(1024, 4096) if roll < 0.99
                else rng.randint(32 * 1024, 60 * 1024))
        text = f"a{number} {text_of_size(rng, size)}"
        with self.lock:
            self.phrases[number] = text
        return text

    def received(self, text):
        """A complete text that reached the Halvex."""
        self.record.checked()
        if text == "" or text.startswith(CONTROL_PREFIX):
            return
        match = self.ID.match(text)
        with self.lock:
            number = int(match.group(2)) if match and match.group(1) == "a" else None
            if number is None or self.phrases.get(number) != text:
                raise Broken(f"the Halvex received a phrase the application never sent whole: "
                             f"{text[:120]!r}")
            if number <= self.halvex_seen:
                raise Broken(f"the Halvex received a{number} after a{self.halvex_seen}: "
                             f"twice or out of order")
            self.halvex_seen = number


class Probes:
    """What the node must do again after a fault, each by a deadline."""

    def __init__(self, record):
        self.record = record
        self.lock = threading.Lock()
        self.waiting = {}  # name -> (deadline, what the fault was)

    def expect(self, name, fault):
        with self.lock:
            now = time.monotonic()
            self.waiting[name] = (now + RECOVERY_BOUND, fault, now)

    def pending(self, name):
        with self.lock:
            return name in self.waiting

    def met(self, name, after=0.0):
        """The node did it; a sign that may have been on its way before the
        fault counts only `after` seconds past it."""
        with self.lock:
            waiting = self.waiting.get(name)
            if waiting and time.monotonic() - waiting[2] >= after:
                del self.waiting[name]
                self.record.checked()

    def forget(self, name):
        with self.lock:
            self.waiting.pop(name, None)

    def check(self, now):
        with self.lock:
            for name, (deadline, fault, _) in self.waiting.items():
                if now > deadline:
                    raise Broken(f"{RECOVERY_BOUND:.0f} s after {fault} the node still did not "
                                 f"{name}")


class Actor(threading.Thread):
    """A thread that plays one peer and reports a broken invariant or an
    unexpected error of its own as the end of the run."""

    def __init__(self, name, record, seed):
        super().__init__(name=name, daemon=True)
        self.record = record
        self.rng = random.Random(f"{seed}-{name}")

    def run(self):
        try:
            self.play()
        except Broken as broken:
            self.record.broken(f"{self.name}: {broken}")
        except Exception as error:  # noqa: BLE001 - any error ends the run, with its cause
            self.record.broken(f"{self.name}: {type(error).__name__}: {error}")

    def pause(self, seconds):
        if self.record.stop.wait(seconds):
            raise Ended


class Halvex(Actor):
    """The user's Halvex: sessions of random requests, each ended by a
    dropped link."""

    def __init__(self, record, seed, radio, texts, probes, secrets_seen):
        super().__init__("halvex", record, seed)
        self.radio = radio
        self.texts = texts
        self.probes = probes
        self.secrets = secrets_seen
        self.central = None
        self.settings = hs.settings_of("recognition-module")

    def play(self):
        try:
            while not self.record.stop.is_set():
                if self.rng.random() < 0.15:
                    self.visit()
                else:
                    self.session()
        except Ended:
            pass
        finally:
            if self.central:
                self.central.close()

    def advertised(self):
        try:
            hs.wait_for_advertisement(ADDRESS, str(self.radio), timeout=REQUEST_BOUND)
        except hs.Timeout:
            raise Broken(f"the node did not advertise within {REQUEST_BOUND:.0f} s") from None

    def guarded(self, kind, call, detail=""):
        self.record.action("halvex", kind, detail)
        try:
            return call()
        except hs.Timeout:
            raise Broken(f"{kind} {detail}: no answer within {REQUEST_BOUND:.0f} s") from None
        except hs.Disconnected as error:
            raise Broken(f"{kind} {detail}: the node dropped the link ({error})") from None
        except hs.GattError as error:
            raise Broken(f"{kind} {detail}: the node refused it ({error})") from None

    def visit(self):
        """A central that looks at the services and leaves without
        subscribing: no Halvex for the node."""
        self.advertised()
        central = hs.HalvexCentral(ADDRESS, str(self.radio), timeout=REQUEST_BOUND)
        try:
            self.guarded("visit", central.connect)
            self.guarded("read", lambda: central.read(hs.UPDATE), "update")
        finally:
            central.close()
        self.pause(self.rng.uniform(0.2, 2.0))

    def session(self):
        self.advertised()
        self.central = hs.HalvexCentral(ADDRESS, str(self.radio), timeout=REQUEST_BOUND)
        self.guarded("connect", self.central.connect)
        self.guarded("subscribe", self.central.subscribe_telemetry, "telemetry")
        self.seen_notifications = 0
        if self.rng.random() < 0.8:
            self.guarded("subscribe", self.central.subscribe_texts, "texts")
        # The Halvex shows the lists while it is connected, mostly.
        if self.rng.random() < 0.9:
            self.guarded("subscribe", lambda: self.central.subscribe(hs.ACCESS_POINTS_COUNT),
                         "access points")
        # Watching the devices keeps the node scanning, without brltty.
        if self.rng.random() < 0.25 and not self.holding_brltty():
            self.guarded("subscribe", lambda: self.central.subscribe(hs.BLUETOOTH_DEVICES_COUNT),
                         "devices")
        ends = time.monotonic() + self.rng.uniform(SESSION_MINIMUM, SESSION_MAXIMUM)
        actions = (
            (self.configure, 20), (self.send_text, 18), (self.idle, 12), (self.read, 8),
            (self.access_points, 6), (self.wifi, 6), (self.accessory, 5), (self.devices, 4),
            (self.subscription, 4), (self.peripherals, 2),
        )
        choices, weights = zip(*actions)
        while time.monotonic() < ends:
            if self.probes.pending("list the access points") and \
                    not self.central.subscribed(hs.ACCESS_POINTS_COUNT):
                # The list shows whether the node reaches NetworkManager again.
                self.guarded("subscribe", lambda: self.central.subscribe(hs.ACCESS_POINTS_COUNT),
                             "access points")
            self.rng.choices(choices, weights)[0]()
            self.take_texts()
            self.watch_lists()
            if self.record.stop.is_set():
                raise Ended
        if self.rng.random() < 0.3:
            self.drop_mid_text()
        self.record.action("halvex", "drop link")
        self.central.close()
        self.central = None
        self.pause(self.rng.uniform(0.0, 1.5))

    def take_texts(self):
        while self.central.texts:
            self.texts.received(self.central.texts.popleft())

    def configure(self):
        chosen = {}
        for name in self.rng.sample(sorted(self.settings), self.rng.randint(1, 3)):
            setting = self.settings[name]
            if setting.kind == "trigger":
                # An installation that fails and an alarm sound, now and then.
                if name in ("install_update", "alarm") and self.rng.random() < 0.7:
                    continue
                chosen[name] = True
            elif setting.kind == "switch":
                chosen[name] = self.rng.random() < 0.5
            elif setting.kind == "scale":
                chosen[name] = self.rng.choice((0.5, 1.0, 1.25, 1.5, 2.0, 3.0))
            elif name == "min_free_space":
                chosen[name] = self.rng.choice((1, 5, 10, 20, 99, 100, 255))
            else:
                chosen[name] = self.rng.randint(1, 255)
        if chosen:
            self.guarded("configure", lambda: self.central.configure(**chosen), str(chosen))

    def send_text(self):
        number, text = self.texts.new_halvex_text(self.rng)
        self.guarded("send text", lambda: self.central.send_text(text), f"h{number} "
                     f"({len(text.encode())} bytes)")
        self.texts.acknowledged(number)

    def drop_mid_text(self):
        """Writes the first chunks of a text and drops the link before its end."""
        number, text = self.texts.new_halvex_text(self.rng, cut=True)
        data = text.encode() + b"\0"
        chunks = [data[i:i + hs.TEXT_CHUNK_SIZE] for i in range(0, len(data), hs.TEXT_CHUNK_SIZE)]
        cut = self.rng.randrange(len(chunks))
        if not self.central.subscribed(hs.RECEIVE_TEXT_RECEIVED):
            self.guarded("subscribe", lambda: self.central.subscribe(hs.RECEIVE_TEXT_RECEIVED),
                         "text acknowledgements")
        for chunk in chunks[:cut]:
            self.guarded("write chunk", lambda: self.central.write(hs.RECEIVE_TEXT_STREAM, chunk),
                         f"h{number}")
        self.record.action("halvex", "cut text", f"h{number} after {cut} of {len(chunks)} chunks")

    def idle(self):
        ends = time.monotonic() + self.rng.uniform(0.1, 2.0)
        self.record.action("halvex", "listen")
        while time.monotonic() < ends and not self.record.stop.is_set():
            try:
                self.central.poll(max(0.0, ends - time.monotonic()))
            except hs.Disconnected as error:
                raise Broken(f"the node dropped the link while the Halvex listened ({error})") \
                    from None
            self.take_texts()
            self.watch_lists()

    def read(self):
        """Any characteristic the node offers for reading."""
        readable = [c["uuid"] for service in self.central.services
                    for c in service["characteristics"] if "read" in c["properties"]]
        characteristic = self.rng.choice(readable)
        self.guarded("read", lambda: self.central.read(characteristic), characteristic)

    def read_list(self, kind, count_characteristic, slots, flags):
        """Reads a list as the Halvex shows it: every slot of the count last
        published, with its flags; each read is one bounded request."""
        counts = [n.value for n in self.central.notifications
                  if n.characteristic == count_characteristic]
        count = counts[-1][0] if counts and counts[-1] else 0
        self.record.action("halvex", "show list", f"{count} {kind}")
        for slot in slots[:count]:
            self.guarded("read", lambda: (self.central.read(slot), self.central.read(slot, flags)),
                         f"{kind} slot")

    def access_points(self):
        self.read_list("access points", hs.ACCESS_POINTS_COUNT, hs.ACCESS_POINTS,
                       hs.ACCESS_POINT_FLAGS)

    def devices(self):
        self.read_list("devices", hs.BLUETOOTH_DEVICES_COUNT, hs.BLUETOOTH_DEVICES,
                       hs.BLUETOOTH_DEVICE_FLAGS)

    def watch_lists(self):
        """The access-point lists the node published since the last look:
        one that is not empty, published a while after a fault was repaired,
        shows that the node lists again."""
        notifications = self.central.notifications
        while self.seen_notifications < len(notifications):
            notification = notifications[self.seen_notifications]
            self.seen_notifications += 1
            if notification.characteristic == hs.ACCESS_POINTS_COUNT and notification.value[:1] \
                    not in (b"", b"\0"):
                self.probes.met("list the access points", after=1.0)

    def wifi(self):
        visible = [point.ssid for point in ACCESS_POINTS] + list(UNKNOWN_SSIDS)
        ssid = self.rng.choice(visible)
        request = self.rng.choice(("activate", "add", "remove"))
        if request == "activate":
            self.guarded("activate Wi-Fi", lambda: self.central.activate_wifi(ssid), ssid)
        elif request == "remove":
            self.guarded("remove Wi-Fi", lambda: self.central.remove_wifi(ssid), ssid)
        else:
            password = secrets.token_urlsafe(9)
            self.secrets.add(password)
            self.guarded("add Wi-Fi", lambda: self.central.add_wifi(ssid, password), ssid)

    def holding_brltty(self):
        """While the node is to start brltty again after it was killed,
        nothing asks it for what stops brltty on purpose: a scan, another
        display."""
        return self.probes.pending("start brltty again")

    def accessory(self):
        if self.holding_brltty():
            return
        device = self.rng.choice(ACCESSORIES)["address"]
        kind = self.rng.choice(tuple(hs.DEVICE_TYPES))
        request = self.rng.choice(("add", "remove", "display"))
        if request == "add":
            self.guarded("add device", lambda: self.central.add_device(
                device, kind, self.rng.random() < 0.3), f"{device} {kind}")
        elif request == "remove":
            self.guarded("remove device", lambda: self.central.remove_device(device, kind),
                         f"{device} {kind}")
        else:
            self.guarded("activate display", lambda: self.central.activate_display(device), device)

    def subscription(self):
        what, characteristic = self.rng.choice((
            ("texts", hs.TEXT_STREAM), ("access points", hs.ACCESS_POINTS_COUNT),
            ("devices", hs.BLUETOOTH_DEVICES_COUNT)))
        enable = not self.central.subscribed(characteristic)
        if enable and characteristic == hs.BLUETOOTH_DEVICES_COUNT and self.holding_brltty():
            return
        if not enable and characteristic == hs.ACCESS_POINTS_COUNT and \
                self.probes.pending("list the access points"):
            return
        self.guarded("subscribe" if enable else "unsubscribe",
                     lambda: self.central.subscribe(characteristic, enable), what)

    def peripherals(self):
        other = hs.address_text(self.rng.getrandbits(48) or 1)
        self.guarded("peripherals", lambda: self.central.set_peripherals_addresses(
            other, self.rng.choice((None, other))), other)


def settings_form(rng, leave_out=None):
    values = dict(APPLICATION_SETTINGS)
    for key in values:
        values[key] = rng.choice(("0", "1")) if key != "fontsScale" else rng.choice(
            ("1", "1.25", "2", "0.5"))
    if leave_out:
        del values[leave_out]
    return "&".join(f"{key}={value}" for key, value in values.items()).encode()


class Application(Actor):
    """The recognition application on keep-alive connections: every path,
    right and wrong bodies, and the only one that collects the user's texts,
    so that their order is the node's."""

    def __init__(self, record, seed, port, texts):
        super().__init__("application", record, seed)
        self.port = port
        self.texts = texts
        self.connection = Connection(port, timeout=REQUEST_BOUND)

    def play(self):
        requests = (
            (self.settings, 30), (self.phrase, 20), (self.form, 10), (self.plain, 8),
            (self.wrong, 4), (self.fresh_connection, 3),
        )
        choices, weights = zip(*requests)
        try:
            while not self.record.stop.is_set():
                self.rng.choices(choices, weights)[0]()
                self.pause(self.rng.uniform(0.0, 0.3))
        except Ended:
            pass
        finally:
            self.connection.close()

    def request(self, path, body, expected, method=None):
        method = method or self.rng.choice(("POST", "POST", "GET", "PUT"))
        self.record.action("application", f"{method} {path}", f"{len(body)} bytes")
        started = time.monotonic()
        try:
            status = self.connection.request(path, body, method)
        except (OSError, ValueError, IndexError) as error:
            self.connection.close()
            raise Broken(f"{method} {path}: no reply within {REQUEST_BOUND:.0f} s "
                         f"({type(error).__name__}: {error}) after "
                         f"{time.monotonic() - started:.1f} s") from None
        self.record.checked()
        if status != expected:
            raise Broken(f"{method} {path} with {body[:80]!r}: status {status}, not {expected}")
        return self.connection.body

    def settings(self):
        reply = json.loads(self.request("/settings", settings_form(self.rng), 200))
        self.texts.collected(reply["userTexts"])

    def drain(self):
        """Collects until every acknowledged text has come, or the bound passes."""
        deadline = time.monotonic() + DELIVERY_BOUND
        while self.texts.pending_acknowledged() and time.monotonic() < deadline:
            self.settings()
            time.sleep(0.2)

    def phrase(self):
        if self.rng.random() < 0.03:
            # Not JSON: the node takes it for an empty phrase.
            self.request("/text", b'{"chat": {"phrase": ', 200)
            return
        text = self.texts.new_phrase(self.rng)
        self.request("/text", json.dumps({"chat": {"phrase": text}}).encode(), 200)

    def form(self):
        path, body = self.rng.choice((
            ("/microphone", f"usingMicrophoneArray={self.rng.choice('01')}"),
            ("/fonts", f"newScale={self.rng.choice(('1', '1.5', '2.25', 'abc'))}"),
        ))
        self.request(path, body.encode(), 200)

    def plain(self):
        self.request(self.rng.choice(("/clear_texts", "/remove_last", "/saveVoltage")), b"", 200)

    def wrong(self):
        path, body, status = self.rng.choice((
            ("/status", b"", 404),
            ("/settings/", settings_form(self.rng), 404),
            ("/microphone", b"microphone=1", 400),
            ("/fonts", b"scale=2", 400),
            ("/settings", settings_form(self.rng, self.rng.choice(sorted(APPLICATION_SETTINGS))),
             400),
        ))
        self.request(path, body, status)

    def fresh_connection(self):
        self.record.action("application", "new connection")
        self.connection.close()


class RoughClient(Actor):
    """Slow and oversized requests, on connections of their own, on paths
    that do not collect texts."""

    def __init__(self, record, seed, port):
        super().__init__("rough", record, seed)
        self.port = port

    def play(self):
        try:
            while not self.record.stop.is_set():
                self.rng.choice((self.slow, self.oversized_body, self.oversized_headers,
                                 self.idle))()
                self.pause(self.rng.uniform(0.5, 3.0))
        except Ended:
            pass

    def exchange(self, kind, parts, delay, expected):
        """Sends `parts` with `delay` seconds between them and reads the
        status line; every wait is bounded."""
        self.record.action("rough", kind)
        started = time.monotonic()
        reply = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=REQUEST_BOUND) as sock:
            try:
                try:
                    for part in parts:
                        sock.sendall(part)
                        if delay:
                            self.pause(delay)
                except (ConnectionResetError, BrokenPipeError):
                    # The node answers an oversized request as soon as it
                    # knows, and may close before the rest is sent; its
                    # reply waits to be read.
                    pass
                while b"\r\n" not in reply:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            except ConnectionResetError:
                pass
            except socket.timeout:
                raise Broken(f"{kind}: no reply within {REQUEST_BOUND:.0f} s after "
                             f"{time.monotonic() - started:.1f} s") from None
        self.record.checked()
        status = reply.split(b" ", 2)[1].decode(errors="replace") if reply.count(b" ") else "none"
        if status != str(expected):
            raise Broken(f"{kind}: status {status}, not {expected}")

    def slow(self):
        body = f"newScale={self.rng.choice(('1', '1.5'))}".encode()
        request = (b"POST /fonts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(body), body))
        step = self.rng.randint(4, 16)
        self.exchange("slow request", [request[i:i + step] for i in range(0, len(request), step)],
                      self.rng.uniform(0.05, 0.4), 200)

    def oversized_body(self):
        size = self.rng.choice((513 * 1024, 2 * 1024 * 1024))
        head = (b"POST /text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                b"Content-Type: application/json\r\n\r\n" % size)
        self.exchange("oversized body", [head, b"x" * 65536], 0, 413)

    def oversized_headers(self):
        head = (b"POST /microphone HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "
                + b"y" * (17 * 1024) + b"\r\nContent-Length: 0\r\n\r\n")
        self.exchange("oversized headers", [head[i:i + 4096] for i in range(0, len(head), 4096)],
                      0, 400)

    def idle(self):
        """A connection that sends nothing for a while, then asks."""
        self.exchange("late request", [b"", b"POST /saveVoltage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            b"Content-Length: 0\r\n\r\n"],
                      self.rng.uniform(1.0, 5.0), 200)


class Chaos(Actor):
    """Kills the node's peers and starts them again, at random."""

    def __init__(self, record, seed, peers, network_manager, probes):
        super().__init__("chaos", record, seed)
        self.peers = peers
        self.network_manager = network_manager
        self.probes = probes
        self.killed_brltty = None

    def play(self):
        # Each fault with what the node must do again after it, and its weight.
        faults = ((self.brltty, "start brltty again", 3),
                  (self.pulseaudio, "play on the sound server again", 3),
                  (self.network_manager_restart, "list the access points", 3))
        try:
            while True:
                self.pause(self.rng.uniform(*FAULT_SPACING))
                # A fault waits until the node came back from the last one of
                # its kind, which so gets its whole time to.
                ready = [(fault, weight) for fault, probe, weight in faults
                         if not self.probes.pending(probe)]
                if ready:
                    choices, weights = zip(*ready)
                    self.rng.choices(choices, weights)[0]()
        except Ended:
            pass

    def brltty(self):
        braille = self.peers.braille
        pid = braille.pid()
        # The node takes a brltty that ends within a second of its start for
        # one that cannot start, and does not start it again.
        if not braille.running() or process_age(pid) < 2.0:
            self.record.action("chaos", "no brltty to kill")
            return
        self.record.fault("kill brltty")
        braille.kill_brltty()
        self.killed_brltty = pid
        self.probes.expect("start brltty again", "brltty was killed")

    def brltty_again(self):
        braille = self.peers.braille
        return braille.pid() != self.killed_brltty and braille.running()

    def pulseaudio(self):
        self.record.fault("restart PulseAudio")
        self.peers.pulse.restart()
        self.probes.expect("play on the sound server again", "PulseAudio was restarted")

    def network_manager_restart(self):
        self.record.fault("restart NetworkManager")
        self.network_manager.restart()
        self.probes.expect("list the access points", "NetworkManager was restarted")


def pair_display(peers):
    """The display of the settings, paired in BlueZ."""
    peers.bluez.call("/", "org.bluez.Mock", "PairDevice", peers.bluez.adapter,
                     ACCESSORIES[0]["address"], 7936)


def process_age(pid):
    """Seconds since the process started, from its start time in /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    with open("/proc/uptime") as uptime:
        now = float(uptime.read().split()[0])
    return now - int(fields[19]) / os.sysconf("SC_CLK_TCK")


def process_figures(pid):
    """The node's resident memory in KiB and its open descriptors."""
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def slope(samples):
    """Least-squares slope of (seconds, value) samples, per minute."""
    if len(samples) < 2:
        return 0.0
    mean_t = sum(t for t, _ in samples) / len(samples)
    mean_v = sum(v for _, v in samples) / len(samples)
    spread = sum((t - mean_t) ** 2 for t, _ in samples)
    if spread == 0:
        return 0.0
    return 60.0 * sum((t - mean_t) * (v - mean_v) for t, v in samples) / spread


class Soak:
    def __init__(self, options):
        self.options = options
        self.seed = options.seed
        self.record = Record()
        self.texts = Texts(self.record)
        self.probes = Probes(self.record)
        self.secrets = set()
        self.samples = []
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="sightrelay-soak-"))
        self.cleanups = []
        self.uploads = None
        self.uploads_received = 0
        self.output = None

    def prepare(self):
        radio = self.work / "radio"
        self.radio = radio
        self.sandbox = Sandbox(self.work / "root")
        self.port = free_port()
        chat_password = secrets.token_urlsafe(12)
        furnish(self.sandbox, self.port, password=chat_password,
                log_archive="/tmp/recognition-module.log")
        self.secrets.add(chat_password)
        # Something for the log archive to hold, and the alarm sound.
        self.sandbox.write("/var/log/syslog", "soak: system log of the sandbox\n")
        self.sandbox.path("/tmp").mkdir()
        # Log sending on from the start; the Halvex turns it off and on.
        self.sandbox.write("/home/pi/sendLogs.txt", "")
        self.sandbox.write("/home/pi/tessary/data/sound.raw", bytes(range(256)) * 64)
        packages = Packages(self.work / "standins")
        (self.work / "standins").mkdir()
        packages.set(installed="1.0.2", candidate="1.0.2")
        packages.exit_with("update_recognition_module", 1)
        packages.install_into(self.sandbox)
        self.packages = packages

        self.peers = NodePeers(self.sandbox.root, self.work / "peers", radio)
        self.peers.start()
        self.cleanups.append(self.peers.stop)
        self.peers.classic(list(ACCESSORIES))
        pair_display(self.peers)
        self.network_manager = NetworkManagerMock(self.peers.bus.address, str(self.work),
                                                  ACCESS_POINTS)
        self.network_manager.start()
        self.cleanups.append(self.network_manager.stop)

        ftp_password = secrets.token_hex(5)
        self.secrets.add(ftp_password)
        uploads = self.work / "uploads"
        uploads.mkdir()
        self.uploads = uploads
        server = subprocess.Popen(
            ["/usr/bin/python3", ftp_server.__file__],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        server.stdin.write((json.dumps([{"user": "soak@example.org", "password": ftp_password,
                                         "home": str(uploads), "permissions": "elradfmw"}])
                            + "\n").encode())
        server.stdin.flush()
        ftp_port = int(server.stdout.readline())
        self.cleanups.append(lambda: (server.stdin.close(), server.wait(timeout=30)))
        # A braille display saved, which the node looks for at start.
        display = ACCESSORIES[0]
        write_settings(self.sandbox, logServerUrl=f"ftp://127.0.0.1:{ftp_port}/",
                       logServerUserName="soak@example.org", logServerPassword=ftp_password,
                       brailleDisplayMacAddress=hs.address_number(display["address"]),
                       brailleDisplayName=display["name"])

    def start_node(self):
        environment = self.sandbox.environment(self.radio, ADDRESS,
                                               standins=self.packages.directory,
                                               **self.peers.node_options())
        self.node = subprocess.Popen(
            [*self.options.emulator, self.options.program], env=environment, cwd=self.work,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(self.node.stdout)
        self.cleanups.append(self.stop_node)
        hs.wait_for_advertisement(ADDRESS, str(self.radio), timeout=RECOVERY_BOUND)

    def stop_node(self):
        if self.node.poll() is None:
            self.node.kill()
            self.node.wait()
        self.output.close()
        (self.work / "sightrelay.log").write_text(self.output.text() + "\n")

    def watch(self):
        """The checks that need no peer: the node's life, its log, its
        figures, and the deadlines of deliveries and recoveries."""
        scanned = 0
        next_sample = time.monotonic()
        while not self.record.stop.wait(0.5):
            now = time.monotonic()
            code = self.node.poll()
            if code is not None:
                raise Broken(f"the node ended with status {code}")
            lines = self.output.lines[scanned:]
            scanned += len(lines)
            for line in lines:
                for secret in list(self.secrets):
                    if secret in line:
                        raise Broken(f"a secret stands in the node's log: {line!r}")
            self.record.checked(len(lines))
            overdue = self.texts.overdue(now)
            if overdue is not None:
                raise Broken(f"h{overdue}, acknowledged by the node, did not reach the "
                             f"application within {DELIVERY_BOUND:.0f} s")
            self.probes.check(now)
            self.recoveries()
            if now >= next_sample:
                self.samples.append((now - self.record.started, *process_figures(self.node.pid)))
                next_sample += SAMPLE_EVERY

    def recoveries(self):
        """The recoveries seen from outside the node's protocols."""
        if self.probes.pending("start brltty again") and self.chaos.brltty_again():
            self.probes.met("start brltty again")
        if self.probes.pending("play on the sound server again") and \
                self.peers.pulse.sink_inputs():
            self.probes.met("play on the sound server again")

    def run(self):
        print(f"soak: seed {self.seed}, {self.options.seconds:.0f} s; every request answered "
              f"within {REQUEST_BOUND:.0f} s, texts delivered within {DELIVERY_BOUND:.0f} s, "
              f"recovery after a fault within {RECOVERY_BOUND:.0f} s", flush=True)
        try:
            self.prepare()
            self.start_node()
            actors = [
                Halvex(self.record, self.seed, self.radio, self.texts, self.probes, self.secrets),
                Application(self.record, self.seed, self.port, self.texts),
                RoughClient(self.record, self.seed, self.port),
                Chaos(self.record, self.seed, self.peers, self.network_manager, self.probes),
            ]
            self.chaos = actors[-1]
            for actor in actors:
                actor.start()
            timer = threading.Timer(self.options.seconds, self.record.stop.set)
            timer.daemon = True
            timer.start()
            try:
                self.watch()
            except Broken as broken:
                self.record.broken(f"watch: {broken}")
            timer.cancel()
            for actor in actors:
                actor.join(REQUEST_BOUND * 2)
                if actor.is_alive():
                    self.record.broken(f"{actor.name} did not end: the node holds it")
            if self.record.failure is None:
                self.finish(actors[1])
        except Broken as broken:
            self.record.broken(f"set-up: {broken}")
        except Exception as error:  # noqa: BLE001 - reported with the seed, as any failure
            self.record.broken(f"set-up: {type(error).__name__}: {error}")
        finally:
            self.uploads_received = len(list(self.uploads.iterdir())) if self.uploads else 0
            for cleanup in reversed(self.cleanups):
                try:
                    cleanup()
                except Exception as error:  # noqa: BLE001 - the rest is still cleaned up
                    print(f"soak: cleaning up: {error}", file=sys.stderr)
            if not self.options.keep:
                subprocess.run(["rm", "-rf", str(self.work)])
        return self.report()

    def finish(self, application):
        """The last deliveries, the memory figures, and an orderly stop."""
        try:
            # The recoveries under way when the run ended are waited for; the
            # Halvex that would see the access points again has gone.
            self.probes.forget("list the access points")
            while self.probes.waiting:
                self.probes.check(time.monotonic())
                self.recoveries()
                time.sleep(0.2)
            application.drain()
            overdue = self.texts.pending_acknowledged()
            if overdue:
                raise Broken(f"h{overdue[0]}, acknowledged by the node, never reached the "
                             f"application")
            self.check_growth()
            self.node.send_signal(signal.SIGTERM)
            try:
                code = self.node.wait(timeout=RECOVERY_BOUND)
            except subprocess.TimeoutExpired:
                raise Broken(f"the node did not end within {RECOVERY_BOUND:.0f} s of SIGTERM") \
                    from None
            if code != 0:
                raise Broken(f"the node ended with status {code} on SIGTERM")
        except Broken as broken:
            self.record.broken(f"end: {broken}")

    def warm(self):
        """The samples after the warm-up: the first quarter of the run, at
        least 5 s."""
        warm_up = max(5.0, self.options.seconds / 4)
        return [sample for sample in self.samples if sample[0] >= warm_up]

    def check_growth(self):
        warm = self.warm()
        if len(warm) < 2:
            return
        span = (warm[-1][0] - warm[0][0]) / 60.0
        rss = slope([(t, r) for t, r, _ in warm]) * span
        descriptors = slope([(t, d) for t, _, d in warm]) * span
        self.record.checked(2)
        # AddressSanitizer keeps freed memory in its quarantine, up to 256 MiB:
        # there resident memory grows by design, and only a leak check tells.
        if rss > RSS_GROWTH_LIMIT_KIB and not address_sanitized(self.options.program):
            raise Broken(f"resident memory grew by {rss:.0f} KiB after the warm-up")
        if descriptors > DESCRIPTOR_GROWTH_LIMIT:
            raise Broken(f"open descriptors grew by {descriptors:.1f} after the warm-up")

    def report(self):
        record = self.record
        elapsed = time.monotonic() - record.started
        by_actor = collections.Counter()
        for (actor, _), count in record.actions.items():
            by_actor[actor] += count
        warm = self.warm()
        print(f"soak: ran {elapsed:.0f} s, seed {self.seed}")
        print(f"actions: {sum(by_actor.values())} (" +
              ", ".join(f"{actor} {count}" for actor, count in sorted(by_actor.items())) + ")")
        print(f"faults injected: {sum(record.faults.values())} (" +
              ", ".join(f"{kind} {count}" for kind, count in sorted(record.faults.items())) + ")")
        print(f"invariant checks: {record.checks}")
        print(f"texts: {self.texts.halvex_next} from the Halvex, {self.texts.phrase_next} "
              f"phrases from the application; log uploads received: {self.uploads_received}")
        if warm:
            print(f"memory: resident {warm[0][1]} KiB after the warm-up, {warm[-1][1]} KiB at the "
                  f"end, slope {slope([(t, r) for t, r, _ in warm]):+.1f} KiB/min")
            print(f"descriptors: {warm[0][2]} after the warm-up, {warm[-1][2]} at the end, slope "
                  f"{slope([(t, d) for t, _, d in warm]):+.2f}/min")
        if record.failure:
            moment, message = record.failure
            print(f"\nsoak: INVARIANT BROKEN at {moment:.1f} s: {message}")
            print(f"replay: bench/soak --seed {self.seed}")
            print("last actions (and the last few of every actor before them):")
            recent = list(record.recent)
            shown = set(range(max(0, len(recent) - LAST_ACTIONS), len(recent)))
            for actor in ("halvex", "application", "rough", "fault", "chaos"):
                mine = [i for i, line in enumerate(recent) if line.split()[1] == actor]
                shown.update(mine[-8:])
            for index in sorted(shown):
                print(f"  {recent[index]}")
            if self.output:
                if "brltty" in message:
                    print("the node's last lines about brltty and the display:")
                    for line in [line for line in self.output.lines
                                 if "brltty" in line or "Braille display" in line][-20:]:
                        print(f"  {line}")
                print("the node's last lines:")
                for line in self.output.lines[-30:]:
                    print(f"  {line}")
            return 1
        print("soak: passed")
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the sightrelay to soak")
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("SOAK_SECONDS", "600")))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    # The node runs in the work directory.
    options.program = os.path.abspath(options.program)
    if options.seed is None:
        options.seed = secrets.randbelow(1 << 31)
    options.emulator = [part for part in os.environ.get("TESSARY_EMULATOR", "").split(";") if part]
    return Soak(options).run()


if __name__ == "__main__":
    sys.exit(main())
