"""The tests' BlueZ (testkit/bluez_node_template.py) as the nodes meet it: Pair
asks the agent of the device's caller, else the default one, and the mock goes
on serving while that agent makes up its mind, as BlueZ does."""

import queue
import shutil
import tempfile
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
import pytest
from gi.repository import GLib

from testkit.node_peers import WAIT, BluezMock, SystemBus

AGENT_INTERFACE = "org.bluez.Agent1"
MANAGER_INTERFACE = "org.bluez.AgentManager1"
DISPLAY = "00:07:80:4A:11:22"
PIN = "4711"


class Agent(dbus.service.Object):
    """An agent that tells the test when it is asked and answers only when
    the test lets it."""

    def __init__(self, connection, path, answer):
        super().__init__(connection, path)
        self.path = path
        self.answer = answer
        self.asked = queue.Queue()
        self._reply = None

    @dbus.service.method(AGENT_INTERFACE, in_signature="o", out_signature="s",
                         async_callbacks=("reply", "_error"))
    def RequestPinCode(self, device, reply, _error):
        self._reply = reply
        self.asked.put(str(device))

    def release(self):
        self._reply(self.answer)


class Node:
    """A client of the bus with a main loop of its own, as a node is: it
    registers agents and asks BlueZ to pair."""

    def __init__(self, loop, address):
        self._loop = loop
        self.connection = self.run(lambda: dbus.bus.BusConnection(
            address, mainloop=dbus.mainloop.glib.DBusGMainLoop()))

    def run(self, work):
        """What `work` returns, run in the main loop's thread."""
        done = queue.Queue()

        def once():
            try:
                done.put((work(), None))
            except Exception as failure:  # handed to the test's thread
                done.put((None, failure))
            return False
        GLib.idle_add(once)
        result, failure = done.get(timeout=WAIT)
        if failure:
            raise failure
        return result

    def register(self, path, answer):
        def work():
            agent = Agent(self.connection, path, answer)
            manager = self.connection.get_object("org.bluez", "/org/bluez", introspect=False)
            manager.RegisterAgent(dbus.ObjectPath(path), "KeyboardDisplay",
                                  dbus_interface=MANAGER_INTERFACE)
            return agent
        return self.run(work)

    def pair(self, device_path):
        """Starts a Pair; the queue gets None once it succeeded, or the error."""
        outcome = queue.Queue()

        def work():
            device = self.connection.get_object("org.bluez", device_path, introspect=False)
            device.Pair(dbus_interface="org.bluez.Device1", timeout=WAIT,
                        reply_handler=lambda: outcome.put(None), error_handler=outcome.put)
        self.run(work)
        return outcome

    def close(self):
        self.run(self.connection.close)


@pytest.fixture
def bench():
    directory = tempfile.mkdtemp(prefix="bluez-template-")
    loop = GLib.MainLoop()
    thread = threading.Thread(target=loop.run, daemon=True)
    thread.start()
    bus = SystemBus(directory + "/bus").start()
    bluez = BluezMock(bus, directory + "/bluez").start()
    nodes = []

    def node():
        nodes.append(Node(loop, bus.address))
        return nodes[-1]
    yield bluez, node
    for started in nodes:
        started.close()
    bluez.stop()
    bus.stop()
    loop.quit()
    thread.join(WAIT)
    shutil.rmtree(directory)


@pytest.mark.parametrize("caller", ["first", "second", "without agent"])
def test_pair_asks_the_callers_agent_else_the_default_one(bench, caller):
    bluez, node = bench
    first, second, other = node(), node(), node()
    # The first registration becomes the default agent.
    agents = {"first": first.register("/first/agent", PIN),
              "second": second.register("/second/agent", PIN)}
    device = bluez.add_device(DISPLAY, "Focus 40 BT", "pin", PIN)
    outcome = {"first": first, "second": second, "without agent": other}[caller].pair(device)
    asked = agents.get(caller, agents["first"])
    assert asked.asked.get(timeout=WAIT) == device
    first.run(asked.release)
    assert outcome.get(timeout=WAIT) is None
    assert bluez.paired(DISPLAY)
    assert all(agent.asked.empty() for agent in agents.values())


@pytest.mark.parametrize("answer, paired", [(PIN, True), ("0000", False)],
                         ids=["right PIN", "wrong PIN"])
def test_the_mock_serves_others_while_the_agent_is_asked(bench, answer, paired):
    bluez, node = bench
    display_node = node()
    agent = display_node.register("/node/agent", answer)
    device = bluez.add_device(DISPLAY, "Focus 40 BT", "pin", PIN)
    outcome = display_node.pair(device)
    agent.asked.get(timeout=WAIT)
    # The node's own question while its agent waits for the user; a mock
    # that waited for the agent would not answer it.
    objects = bluez.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
    assert not objects[dbus.ObjectPath(device)]["org.bluez.Device1"]["Paired"]
    display_node.run(agent.release)
    failure = outcome.get(timeout=WAIT)
    assert bluez.paired(DISPLAY) is paired
    if not paired:
        assert failure.get_dbus_name() == "org.bluez.Error.AuthenticationFailed"
