"""NetworkManager as python-dbusmock's networkmanager template plays it on a
private system bus, for programs run as processes (the C++ tests have
network_manager_mock.h). It shows one Wi-Fi device with the access points
given, some of them with a saved profile and the first saved one active, and
comes back in that state after `restart()`, as NetworkManager shows the same
networks again after it was restarted.

    mock = NetworkManagerMock(bus_address, directory, [
        AccessPoint("Home", saved=True), AccessPoint("Cafe", secured=False)])
    mock.start()
    ...
    mock.stop()

Every call the mock received goes to `directory/network-manager.calls`
(dbusmock's `-l`), appended across restarts.
"""

import os
import subprocess
import time
from dataclasses import dataclass

import dbus

BUS_NAME = "org.freedesktop.NetworkManager"
MANAGER_PATH = "/org/freedesktop/NetworkManager"
MOCK_INTERFACE = "org.freedesktop.DBus.Mock"
DEVICE_ACTIVATED = 100
ACTIVE_CONNECTION_ACTIVATED = 2
INFRASTRUCTURE = 2
# Both the WPA and the RSN flags of a WPA-personal network.
WPA_PSK = 0x100
WAIT = 30.0


@dataclass(frozen=True)
class AccessPoint:
    ssid: str
    secured: bool = True
    saved: bool = False
    strength: int = 70


class NetworkManagerMock:
    def __init__(self, bus_address, directory, access_points, device="wlan0"):
        self.bus_address = bus_address
        self.directory = directory
        self.access_points = list(access_points)
        self.device = device
        self.process = None
        self.calls = os.path.join(directory, "network-manager.calls")

    def start(self):
        """Starts the template and shows the access points; returns once
        NetworkManager's name is on the bus with them."""
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
        output = open(os.path.join(self.directory, "network-manager.log"), "ab")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "networkmanager",
             "-l", self.calls],
            env=environment, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        output.close()
        bus = dbus.bus.BusConnection(self.bus_address)
        try:
            mock = self._wait_for_mock(bus)
            device = mock.AddWiFiDevice(self.device, self.device, DEVICE_ACTIVATED)
            active = None
            for number, point in enumerate(self.access_points):
                path = mock.AddAccessPoint(
                    device, f"ap{number}", point.ssid, f"00:11:22:33:44:{number:02X}",
                    INFRASTRUCTURE, dbus.UInt32(2412), dbus.UInt32(54000),
                    dbus.Byte(point.strength), dbus.UInt32(WPA_PSK if point.secured else 0))
                if point.saved:
                    connection = mock.AddWiFiConnection(device, f"saved{number}", point.ssid, "")
                    if active is None:
                        active = (connection, path, point.ssid)
            if active:
                mock.AddActiveConnection([device], active[0], active[1], active[2],
                                         dbus.UInt32(ACTIVE_CONNECTION_ACTIVATED))
        finally:
            bus.close()

    def _wait_for_mock(self, bus):
        deadline = time.monotonic() + WAIT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"the NetworkManager mock ended with {self.process.returncode}")
            try:
                if bus.name_has_owner(BUS_NAME):
                    return dbus.Interface(bus.get_object(BUS_NAME, MANAGER_PATH), MOCK_INTERFACE)
            except dbus.DBusException:
                pass
            if time.monotonic() >= deadline:
                raise RuntimeError("the NetworkManager mock did not take its name on the bus")
            time.sleep(0.05)

    def kill(self):
        """Ends the mock at once, as a crash of NetworkManager would."""
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()
        self.process = None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def restart(self):
        self.kill()
        self.start()
