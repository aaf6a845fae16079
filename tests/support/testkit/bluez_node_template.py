"""BlueZ as the tests' nodes meet it: python-dbusmock's bluez5 template, with
devices that pair as BlueZ pairs them, by asking the agent that the node
registered. Loaded by path, from C++ (DbusMock) and from Python (node_peers):

    python3 -m dbusmock --system --template .../bluez_node_template.py

Beside the bluez5 template's own control methods (AddAdapter, AddDevice,
PairDevice, ... on org.bluez.Mock of /) it has

    AddPairingDevice(adapter, address, name, pairing, pin) -> object path
        A device whose Pair behaves as `pairing`, one of PAIRINGS:
        "pin"                RequestPinCode of the agent must give `pin`
        "pin-after-failure"  the first attempt fails whatever the answer
        "pin-after-cancel"   the first attempt is canceled before the agent
                             is asked
        "canceled"           every attempt is canceled
        "confirmation"       RequestConfirmation must be accepted
        "unasked"            pairs without asking any agent
        "fails"              the device never answers

The agent asked is the one that Pair's caller registered, otherwise the
default agent; without one Pair fails with AuthenticationRejected. Pair
answers once the agent has, and the mock serves other calls meanwhile, as
BlueZ does: the node may ask BlueZ about its devices while its agent waits
for the user.
"""

import time
from pathlib import Path

import dbus
import dbus.lowlevel
from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = bluez5.SYSTEM_BUS
IS_OBJECT_MANAGER = bluez5.IS_OBJECT_MANAGER

AGENT_INTERFACE = "org.bluez.Agent1"
PAIRINGS = ("pin", "pin-after-failure", "pin-after-cancel", "canceled", "confirmation",
            "unasked", "fails")
# The class the paired devices report, as a braille display's.
DEVICE_CLASS = 7936
CONFIRMATION_PASSKEY = 123456

# python-dbusmock serves the methods it finds among a template's names: all
# of bluez5's.
globals().update({name: value for name, value in vars(bluez5).items()
                  if hasattr(value, "_dbus_interface")})


def _failure(name, message):
    return dbus.exceptions.DBusException(message, name=f"org.bluez.Error.{name}")


def _watch_agents(connection):
    """Keeps the connection that registered each agent path: the template
    keeps only the paths, and an agent lives on its registrar's connection."""
    if hasattr(connection, "agent_owners"):
        connection.agent_owners.clear()
        return

    def record(connection, message):
        if (message.get_interface() == bluez5.AGENT_MANAGER_IFACE
                and message.get_member() == "RegisterAgent"):
            path = str(message.get_args_list()[0])
            manager = mockobject.objects.get("/org/bluez")
            # A second registration of a path fails; its first owner stays.
            if manager is None or path not in manager.agent_paths:
                connection.agent_owners[path] = message.get_sender()
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    connection.agent_owners = {}
    connection.add_message_filter(record)


def _agent(device, caller):
    manager = mockobject.objects["/org/bluez"]
    owners = device.connection.agent_owners
    own = [path for path in manager.agent_paths if owners.get(str(path)) == caller]
    path = str(own[-1]) if own else manager.default_agent
    if not path or str(path) not in owners:
        return None
    return dbus.Interface(device.connection.get_object(owners[str(path)], path,
                                                       introspect=False), AGENT_INTERFACE)


def _complete(device):
    device.PairDevice(Path(device.props[bluez5.DEVICE_IFACE]["Adapter"]).name,
                      device.props[bluez5.DEVICE_IFACE]["Address"], DEVICE_CLASS)


def _pair_method():
    """A device's Pair as dbus-python serves it; made here, not among the
    module's names, where python-dbusmock would serve it on / too."""
    @dbus.service.method(bluez5.DEVICE_IFACE, in_signature="", out_signature="",
                         sender_keyword="caller", async_callbacks=("paired", "failed"))
    def pair(device, caller, paired, failed):
        # Logged as the mock logs the calls it serves itself.
        device.log("Pair")
        device.call_log.append((int(time.time()), "Pair", []))
        device.MethodCalled("Pair", [])
        _pair(device, caller, paired, failed)
    return pair


def _pair(device, caller, paired, failed):
    device.pair_attempts += 1
    first = device.pair_attempts == 1
    pairing, pin = device.pairing

    def done():
        _complete(device)
        paired()

    def check_pin(answer):
        if (pairing == "pin-after-failure" and first) or answer != pin:
            failed(_failure("AuthenticationFailed", "refused"))
        else:
            done()

    if pairing == "fails":
        return failed(_failure("ConnectionAttemptFailed", "Page Timeout"))
    if pairing == "unasked":
        return done()
    agent = _agent(device, caller)
    if agent is None:
        return failed(_failure("AuthenticationRejected", "no agent"))
    if pairing == "canceled" or (pairing == "pin-after-cancel" and first):
        return failed(_failure("AuthenticationCanceled", "canceled"))
    if pairing == "confirmation":
        return agent.RequestConfirmation(dbus.ObjectPath(device.path),
                                         dbus.UInt32(CONFIRMATION_PASSKEY),
                                         reply_handler=done, error_handler=failed)
    return agent.RequestPinCode(dbus.ObjectPath(device.path), reply_handler=check_pin,
                                error_handler=failed)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature="sssss", out_signature="s")
def AddPairingDevice(self, adapter, address, name, pairing, pin):
    if pairing not in PAIRINGS:
        raise dbus.exceptions.DBusException(f"unknown pairing {pairing}; one of {PAIRINGS}",
                                            name="org.freedesktop.DBus.Error.InvalidArgs")
    path = bluez5.AddDevice(self, adapter, address, name)
    device = mockobject.objects[path]
    device.pairing = (str(pairing), str(pin))
    device.pair_attempts = 0
    device.methods[bluez5.DEVICE_IFACE]["Pair"] = ("", "", "", _pair_method())
    return path


def load(mock, parameters):
    bluez5.load(mock, parameters)
    _watch_agents(mock.connection)
