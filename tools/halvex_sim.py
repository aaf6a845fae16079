"""A simulated Halvex: the controlling central of the nodes, on the simulated radio.

The nodes run on the simulated radio when started with TESSARY_BLE=sim. Each
advertises with a file DIR/ADDRESS.json and serves one central on the Unix
socket DIR/ADDRESS.sock, one JSON object per line in both directions.

Used as a command (tools/halvex-sim, see --help) and as a module:

    from halvex_sim import HalvexCentral
    with HalvexCentral("02:00:00:00:00:01", directory) as central:
        central.subscribe_telemetry()
        print(central.telemetry())
        central.configure(alarm=True, language=7)
        central.send_text("Hello")
        print(central.receive_text())

Standard library only.
"""

import argparse
import json
import os
import re
import select
import socket
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass


def uuid16(value):
    """The full UUID of a 16-bit value on the Bluetooth base UUID."""
    return f"{value:08x}-0000-1000-8000-00805f9b34fb"


DEFAULT_DIRECTORY = "/tmp/tessary-radio"
CLIENT_CHARACTERISTIC_CONFIGURATION = uuid16(0x2902)

SMART_CANE_SERVICE = uuid16(0x183B)
RECOGNITION_MODULE_SERVICE = uuid16(0x182A)
ROLES = {SMART_CANE_SERVICE: "smart-cane", RECOGNITION_MODULE_SERVICE: "recognition-module"}

TELEMETRY = uuid16(0x0002)
CONFIGURATION = uuid16(0x0001)
CONNECTION_TO_ACTIVATE = "49c0f63b-38a4-4007-8d14-aa03aa87c104"
CONNECTION_TO_REMOVE = "f4a1f558-f4f1-4954-bcff-867da0f3a96f"
PASSWORD = "b31ee1b5-597d-4a39-a124-58832df9be4e"
CONNECTION_TO_ADD = "875f5405-f5e1-4621-a96c-87d0176aa369"
ACCESS_POINTS_COUNT = "39d2f309-cc60-4e3d-97bc-d145b806efaf"
ACCESS_POINTS = (
    "96977886-3989-4050-b3ec-533b42d0b67d",
    "ac90933a-ed48-4fd6-8d3f-92b8c716b043",
    "5a1e2807-c4ef-4554-92d5-b590b0ee65ef",
    "7f0dc3e9-01ce-46ba-a74c-295276553d1d",
    "659630b1-0ff1-40fa-be91-64275897fddb",
    "4b34ef9c-beef-4ed1-b2e9-c8e93fd1322f",
    "67c11bce-4b85-4f2d-a9b8-7e96d987a875",
    "35008b29-6ea4-4f21-8eec-de308ddcb1a7",
    "c1f68bef-0091-42b9-acf3-94abd97b9026",
    "8e92a46f-2715-4a45-9b51-e47dbfa2cb4c",
)
PERIPHERALS_ADDRESSES = "14a40aa8-ed73-47d3-9845-cd3237b9e979"
DISPLAY_TO_ACTIVATE = "092ee1a3-70d2-4b1e-93ee-451771895192"
BLUETOOTH_DEVICE_TO_ADD = "c2734312-fa44-4e72-b07c-c48c8edbcbc2"
BLUETOOTH_DEVICE_TO_REMOVE = "c2734323-fa44-4e72-b07c-c48c8edbcbc2"
BLUETOOTH_DEVICES_COUNT = "adc33da8-8171-4d69-abb6-903954a9a9c2"
BLUETOOTH_DEVICES = (
    "d5e8bcab-c6ce-4648-bea8-99d922d3dc2d",
    "0fe43f5f-090d-4a10-9bf7-66253fca62e7",
    "3845da40-f9f6-4b6d-9bfe-08e4d87e8695",
    "4cca74ee-f462-435d-836f-f6b1c97ec801",
    "8c58365a-159c-438b-98b3-50679f4c3b87",
)
TEXT_STREAM = "5956febc-5605-4d60-876e-f2bacba9d882"
TEXT_RECEIVED = "9f153066-e824-4301-b634-b85223ed7f69"
UPDATE = "dd3e3fb8-0d4d-4fdf-a33c-02616fb37893"
RECEIVE_TEXT_STREAM = "25878f44-2cf9-4abd-9019-274a633a6c4c"
RECEIVE_TEXT_RECEIVED = "8cc10a5b-3290-4f9e-80cf-9bf85440ac5b"
# The smart cane's own characteristics.
IMAGE_ID = "d25c8045-dd6b-4cfa-bb87-d6e292fb625b"
SET_RECOGNIZING_OBJECTS = "6984ddc0-1a11-11ec-9621-0242ac130002"
GET_RECOGNIZING_OBJECTS = "6984e022-1a11-11ec-9621-0242ac130002"
SOS_PHONES = "c73e8099-19ca-4bc5-9668-a743a7896b33"
TIME = "2553499b-5565-4cad-a072-ef17071a37b5"
ACCESS_POINT_FLAGS = uuid16(0x0001)
BLUETOOTH_DEVICE_FLAGS = uuid16(0x0002)

TEXT_CHUNK_SIZE = 20
TELEMETRY_SIZE = 20
DEVICE_TYPES = {"braille-display": 0, "speaker": 1}
UPDATE_STATUSES = {
    1: "no update possible",
    2: "update available",
    3: "installation running",
    4: "installation failed",
}

SOS_PHONE_SLOTS = 3
_SOS_SLOT_SIZE = 6
SOS_PHONES_SIZE = SOS_PHONE_SLOTS * _SOS_SLOT_SIZE + 1
_SOS_NUMBER = re.compile(r"\A\+?[0-9]+\Z")

# The object classes of the recognizing-objects mask, bit 0 first; the bits
# above have no name.
OBJECT_CLASSES = (
    "BUS", "CAR", "ORANGE", "BANANA", "GLASS", "BOTTLE", "VASE", "BICYCLE", "FORK", "SOFA",
    "UMBRELLA", "TOOTHBRUSH", "KEYBOARD", "BOOK", "CAT", "BED", "CUP", "SPOON", "MICROWAVE_OVEN",
    "MOBILE_PHONE", "MONITOR", "CARROT", "COMPUTER_MOUSE", "SOFT_TOY", "BALL", "KNIFE",
    "SCISSORS", "LAPTOP", "OVEN", "REMOTE", "SINK", "BACKPACK", "TRAFFIC_LIGHT", "BENCH", "DOG",
    "TABLE", "CHAIR", "BAG", "SANDWICH", "PLATE", "TOILET_HAIR", "DRYER", "REFRIGERATOR",
    "FLOWER", "CLOCK", "MAN", "SUITCASE", "APPLE",
)

_ADDRESS = re.compile(r"\A(?:[0-9A-F]{2}:){5}[0-9A-F]{2}\Z")


class HalvexError(Exception):
    """Anything that went wrong between the central and a node."""


class ConnectionFailed(HalvexError):
    """No node could be reached at the address."""


class Disconnected(HalvexError):
    """The node closed the connection."""


class Timeout(HalvexError):
    """What the central waited for did not come in time."""


class GattError(HalvexError):
    """The node refused a request; the message is its reason."""


def radio_directory():
    """The directory of the simulated radio, as the nodes choose it."""
    return os.environ.get("TESSARY_SIM_DIR") or DEFAULT_DIRECTORY


def normalize_address(address):
    """The upper-case colon form of a Bluetooth address; ValueError if it is none."""
    text = str(address).upper()
    if not _ADDRESS.match(text):
        raise ValueError(f"not a Bluetooth address: {address!r}")
    return text


def address_number(address):
    """The 48-bit address as the number the node reads, 64 bits little-endian."""
    return int(normalize_address(address).replace(":", ""), 16)


def address_text(number):
    text = f"{number & 0xFFFFFFFFFFFF:012X}"
    return ":".join(text[i:i + 2] for i in range(0, 12, 2))


def _address_bytes(address):
    return address_number(address).to_bytes(8, "little")


def _device_type(kind):
    if kind in DEVICE_TYPES.values():
        return kind
    if kind in DEVICE_TYPES:
        return DEVICE_TYPES[kind]
    raise ValueError(f"device type must be one of {', '.join(DEVICE_TYPES)}: {kind!r}")


# --- Advertisements ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Advertisement:
    address: str
    name: str
    services: tuple
    tx_power: bool

    @property
    def role(self):
        """smart-cane, recognition-module, or None for a node of another kind."""
        for service in self.services:
            if service in ROLES:
                return ROLES[service]
        return None


def _read_advertisement(path):
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        return Advertisement(
            address=normalize_address(data["address"]),
            name=str(data["name"]),
            services=tuple(str(s).lower() for s in data["services"]),
            tx_power=bool(data["txPower"]),
        )
    except (OSError, ValueError, KeyError, TypeError):
        # Someone else's file, or one half removed: not an advertisement.
        return None


def scan(directory=None):
    """The nodes advertising in the radio directory, by address."""
    directory = directory or radio_directory()
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        return []
    found = []
    for name in names:
        if name.endswith(".json"):
            advertisement = _read_advertisement(os.path.join(directory, name))
            if advertisement and name == advertisement.address + ".json":
                found.append(advertisement)
    return found


def wait_for_advertisement(address, directory=None, timeout=10.0):
    """Waits until the node at `address` advertises and returns its advertisement."""
    address = normalize_address(address)
    path = os.path.join(directory or radio_directory(), address + ".json")
    deadline = time.monotonic() + timeout
    while True:
        advertisement = _read_advertisement(path)
        if advertisement:
            return advertisement
        if time.monotonic() >= deadline:
            raise Timeout(f"{address} did not advertise within {timeout} s")
        time.sleep(0.02)


# --- Telemetry ----------------------------------------------------------------------------------


def _ipv4(record):
    number = int.from_bytes(record[4:8], "little")
    return ".".join(str(number >> shift & 0xFF) for shift in (24, 16, 8, 0))


def _flag(index, bit=0):
    return lambda r: bool(r[index] >> bit & 1)


def _byte(index):
    return lambda r: r[index]


def _word(index):
    return lambda r: int.from_bytes(r[index:index + 2], "little")


_COMMON_TELEMETRY = (
    ("power_level", _byte(0)),
    ("sending_logs", lambda r: r[1] != 0),
    ("local_alarm_requested", lambda r: r[2] != 0),
    ("min_free_space", _byte(3)),
    ("wifi_ip_address", _ipv4),
    ("braille_connected_via_usb", lambda r: r[8] != 0),
)

_ROLE_TELEMETRY = {
    "smart-cane": (
        ("ranger_field", _byte(9)),
        ("debug_mode", _flag(10, 0)),
        ("use_embedded_speaker", _flag(10, 1)),
        ("button_function_2", lambda r: r[10] >> 2 & 0x0F),
        ("audio_volume", _byte(11)),
        ("speech_speed", _word(12)),
        ("voice_type", _byte(14)),
        ("added_faces_count", _byte(15)),
        ("install_updates_automatically", lambda r: r[16] != 0),
        ("update_status", _byte(17)),
        ("read_instruction_on_start", lambda r: r[18] != 0),
        ("button_function_0", lambda r: r[19] & 0x0F),
        ("button_function_1", lambda r: r[19] >> 4),
    ),
    "recognition-module": (
        ("install_updates_automatically", lambda r: r[9] != 0),
        ("update_status", _byte(10)),
        ("use_external_microphone", lambda r: r[11] != 0),
        ("push_to_recognize", lambda r: r[12] != 0),
        ("fonts_scale", lambda r: r[14] / 10),
        ("online_chat", _flag(15, 0)),
        ("online_chat_comments", _flag(15, 1)),
        ("use_demo_mode", _flag(16, 0)),
        ("save_sound", _flag(16, 1)),
        ("connections_count", _word(17)),
        ("ethernet_connected", lambda r: r[19] != 0),
    ),
}


def decode_telemetry(record, role):
    """The telemetry record field by field: the common share and the role's."""
    record = bytes(record)
    if len(record) < TELEMETRY_SIZE:
        raise ValueError(f"a telemetry record has {TELEMETRY_SIZE} bytes, not {len(record)}")
    fields = _COMMON_TELEMETRY + _ROLE_TELEMETRY.get(role, ())
    return {name: decode(record) for name, decode in fields}


def describe_value(name, value):
    """A field's value as a person reads it."""
    if name in ("power_level", "min_free_space") and value == 0xFF:
        return "255 (not set)"
    if name == "update_status" and value in UPDATE_STATUSES:
        return f"{value} ({UPDATE_STATUSES[value]})"
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


# --- Configuration ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Setting:
    """A request the central can write into the configuration record.

    kind: trigger (any true value asks for it), switch (true or false), byte
    (1 to 255), volume (0 to 254, sent as value + 1), word (1 to 65535, two
    bytes), scale (a factor, sent in hundredths in two bytes), low or high (1
    to 15 in one half of the byte).
    """

    name: str
    offset: int
    kind: str

    @property
    def size(self):
        return 2 if self.kind in ("word", "scale") else 1


_COMMON_SETTINGS = (
    Setting("alarm", 0, "trigger"),
    Setting("identification", 1, "trigger"),
    Setting("min_free_space", 2, "byte"),
    Setting("language", 3, "byte"),
)

_ROLE_SETTINGS = {
    "smart-cane": (
        Setting("ranger_field", 4, "byte"),
        Setting("debug_mode", 5, "switch"),
        Setting("audio_volume", 6, "volume"),
        Setting("speech_speed", 7, "word"),
        Setting("voice_type", 9, "byte"),
        Setting("clear_added_faces", 10, "trigger"),
        Setting("install_update", 11, "trigger"),
        Setting("install_updates_automatically", 12, "switch"),
        Setting("read_instruction_on_start", 13, "switch"),
        Setting("button_function_0", 14, "low"),
        Setting("button_function_1", 14, "high"),
        Setting("sending_logs", 15, "switch"),
        Setting("restore_previous_version", 16, "trigger"),
        Setting("use_embedded_speaker", 17, "switch"),
        Setting("button_function_2", 18, "byte"),
    ),
    "recognition-module": (
        Setting("install_update", 4, "trigger"),
        Setting("install_updates_automatically", 5, "switch"),
        Setting("use_external_microphone", 6, "switch"),
        Setting("push_to_recognize", 7, "switch"),
        Setting("fonts_scale", 9, "scale"),
        Setting("use_demo_mode", 11, "switch"),
        Setting("clear_screen", 12, "trigger"),
        Setting("online_chat", 13, "switch"),
        Setting("online_chat_comments", 14, "switch"),
        Setting("sending_logs", 15, "switch"),
        Setting("save_sound", 16, "switch"),
    ),
}

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")


def settings_of(role):
    """The configuration requests a node of `role` understands, by name."""
    return {s.name: s for s in _COMMON_SETTINGS + _ROLE_SETTINGS.get(role, ())}


def _boolean(setting, value):
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.lower() in _TRUE + _FALSE:
        return value.lower() in _TRUE
    raise ValueError(f"{setting.name} takes true or false, not {value!r}")


def _number(setting, value, low, high, kind=int):
    number = None
    fractional = kind is int and isinstance(value, float) and not value.is_integer()
    if not isinstance(value, bool) and not fractional:
        try:
            number = kind(value)
        except (TypeError, ValueError):
            pass
    if number is None or not low <= number <= high:
        raise ValueError(f"{setting.name} takes a number from {low} to {high}, not {value!r}")
    return number


def _encode(setting, value):
    """The byte values of one setting, from its offset on."""
    if setting.kind == "trigger":
        if not _boolean(setting, value):
            raise ValueError(f"{setting.name} is a request: leave it out to not make it")
        return [1]
    if setting.kind == "switch":
        return [2 if _boolean(setting, value) else 1]
    if setting.kind == "byte":
        return [_number(setting, value, 1, 255)]
    if setting.kind == "volume":
        return [_number(setting, value, 0, 254) + 1]
    if setting.kind in ("low", "high"):
        nibble = _number(setting, value, 1, 15)
        return [nibble if setting.kind == "low" else nibble << 4]
    if setting.kind == "word":
        return list(_number(setting, value, 1, 65535).to_bytes(2, "little"))
    hundredths = round(_number(setting, value, 0.01, 655.35, float) * 100)
    return list(hundredths.to_bytes(2, "little"))


def build_configuration(role, settings):
    """The configuration record that makes the requests in `settings` (name to value).

    A zero byte means "no change" to the node, so the record only needs to be
    long enough for the requests made.
    """
    known = settings_of(role)
    if not settings:
        raise ValueError("no configuration request given")
    record = bytearray()
    for name, value in settings.items():
        if name not in known:
            raise ValueError(f"a {role or 'node'} has no setting {name!r}; "
                             f"it has: {', '.join(known)}")
        setting = known[name]
        encoded = _encode(setting, value)
        record.extend(bytes(max(0, setting.offset + setting.size - len(record))))
        for i, byte in enumerate(encoded):
            record[setting.offset + i] |= byte
    return bytes(record)


# --- Lists --------------------------------------------------------------------------------------


def _padded(flags, size):
    return bytes(flags) + bytes(max(0, size - len(flags)))


def decode_access_point(ssid, flags):
    flags = _padded(flags, 4)
    return {
        "ssid": bytes(ssid).decode("utf-8", "replace"),
        "saved": flags[0] != 0,
        "active": flags[1] != 0,
        "secured": flags[2] != 0,
        "strength": flags[3],
    }


def decode_device(name, flags):
    flags = _padded(flags, 12)
    kinds = {number: kind for kind, number in DEVICE_TYPES.items()}
    return {
        "name": bytes(name).decode("utf-8", "replace"),
        "address": address_text(int.from_bytes(flags[0:8], "little")),
        "paired": flags[8] != 0,
        "active": flags[9] != 0,
        "type": kinds.get(flags[10], flags[10]),
        "discovered": flags[11] != 0,
    }


def describe_device(device):
    """A device of the node's list on one line: address, name, type and the flags that are set."""
    flags = "".join(f"  {flag}" for flag in ("paired", "active", "discovered") if device[flag])
    return f"{device['address']}  {device['name']}  {device['type']}{flags}"


# --- The smart cane's SOS numbers and recognizing-objects mask ---------------------------------


def encode_sos_phones(phones):
    """The SOS-phones value of up to three numbers, each digits with an optional
    leading "+"; ValueError for anything the cane could not keep."""
    phones = list(phones)
    if len(phones) > SOS_PHONE_SLOTS:
        raise ValueError(f"the cane keeps at most {SOS_PHONE_SLOTS} SOS numbers, "
                         f"not {len(phones)}")
    value = bytearray(SOS_PHONES_SIZE)
    for index, phone in enumerate(phones):
        number = int(phone) if isinstance(phone, str) and _SOS_NUMBER.match(phone) else 0
        if not 0 < number < 1 << 48:
            raise ValueError(f"not an SOS number the cane can keep: {phone!r}")
        value[index * _SOS_SLOT_SIZE:(index + 1) * _SOS_SLOT_SIZE] = number.to_bytes(
            _SOS_SLOT_SIZE, "little")
        if phone.startswith("+"):
            value[-1] |= 1 << index
    return bytes(value)


def decode_sos_phones(value):
    """The SOS numbers of an SOS-phones value; an empty slot is left out."""
    value = bytes(value)
    if len(value) < SOS_PHONES_SIZE:
        raise ValueError(f"an SOS-phones value has {SOS_PHONES_SIZE} bytes, not {len(value)}")
    phones = []
    for index in range(SOS_PHONE_SLOTS):
        slot = value[index * _SOS_SLOT_SIZE:(index + 1) * _SOS_SLOT_SIZE]
        number = int.from_bytes(slot, "little")
        if number:
            phones.append(("+" if value[SOS_PHONES_SIZE - 1] >> index & 1 else "") + str(number))
    return phones


def object_classes(mask):
    """The names of the object classes a recognizing-objects mask enables."""
    return [name for bit, name in enumerate(OBJECT_CLASSES) if mask >> bit & 1]


def objects_mask(names):
    """The recognizing-objects mask that enables the object classes named."""
    mask = 0
    for name in names:
        if name.upper() not in OBJECT_CLASSES:
            raise ValueError(f"no object class {name!r}; there are: {', '.join(OBJECT_CLASSES)}")
        mask |= 1 << OBJECT_CLASSES.index(name.upper())
    return mask


# --- The central --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Notification:
    characteristic: str
    value: bytes
    service: str


class HalvexCentral:
    """One connection of a Halvex to one node.

    Every wait ends after `timeout` seconds with Timeout. The node's
    notifications are kept in `notifications`, oldest first. Chunks of the
    node's text stream are acknowledged as they arrive unless
    `auto_acknowledge` is false; complete texts wait in `texts`.
    """

    def __init__(self, address=None, directory=None, timeout=10.0, auto_acknowledge=True):
        self.directory = directory or radio_directory()
        self.address = normalize_address(address) if address else None
        self.timeout = timeout
        self.auto_acknowledge = auto_acknowledge
        self.services = []
        self.service = None
        self.role = None
        self.notifications = []
        self.texts = deque()
        self.text_chunks = []
        self.acknowledgements = 0
        self._socket = None
        self._input = b""
        self._next_id = 1
        self._replies = {}
        self._unawaited = set()
        self._text = bytearray()
        self._subscribed = set()
        self._consumed = {}

    # Connection

    def connect(self):
        """Connects and learns the node's services. Without an address, the
        only node advertising in the directory is chosen."""
        if self.address is None:
            found = scan(self.directory)
            if not found:
                raise ConnectionFailed(f"no node advertises in {self.directory}")
            if len(found) > 1:
                raise ConnectionFailed(
                    f"{len(found)} nodes advertise in {self.directory}; name one by its address")
            self.address = found[0].address
        path = os.path.join(self.directory, self.address + ".sock")
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            connection.connect(path)
        except OSError as error:
            connection.close()
            raise ConnectionFailed(
                f"{self.address} accepts no connection (not advertising, or busy with another "
                f"central): {error.strerror}") from None
        self._socket = connection
        self.services = self._request({"op": "services"})["services"]
        uuids = [s["uuid"] for s in self.services]
        known = [u for u in uuids if u in ROLES]
        if not uuids:
            raise HalvexError(f"{self.address} offers no service")
        self.service = known[0] if known else uuids[0]
        self.role = ROLES.get(self.service)
        return self

    def close(self):
        if self._socket:
            self._socket.close()
            self._socket = None

    def __enter__(self):
        return self.connect()

    def __exit__(self, *exc):
        self.close()

    def fileno(self):
        return self._socket.fileno()

    # GATT operations

    def read(self, characteristic, descriptor=None):
        request = {"op": "read", "service": self.service, "char": characteristic}
        if descriptor:
            request["desc"] = descriptor
        return bytes.fromhex(self._request(request)["value"])

    def write(self, characteristic, value, descriptor=None):
        """Writes with response: when it returns, the node has handled the
        write and its notifications caused by it have arrived."""
        self._request(self._write_request(characteristic, value, descriptor))

    def subscribe(self, characteristic, enable=True):
        self.write(characteristic, b"\x01\x00" if enable else b"\x00\x00",
                   CLIENT_CHARACTERISTIC_CONFIGURATION)
        if enable:
            self._subscribed.add(characteristic)
        else:
            self._subscribed.discard(characteristic)
            if characteristic == TEXT_STREAM:
                # The node ends the text it was sending: its first chunks
                # are no beginning of the next one.
                self._text.clear()

    def subscribed(self, characteristic):
        """Whether this central enabled the characteristic's notifications."""
        return characteristic in self._subscribed

    def poll(self, timeout=0.0):
        """Handles what the node sent within `timeout` seconds (None: waits
        for something); True when anything arrived."""
        return self._pump(None if timeout is None else time.monotonic() + timeout)

    def wait_for(self, condition, timeout=None):
        """Handles the node's lines until `condition()` holds."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while not condition():
            if not self._pump(deadline):
                raise Timeout(f"nothing came from {self.address} within {timeout} s")

    def notification(self, characteristic, timeout=None):
        """The oldest notification of `characteristic` not yet taken by this call."""
        def pending():
            return [i for i, n in enumerate(self.notifications)
                    if n.characteristic == characteristic and i >= self._consumed.get(characteristic, 0)]
        self.wait_for(lambda: pending(), timeout)
        index = pending()[0]
        self._consumed[characteristic] = index + 1
        return self.notifications[index].value

    def latest_notification(self, characteristic, timeout=None):
        """The newest notification of `characteristic`; waits if all were taken."""
        self.notification(characteristic, timeout)
        indexes = [i for i, n in enumerate(self.notifications)
                   if n.characteristic == characteristic]
        self._consumed[characteristic] = indexes[-1] + 1
        return self.notifications[indexes[-1]].value

    # Telemetry, configuration, update

    def subscribe_telemetry(self):
        """Subscribing to telemetry is what makes this central the node's Halvex."""
        self.subscribe(TELEMETRY)

    def telemetry(self, timeout=None):
        """The next telemetry record, decoded for the node's role."""
        return decode_telemetry(self.notification(TELEMETRY, timeout), self.role)

    def configure(self, **settings):
        """Writes one configuration record with the requests named; returns it."""
        record = build_configuration(self.role, settings)
        self.write(CONFIGURATION, record)
        return record

    def update_versions(self):
        """The installed and the available version, as far as the node sends them."""
        installed, _, available = self.read(UPDATE).decode("utf-8", "replace").partition("|")
        return installed, available

    # Texts

    def send_text(self, text, chunk_size=TEXT_CHUNK_SIZE):
        """Sends `text` in chunks, each acknowledged by the node before the next."""
        if RECEIVE_TEXT_RECEIVED not in self._subscribed:
            self.subscribe(RECEIVE_TEXT_RECEIVED)
        data = text.encode("utf-8") + b"\0"
        for start in range(0, len(data), chunk_size):
            before = self.acknowledgements
            self.write(RECEIVE_TEXT_STREAM, data[start:start + chunk_size])
            self.wait_for(lambda: self.acknowledgements > before)

    def subscribe_texts(self):
        """Subscribes to the node's text stream (the node may answer with texts of its own)."""
        self.subscribe(TEXT_STREAM)

    def receive_text(self, timeout=None):
        """The next complete text of the node."""
        if TEXT_STREAM not in self._subscribed:
            self.subscribe_texts()
        self.wait_for(lambda: self.texts, timeout)
        return self.texts.popleft()

    def acknowledge_text(self):
        """Acknowledges a chunk of the text stream (needed when not auto_acknowledge)."""
        self.write(TEXT_RECEIVED, b"\x01")

    # Lists

    def access_points(self, timeout=None):
        """The visible access points, once the node has published its list."""
        count = self._list_count(ACCESS_POINTS_COUNT, timeout)
        return [decode_access_point(self.read(slot), self.read(slot, ACCESS_POINT_FLAGS))
                for slot in ACCESS_POINTS[:count]]

    def devices(self, timeout=None):
        """The Bluetooth devices the node lists, once it has published them."""
        count = self._list_count(BLUETOOTH_DEVICES_COUNT, timeout)
        return [decode_device(self.read(slot), self.read(slot, BLUETOOTH_DEVICE_FLAGS))
                for slot in BLUETOOTH_DEVICES[:count]]

    def start_monitoring_devices(self):
        """Asks the node to look for braille displays and speakers: it
        publishes its list anew, then again whenever it changes, until
        stop_monitoring_devices() or the end of the connection."""
        self.subscribe(BLUETOOTH_DEVICES_COUNT)

    def stop_monitoring_devices(self):
        self.subscribe(BLUETOOTH_DEVICES_COUNT, False)

    def published_devices(self):
        """The devices of the newest list that has arrived (None before the
        first one), read from the node now."""
        counts = [n.value for n in self.notifications
                  if n.characteristic == BLUETOOTH_DEVICES_COUNT]
        if not counts:
            return None
        count = counts[-1][0] if counts[-1] else 0
        return [decode_device(self.read(slot), self.read(slot, BLUETOOTH_DEVICE_FLAGS))
                for slot in BLUETOOTH_DEVICES[:count]]

    def _device_lists(self):
        """How many lists the node has published so far."""
        return sum(1 for n in self.notifications if n.characteristic == BLUETOOTH_DEVICES_COUNT)

    def wait_for_devices(self, condition=lambda devices: True, timeout=None):
        """The node's newest device list once `condition(list)` holds for it;
        needs monitoring (start_monitoring_devices)."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            # Whatever has come is handled first: an older list is no answer.
            while self._pump(time.monotonic()):
                pass
            lists = self._device_lists()
            devices = self.published_devices()
            # A list that came while this one was read is newer, and the
            # records read may be of both: read again instead of waiting.
            if self._device_lists() != lists:
                continue
            if devices is not None and condition(devices):
                return devices
            if not self._pump(deadline):
                raise Timeout(f"the device list of {self.address} never became as awaited "
                              f"within {timeout} s; the newest: {devices}")

    def activate_wifi(self, ssid):
        self.write(CONNECTION_TO_ACTIVATE, ssid.encode("utf-8"))

    def remove_wifi(self, ssid):
        self.write(CONNECTION_TO_REMOVE, ssid.encode("utf-8"))

    def add_wifi(self, ssid, password=""):
        # The node keeps the password for the next connection to add only.
        self.write(PASSWORD, password.encode("utf-8"))
        self.write(CONNECTION_TO_ADD, ssid.encode("utf-8"))

    def activate_display(self, address, remove_on_disconnect=False):
        self.write(DISPLAY_TO_ACTIVATE,
                   _address_bytes(address) + bytes([0, int(bool(remove_on_disconnect))]))

    def add_device(self, address, kind, remove_on_disconnect=False):
        self.write(BLUETOOTH_DEVICE_TO_ADD, _address_bytes(address) +
                   bytes([_device_type(kind), int(bool(remove_on_disconnect))]))

    def remove_device(self, address, kind):
        self.write(BLUETOOTH_DEVICE_TO_REMOVE, _address_bytes(address) + bytes([_device_type(kind)]))

    def set_peripherals_addresses(self, other_node=None, audio_module=None):
        """Tells the node the other node's and the audio module's addresses."""
        self.write(PERIPHERALS_ADDRESSES,
                   (_address_bytes(other_node) if other_node else bytes(8)) +
                   (_address_bytes(audio_module) if audio_module else bytes(8)))

    # The smart cane's own

    def sos_phones(self):
        """The SOS numbers the cane holds, as it last published them."""
        return decode_sos_phones(self.read(SOS_PHONES))

    def set_sos_phones(self, phones):
        self.write(SOS_PHONES, encode_sos_phones(phones))

    def recognizing_objects(self, timeout=None):
        """The cane's recognizing-objects mask: subscribing makes it publish
        the mask; afterwards, the newest one it published."""
        if GET_RECOGNIZING_OBJECTS not in self._subscribed:
            self.subscribe(GET_RECOGNIZING_OBJECTS)
        return int.from_bytes(self.latest_notification(GET_RECOGNIZING_OBJECTS, timeout), "little")

    def set_recognizing_objects(self, mask):
        """Asks the cane for a new mask; it publishes the mask once its
        program accepts it."""
        if not 0 <= mask < 1 << 64:
            raise ValueError(f"a recognizing-objects mask has 64 bits: {mask!r}")
        self.write(SET_RECOGNIZING_OBJECTS, mask.to_bytes(8, "little"))

    # The wire

    def _list_count(self, characteristic, timeout):
        if characteristic not in self._subscribed:
            self.subscribe(characteristic)
        value = self.latest_notification(characteristic, timeout)
        return value[0] if value else 0

    def _write_request(self, characteristic, value, descriptor):
        request = {"op": "write", "service": self.service, "char": characteristic}
        if descriptor:
            request["desc"] = descriptor
        request["value"] = bytes(value).hex()
        return request

    def _send(self, fields):
        if not self._socket:
            raise Disconnected("not connected")
        identifier = self._next_id
        self._next_id += 1
        line = json.dumps({"id": identifier, **fields}, separators=(",", ":")) + "\n"
        try:
            self._socket.sendall(line.encode("utf-8"))
        except OSError as error:
            self.close()
            raise Disconnected(f"{self.address} is gone: {error.strerror}") from None
        return identifier

    def _request(self, fields):
        identifier = self._send(fields)
        self.wait_for(lambda: identifier in self._replies)
        reply = self._replies.pop(identifier)
        if reply.get("op") == "error":
            raise GattError(reply.get("error", "error"))
        return reply

    def _pump(self, deadline):
        """Reads and handles what arrives before `deadline`; False when
        nothing did."""
        if not self._socket:
            raise Disconnected("not connected")
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        readable, _, _ = select.select([self._socket], [], [], remaining)
        if not readable:
            return False
        try:
            data = self._socket.recv(65536)
        except OSError as error:
            # A node that took another central first resets this connection.
            data = b""
            reason = error.strerror
        else:
            reason = "closed the connection"
        if not data:
            self.close()
            raise Disconnected(f"{self.address}: {reason}")
        self._input += data
        *lines, self._input = self._input.split(b"\n")
        for line in lines:
            self._handle(line)
        return True

    def _handle(self, line):
        try:
            message = json.loads(line)
        except ValueError:
            raise HalvexError(f"the node sent a line that is not JSON: {line[:80]!r}") from None
        if not isinstance(message, dict):
            raise HalvexError(f"the node sent a line that is not a JSON object: {line[:80]!r}")
        if message.get("op") == "notify":
            try:
                notification = Notification(str(message["char"]), bytes.fromhex(message["value"]),
                                            str(message["service"]))
            except (KeyError, TypeError, ValueError):
                raise HalvexError(f"the node sent a malformed notification: {line[:80]!r}") from None
            self._on_notification(notification)
            return
        identifier = message.get("id")
        if identifier in self._unawaited:
            self._unawaited.discard(identifier)
            if message.get("op") == "error":
                raise GattError(f"acknowledgement refused: {message.get('error')}")
        elif identifier is None:
            raise HalvexError(f"the node refused a request: {message.get('error')}")
        else:
            self._replies[identifier] = message

    def _on_notification(self, notification):
        self.notifications.append(notification)
        if notification.characteristic == RECEIVE_TEXT_RECEIVED and notification.value == b"\x01":
            self.acknowledgements += 1
        elif notification.characteristic == TEXT_STREAM:
            self.text_chunks.append(notification.value)
            self._text += notification.value
            if notification.value.endswith(b"\0"):
                self.texts.append(self._text.split(b"\0", 1)[0].decode("utf-8", "replace"))
                self._text.clear()
            if self.auto_acknowledge:
                # Not waited for: the reply comes in order behind whatever
                # the caller waits for now.
                self._unawaited.add(self._send(self._write_request(TEXT_RECEIVED, b"\x01", None)))


# --- The command --------------------------------------------------------------------------------


def _print_json(value):
    print(json.dumps(value, ensure_ascii=False))


def _print_fields(fields, indent=""):
    width = max(len(name) for name in fields)
    for name, value in fields.items():
        print(f"{indent}{name:<{width}}  {describe_value(name, value)}")


def _setting_arguments(texts):
    settings = {}
    for text in texts:
        name, equals, value = text.partition("=")
        settings[name.strip()] = value.strip() if equals else True
    return settings


def _command_scan(args):
    found = scan(args.dir)
    if args.json:
        _print_json([{"address": a.address, "name": a.name, "services": list(a.services),
                      "role": a.role, "txPower": a.tx_power} for a in found])
        return
    if not found:
        print(f"no node advertises in {args.dir}")
    for advertisement in found:
        print(f"{advertisement.address}  {advertisement.name}  {advertisement.role or '-'}  "
              f"{' '.join(advertisement.services)}")


def _command_services(args, central):
    for service in central.services:
        print(service["uuid"])
        for c in service["characteristics"]:
            descriptors = f"  [{' '.join(c['descriptors'])}]" if c["descriptors"] else ""
            print(f"  {c['uuid']}  {','.join(c['properties'])}{descriptors}")


def _command_telemetry(args, central):
    central.subscribe_telemetry()
    for number in range(args.count):
        fields = central.telemetry()
        if args.json:
            _print_json(fields)
        else:
            if number:
                print()
            _print_fields(fields)
        sys.stdout.flush()


def _advertised_role(args):
    """The role of the node named (or of the only one), from its advertisement."""
    address = normalize_address(args.address) if args.address else None
    found = [a for a in scan(args.dir) if address in (None, a.address)]
    if len(found) != 1:
        raise ConnectionFailed(f"{address or 'no single node'} advertises in {args.dir}")
    return found[0].role


def _command_config(args):
    # The names are checked before connecting: every connection counts
    # towards the node's limit of disconnects.
    role = _advertised_role(args)
    if not args.settings:
        for setting in settings_of(role).values():
            print(f"{setting.name}  ({setting.kind})")
        return
    settings = _setting_arguments(args.settings)
    build_configuration(role, settings)
    with HalvexCentral(args.address, args.dir, args.timeout) as central:
        central.subscribe_telemetry()
        print(f"wrote {central.configure(**settings).hex()}")


def _command_send_text(args, central):
    central.subscribe_telemetry()
    central.send_text(" ".join(args.text))


def _command_receive(args, central):
    central.subscribe_telemetry()
    central.subscribe_texts()
    for _ in range(args.count):
        print(central.receive_text(timeout=args.wait))
        sys.stdout.flush()


def _command_lists(args, central):
    central.subscribe_telemetry()
    lists = {"accessPoints": central.access_points(), "devices": central.devices()}
    if args.json:
        _print_json(lists)
        return
    print(f"access points: {len(lists['accessPoints'])}")
    for point in lists["accessPoints"]:
        print(f"  {point['ssid']}  strength {point['strength']}"
              f"{'  saved' if point['saved'] else ''}{'  active' if point['active'] else ''}"
              f"{'  secured' if point['secured'] else ''}")
    _print_devices(lists["devices"])


def _print_devices(devices):
    print(f"devices: {len(devices)}")
    for device in devices:
        print(f"  {describe_device(device)}")


def _show_devices(args, devices):
    if args.json:
        _print_json(devices)
    else:
        _print_devices(devices)
    sys.stdout.flush()


def _watch_devices(args, central, seconds):
    """Shows every list the node publishes for `seconds` (None: until it
    disconnects or Ctrl-C)."""
    deadline = None if seconds is None else time.monotonic() + seconds
    shown = None
    while deadline is None or time.monotonic() < deadline:
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        try:
            devices = central.wait_for_devices(lambda listed: listed != shown,
                                               timeout=remaining if remaining is not None
                                               else 365 * 86400.0)
        except Timeout:
            return
        _show_devices(args, devices)
        shown = devices


def _command_devices(args, central):
    central.subscribe_telemetry()
    central.start_monitoring_devices()
    try:
        _watch_devices(args, central, args.seconds)
    except KeyboardInterrupt:
        pass
    central.stop_monitoring_devices()


def _listed(address):
    return lambda devices: any(device["address"] == address for device in devices)


def _device_request(args, central, send, listed_only=True):
    """Monitors until the node lists the device, sends the request, shows
    the lists that follow for --seconds, then stops monitoring. Unless
    `listed_only`, a device the node does not list is asked for all the same."""
    address = normalize_address(args.device)
    central.subscribe_telemetry()
    central.start_monitoring_devices()
    try:
        central.wait_for_devices(_listed(address))
    except Timeout:
        if listed_only:
            raise HalvexError(f"the node does not list {address}") from None
        print(f"{address} is not listed; asking all the same")
    send(address)
    print(f"asked: {args.command} {address}")
    sys.stdout.flush()
    _watch_devices(args, central, args.seconds)
    central.stop_monitoring_devices()


def _command_add_device(args, central):
    _device_request(args, central, lambda address: central.add_device(
        address, args.type, args.remove_on_disconnect))


def _command_activate_display(args, central):
    _device_request(args, central, lambda address: central.activate_display(
        address, args.remove_on_disconnect))


def _command_remove_device(args, central):
    # The saved devices are on the first list; one that is only found is
    # there once the node finds it again.
    _device_request(args, central, lambda address: central.remove_device(address, args.type),
                    listed_only=False)


def _command_sos(args, central):
    central.subscribe_telemetry()
    if args.phones:
        central.set_sos_phones(args.phones)
    for phone in central.sos_phones():
        print(phone)


def _mask_argument(text):
    try:
        return int(text, 0)
    except ValueError:
        return objects_mask(name for name in text.split(",") if name)


def _command_objects(args, central):
    asked = None if args.mask is None else _mask_argument(args.mask)
    central.subscribe_telemetry()
    mask = central.recognizing_objects()
    print(f"mask 0x{mask:016x}")
    for name in object_classes(mask):
        print(f"  {name}")
    if asked is not None:
        central.set_recognizing_objects(asked)
        print(f"asked for 0x{asked:016x}")


def _command_versions(args, central):
    central.subscribe_telemetry()
    installed, available = central.update_versions()
    print(f"installed: {installed}")
    print(f"available: {available}")


def _compact(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


def _command_watch(args, central):
    """Shows what the node sends until it disconnects, --seconds pass, or
    (with --input) standard input ends; with --input every line typed is
    sent to the node as a text."""
    central.subscribe_telemetry()
    central.subscribe_texts()
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    shown = 0
    typed = b""
    sources = [central.fileno()] + ([sys.stdin.fileno()] if args.input else [])
    while True:
        while shown < len(central.notifications):
            notification = central.notifications[shown]
            shown += 1
            if notification.characteristic == TELEMETRY:
                fields = decode_telemetry(notification.value, central.role)
                print("telemetry " + " ".join(
                    f"{name}={_compact(value)}" for name, value in fields.items()))
            elif notification.characteristic in (ACCESS_POINTS_COUNT, BLUETOOTH_DEVICES_COUNT):
                kind = ("access points" if notification.characteristic == ACCESS_POINTS_COUNT
                        else "devices")
                print(f"{kind}: {notification.value[0] if notification.value else 0}")
        while central.texts:
            print("text " + central.texts.popleft())
        sys.stdout.flush()
        remaining = None if deadline is None else deadline - time.monotonic()
        if remaining is not None and remaining <= 0:
            return
        try:
            readable, _, _ = select.select(sources, [], [], remaining)
            if central.fileno() in readable:
                central.poll()
        except (Disconnected, KeyboardInterrupt) as end:
            if isinstance(end, Disconnected):
                print("disconnected")
            return
        if args.input and sys.stdin.fileno() in readable:
            data = os.read(sys.stdin.fileno(), 4096)
            if not data:
                return
            typed += data
            *lines, typed = typed.split(b"\n")
            for line in lines:
                central.send_text(line.decode("utf-8", "replace"))
                print("sent " + line.decode("utf-8", "replace"))


def _braille_display():
    """The player of brltty's Virtual display beside this module, which the
    tests use too; loaded only for the display command."""
    import virtual_braille_display
    return virtual_braille_display


def _command_display(args):
    """Plays the braille display on the Virtual driver's socket of a brltty
    and prints its cells as the user feels them, each time they change; with
    --input every line of standard input is typed on the display's keys and
    sent with Enter, one key after the client has shown the last."""
    braille = _braille_display()
    output = threading.Lock()

    def show(drawing):
        with output:
            print(drawing, flush=True)

    display = braille.VirtualDisplay(args.socket, args.cells, braille.drawn(show))
    try:
        if not args.input:
            if args.seconds is not None:
                time.sleep(args.seconds)
                return
            while True:
                time.sleep(3600)
        if not display.wait_for(lambda events: any(event["event"] == "braille"
                                                   for event in events), args.timeout):
            raise Timeout(f"no brltty showed cells on {args.socket} within {args.timeout:g} s")
        for line in sys.stdin:
            for command in braille.typing_commands(line.rstrip("\n")):
                if not display.press(command, timeout=args.timeout):
                    print(f"halvex-sim: the cells did not change after {command}",
                          file=sys.stderr, flush=True)
    finally:
        display.close()


def _parser():
    parser = argparse.ArgumentParser(
        prog="halvex-sim",
        description="A simulated Halvex central for the nodes on the simulated radio "
                    "(TESSARY_BLE=sim). Every command but scan is one connection; the node "
                    "accepts one central at a time.")
    parser.add_argument("--dir", default=radio_directory(),
                        help="radio directory (TESSARY_SIM_DIR, default %(default)s)")
    parser.add_argument("--address", help="the node's address (default: the only node advertising)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for each answer (default %(default)s)")
    parser.add_argument("--json", action="store_true", help="print JSON where it applies")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    commands.add_parser("scan", help="list the nodes that advertise")
    commands.add_parser("services", help="show the node's services and characteristics")
    telemetry = commands.add_parser("telemetry", help="show telemetry records, field by field")
    telemetry.add_argument("--count", type=int, default=1, help="records to show (default 1)")
    config = commands.add_parser(
        "config", help="write configuration requests by name (without any: list the names)")
    config.add_argument("settings", nargs="*", metavar="NAME[=VALUE]")
    send = commands.add_parser("send-text", help="send a text to the node, as the user types it")
    send.add_argument("text", nargs="+")
    receive = commands.add_parser("receive", aliases=["listen"],
                                  help="print the texts the node sends, acknowledging each chunk")
    receive.add_argument("--count", type=int, default=1, help="texts to wait for (default 1)")
    receive.add_argument("--wait", type=float, default=None,
                         help="seconds to wait for each text (default: --timeout)")
    commands.add_parser("lists", help="show the access-point and Bluetooth-device lists")
    devices = commands.add_parser(
        "devices", help="monitor the braille displays and speakers: show the node's list with "
                        "each device's type and flags every time it changes")
    devices.add_argument("--seconds", type=float,
                         help="stop after this many seconds (default: at Ctrl-C)")
    for name, help_text in (("add-device", "add (pair and connect) a listed braille display "
                                           "or speaker"),
                            ("activate-display", "use a listed, paired braille display"),
                            ("remove-device", "remove a braille display or speaker")):
        request = commands.add_parser(name, help=help_text + "; the node looks for devices "
                                      "meanwhile, and its lists are shown for --seconds")
        request.add_argument("device", metavar="ADDRESS")
        if name != "activate-display":
            request.add_argument("type", choices=list(DEVICE_TYPES))
        if name != "remove-device":
            request.add_argument("--remove-on-disconnect", action="store_true",
                                 help="for this connection only")
        request.add_argument("--seconds", type=float, default=0.0,
                             help="show the lists that follow for this many seconds "
                                  "(default 0)")
    commands.add_parser("versions", help="show the installed and available versions")
    sos = commands.add_parser("sos", help="show the smart cane's SOS numbers (with numbers: "
                                          "set them first)")
    sos.add_argument("phones", nargs="*", metavar="NUMBER")
    objects = commands.add_parser(
        "objects", help="show the smart cane's recognizing-objects mask (with a mask, a number "
                        "or names separated by commas: ask for it too)")
    objects.add_argument("mask", nargs="?")
    watch = commands.add_parser("watch", help="show telemetry and texts as they come")
    watch.add_argument("--seconds", type=float, help="stop after this many seconds")
    watch.add_argument("--input", action="store_true",
                       help="send every line of standard input as a text; stop at its end")
    display = commands.add_parser(
        "display", help="play the braille display on the Virtual driver's socket of a brltty "
                        "(brltty -b vr -d server:SOCKET) and draw its cells as they change; "
                        "the client of brltty waits while no display is there")
    display.add_argument("socket", help="the Virtual driver's socket")
    display.add_argument("--cells", type=int, default=40, help="cells (default %(default)s)")
    display.add_argument("--seconds", type=float, help="stop after this many seconds")
    display.add_argument("--input", action="store_true",
                         help="type every line of standard input on the keys, then Enter; "
                              "stop at its end")
    return parser


_COMMANDS = {
    "services": _command_services,
    "telemetry": _command_telemetry,
    "send-text": _command_send_text,
    "receive": _command_receive,
    "listen": _command_receive,
    "lists": _command_lists,
    "devices": _command_devices,
    "add-device": _command_add_device,
    "activate-display": _command_activate_display,
    "remove-device": _command_remove_device,
    "versions": _command_versions,
    "sos": _command_sos,
    "objects": _command_objects,
    "watch": _command_watch,
}


_WITHOUT_CENTRAL = {
    "scan": _command_scan,
    "config": _command_config,
    "display": _command_display,
}


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        if args.command in _WITHOUT_CENTRAL:
            _WITHOUT_CENTRAL[args.command](args)
            return 0
        with HalvexCentral(args.address, args.dir, args.timeout) as central:
            _COMMANDS[args.command](args, central)
        return 0
    except (HalvexError, ValueError) as error:
        print(f"halvex-sim: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
