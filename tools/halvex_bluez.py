"""The Halvex over real Bluetooth: the central side of ATT through BlueZ's
D-Bus API, for nodes that run on their production radio.

    from halvex_bluez import BluezCentral
    with BluezCentral("00:AA:01:00:00:23", adapter="hci2") as central:
        central.subscribe_telemetry()
        print(central.telemetry())

BluezCentral is a HalvexCentral: every operation of the simulated radio's
central works the same way here. Reads and writes are BlueZ's ReadValue and
WriteValue (with response, or without through write_without_response);
a subscription is AcquireNotify, whose socket carries the notifications one
value a packet, so a read of a value is never taken for a notification.
BlueZ connects only to a device it has heard lately: the adapter listens for
the node first.

Standard library and Debian's python3-dbus only.
"""

import os
import re
import select
import socket
import time

import dbus
import dbus.bus

from halvex_sim import (CLIENT_CHARACTERISTIC_CONFIGURATION, ROLES, Advertisement,
                        ConnectionFailed, Disconnected, GattError, HalvexCentral, HalvexError,
                        Notification, Timeout, normalize_address)

BLUEZ = "org.bluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"
GATT_DESCRIPTOR = "org.bluez.GattDescriptor1"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

# BlueZ's flags and the simulated radio's names of the same properties, in
# the order the simulated radio lists them.
_PROPERTIES = (("read", "read"), ("write", "write"), ("write-without-response", "writeNoResponse"),
               ("notify", "notify"), ("indicate", "indicate"))
# How often the objects are looked at while waiting for BlueZ.
_POLL = 0.05
# The largest notification: an ATT packet of the largest MTU.
_MAX_PACKET = 517


def _text(value):
    return str(value).lower()


class Bluez:
    """BlueZ on the system bus, seen from one of its adapters."""

    def __init__(self, adapter=None):
        try:
            # A connection of its own to the bus named now: libdbus keeps the
            # first system bus address it saw for the rest of the process.
            address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
            self.bus = dbus.bus.BusConnection(address or dbus.bus.BusConnection.TYPE_SYSTEM)
            self._manager = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
            self.adapter = self._adapter_path(adapter)
        except dbus.exceptions.DBusException as error:
            raise ConnectionFailed(f"BlueZ cannot be reached: {error.get_dbus_message()}") from None

    def close(self):
        self.bus.close()

    def objects(self):
        return {str(path): interfaces for path, interfaces in
                self._manager.GetManagedObjects(timeout=10).items()}

    def interface(self, path, name):
        return dbus.Interface(self.bus.get_object(BLUEZ, path, introspect=False), name)

    def property(self, path, interface, name):
        return self.interface(path, PROPERTIES).Get(interface, name, timeout=10)

    def _adapter_path(self, name):
        adapters = sorted((path, interfaces[ADAPTER]) for path, interfaces in self.objects().items()
                          if ADAPTER in interfaces)
        if not adapters:
            raise ConnectionFailed("BlueZ has no adapter")
        if name is None:
            return adapters[0][0]
        for path, properties in adapters:
            if re.fullmatch(r"hci\d+", name) and path.rsplit("/", 1)[-1] == name:
                return path
            if str(properties.get("Address", "")).upper() == name.upper():
                return path
        raise ConnectionFailed(f"BlueZ has no adapter {name}")

    def listen(self, seconds, enough):
        """Lets the adapter listen for LE advertising for up to `seconds`,
        or until `enough(heard)` holds; the devices heard meanwhile, by path,
        as Advertisements."""
        adapter = self.interface(self.adapter, ADAPTER)
        try:
            adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": "le", "DuplicateData": True},
                                                       signature="sv"), timeout=10)
        except dbus.exceptions.DBusException:
            pass
        try:
            adapter.StartDiscovery(timeout=10)
        except dbus.exceptions.DBusException as error:
            if error.get_dbus_name() != "org.bluez.Error.InProgress":
                raise ConnectionFailed(
                    f"{self.adapter} cannot scan: {error.get_dbus_message()}") from None
        deadline = time.monotonic() + seconds
        try:
            while True:
                heard = self.heard()
                if enough(heard) or time.monotonic() >= deadline:
                    return heard
                time.sleep(_POLL)
        finally:
            try:
                adapter.StopDiscovery(timeout=10)
            except dbus.exceptions.DBusException:
                pass

    def heard(self):
        """The adapter's devices that it hears now: BlueZ reports a signal
        strength only for those."""
        found = {}
        for path, interfaces in self.objects().items():
            device = interfaces.get(DEVICE)
            if device is None or str(device.get("Adapter", "")) != self.adapter or \
                    "RSSI" not in device:
                continue
            found[path] = Advertisement(
                address=normalize_address(str(device["Address"])),
                name=str(device.get("Name", device.get("Alias", ""))),
                services=tuple(_text(u) for u in device.get("UUIDs", [])),
                tx_power="TxPower" in device)
        return found


def scan(adapter=None, seconds=5.0):
    """The nodes (devices that advertise a node's service) the adapter hears
    within `seconds`, in the order of their addresses."""
    bluez = Bluez(adapter)
    try:
        heard = bluez.listen(seconds, lambda heard: False)
    finally:
        bluez.close()
    return sorted((a for a in heard.values() if a.role), key=lambda a: a.address)


class BluezCentral(HalvexCentral):
    """One connection of a Halvex to one node, through BlueZ."""

    def __init__(self, address=None, adapter=None, timeout=10.0, auto_acknowledge=True):
        super().__init__(address, None, timeout, auto_acknowledge)
        self.adapter = adapter
        self._bluez = None
        self._device = None
        self._characteristics = {}
        self._descriptors = {}
        self._notifying = {}

    # Connection

    def connect(self):
        self._bluez = Bluez(self.adapter)
        try:
            self._connect()
        except BaseException:
            self.close()
            raise
        return self

    def _connect(self):
        self._device = self._find()
        device = self._bluez.interface(self._device, DEVICE)
        try:
            device.Connect(timeout=self.timeout)
        except dbus.exceptions.DBusException as error:
            raise ConnectionFailed(f"{self.address} accepts no connection: "
                                   f"{error.get_dbus_message()}") from None
        deadline = time.monotonic() + self.timeout
        while not self._bluez.property(self._device, DEVICE, "ServicesResolved"):
            if time.monotonic() >= deadline:
                raise Timeout(f"the services of {self.address} were not resolved within "
                              f"{self.timeout} s")
            time.sleep(_POLL)
        self._learn_services()
        known = [s["uuid"] for s in self.services if s["uuid"] in ROLES]
        if not self.services:
            raise HalvexError(f"{self.address} offers no service")
        self.service = known[0] if known else self.services[0]["uuid"]
        self.role = ROLES.get(self.service)

    def _find(self):
        """The node's device object, once the adapter has heard it."""
        if self.address is None:
            def enough(heard):
                return any(a.role for a in heard.values())
            nodes = {path: a for path, a in self._bluez.listen(self.timeout, enough).items()
                     if a.role}
            if len(nodes) != 1:
                raise ConnectionFailed(f"{len(nodes)} nodes heard on {self._bluez.adapter}; "
                                       "name one by its address")
            path, advertisement = next(iter(nodes.items()))
            self.address = advertisement.address
            return path

        def enough(heard):
            return any(a.address == self.address for a in heard.values())
        for path, advertisement in self._bluez.listen(self.timeout, enough).items():
            if advertisement.address == self.address:
                return path
        raise ConnectionFailed(f"{self.address} was not heard on {self._bluez.adapter} within "
                               f"{self.timeout} s")

    def _learn_services(self):
        objects = {path: interfaces for path, interfaces in self._bluez.objects().items()
                   if path.startswith(self._device + "/")}
        # BlueZ names its objects after their handles, so the paths sort in
        # the order of the node's table.
        services = {}
        characteristics = {}
        self.services = []
        for path in sorted(objects):
            interfaces = objects[path]
            if GATT_SERVICE in interfaces:
                service = {"uuid": _text(interfaces[GATT_SERVICE]["UUID"]),
                           "characteristics": []}
                services[path] = service
                self.services.append(service)
            elif GATT_CHARACTERISTIC in interfaces:
                properties = interfaces[GATT_CHARACTERISTIC]
                flags = [str(f) for f in properties.get("Flags", [])]
                characteristic = {"uuid": _text(properties["UUID"]),
                                  "properties": [name for flag, name in _PROPERTIES
                                                 if flag in flags],
                                  "descriptors": []}
                owner = services.get(str(properties["Service"]))
                if owner is not None:
                    owner["characteristics"].append(characteristic)
                    characteristics[path] = (owner["uuid"], characteristic)
            elif GATT_DESCRIPTOR in interfaces:
                properties = interfaces[GATT_DESCRIPTOR]
                owner = characteristics.get(str(properties["Characteristic"]))
                if owner is not None:
                    owner[1]["descriptors"].append(_text(properties["UUID"]))
                    self._descriptors[(owner[0], owner[1]["uuid"],
                                       _text(properties["UUID"]))] = path
        self._characteristics = {(service, c["uuid"]): path
                                 for path, (service, c) in characteristics.items()}

    def close(self):
        for connection in self._notifying.values():
            connection.close()
        self._notifying.clear()
        if self._device and self._bluez:
            try:
                self._bluez.interface(self._device, DEVICE).Disconnect(timeout=self.timeout)
            except dbus.exceptions.DBusException:
                pass
        self._device = None
        if self._bluez:
            self._bluez.close()
            self._bluez = None

    def fileno(self):
        """The first subscription's socket."""
        return self.filenos()[0]

    def filenos(self):
        return [connection.fileno() for connection in self._notifying.values()]

    # GATT operations

    def read(self, characteristic, descriptor=None):
        return bytes(self._call(self._path(characteristic, descriptor), "ReadValue",
                                dbus.Dictionary({}, signature="sv")))

    def write(self, characteristic, value, descriptor=None):
        """Writes with response. The Client Characteristic Configuration
        descriptor, which BlueZ keeps for itself, is written by acquiring or
        letting go of the notifications."""
        if descriptor == CLIENT_CHARACTERISTIC_CONFIGURATION:
            if bytes(value)[:1] in (b"\x01", b"\x03"):
                self._acquire_notifications(characteristic)
            else:
                self._release_notifications(characteristic)
            return
        self._write(characteristic, value, descriptor, "request")

    def write_without_response(self, characteristic, value):
        self._write(characteristic, value, None, "command")

    def _write(self, characteristic, value, descriptor, kind):
        options = dbus.Dictionary({} if descriptor else {"type": kind}, signature="sv")
        self._call(self._path(characteristic, descriptor), "WriteValue",
                   dbus.Array(bytes(value), signature="y"), options)

    def _acquire_notifications(self, characteristic):
        if characteristic in self._notifying:
            return
        descriptor, _ = self._call(self._path(characteristic), "AcquireNotify",
                                   dbus.Dictionary({}, signature="sv"))
        self._notifying[characteristic] = socket.socket(fileno=descriptor.take())

    def _release_notifications(self, characteristic):
        connection = self._notifying.pop(characteristic, None)
        if connection:
            # BlueZ ends the subscription when its socket closes.
            connection.close()

    def _path(self, characteristic, descriptor=None):
        key = (self.service, characteristic) if descriptor is None else \
            (self.service, characteristic, descriptor)
        path = (self._characteristics if descriptor is None else self._descriptors).get(key)
        if path is None:
            raise GattError(f"{self.address} has no {' '.join(key[1:])}")
        return path

    def _call(self, path, method, *arguments):
        if not self._device:
            raise Disconnected("not connected")
        interface = GATT_DESCRIPTOR if path in self._descriptors.values() else GATT_CHARACTERISTIC
        try:
            return self._bluez.interface(path, interface).get_dbus_method(method)(
                *arguments, timeout=self.timeout)
        except dbus.exceptions.DBusException as error:
            if not self._connected():
                self.close()
                raise Disconnected(f"{self.address}: the connection ended") from None
            raise GattError(f"{method} refused: {error.get_dbus_message()}") from None

    def _connected(self):
        try:
            return bool(self._bluez.property(self._device, DEVICE, "Connected"))
        except dbus.exceptions.DBusException:
            return False

    # The auto-acknowledgement of the text stream is a plain write here: the
    # reply is BlueZ's, at once.
    def _send(self, fields):
        self._write(fields["char"], bytes.fromhex(fields["value"]), None, "request")

    def _pump(self, deadline):
        if not self._device:
            raise Disconnected("not connected")
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        by_descriptor = {c.fileno(): (uuid, c) for uuid, c in self._notifying.items()}
        if not by_descriptor:
            if remaining is None:
                raise Timeout("nothing subscribed to wait for")
            time.sleep(remaining)
            if not self._connected():
                self.close()
                raise Disconnected(f"{self.address}: the connection ended")
            return False
        readable, _, _ = select.select(list(by_descriptor), [], [], remaining)
        if not readable:
            if not self._connected():
                self.close()
                raise Disconnected(f"{self.address}: the connection ended")
            return False
        for descriptor in readable:
            characteristic, connection = by_descriptor[descriptor]
            try:
                value = connection.recv(_MAX_PACKET)
            except OSError:
                value = b""
            if not value:
                self.close()
                raise Disconnected(f"{self.address}: the connection ended")
            self._on_notification(Notification(characteristic, value, self.service))
        return True
