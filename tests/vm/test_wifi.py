"""Wi-Fi through the real NetworkManager: simulated radios (mac80211_hwsim),
one hostapd per access point with dnsmasq handing out its addresses, the
recognition module on the simulated BLE radio, driven as the Halvex drives
it. The radios and access points are made once, by the first test, for all
the tests of this module; each test leaves the node's profiles as it found
them."""

import atexit
import contextlib
import ipaddress
import json
import pathlib
import subprocess
import time
from dataclasses import dataclass

from halvex_sim import ACCESS_POINTS as LIST_SLOTS, TELEMETRY, HalvexCentral, decode_telemetry
from machine import ADDRESSES, LIMIT, RADIO, advertising, journal, journal_cursor, run, \
    simulated_radio, systemctl, wait_for, wait_for_line

UNIT = "sightrelay.service"
NODE = ADDRESSES[UNIT]
CLIENT = "wlan0"
WORK = pathlib.Path("/run/tessary-wifi")
UNMANAGED = pathlib.Path("/etc/NetworkManager/conf.d/tessary-vm-access-points.conf")
# What the node allows NetworkManager for one activation before it stops
# following it.
ACTIVATION_LIMIT = 90


@dataclass(frozen=True)
class AccessPoint:
    ssid: bytes
    interface: str
    subnet: int
    channel: int
    password: str = ""
    hidden: bool = False
    # Transmit power in dBm: mac80211_hwsim gives every receiver the sender's
    # power minus 50 dB as the signal.
    power: int = 5

    @property
    def name(self):
        """The SSID as the node shows it to the Halvex."""
        return self.ssid.decode("utf-8", "replace")

    @property
    def gateway(self):
        return f"192.168.{self.subnet}.1"


CAFE = AccessPoint(b"Cafe Corner", "wlan1", 77, 1, password="corner-latte-42")
LOBBY = AccessPoint(b"Open Lobby", "wlan2", 78, 6)
HIDDEN = AccessPoint(b"Back Office", "wlan3", 79, 11, password="back-office-77", hidden=True)
LATIN1 = AccessPoint(b"Caf\xe9 Sol", "wlan4", 80, 1)
TOWER = AccessPoint(b"Signal Tower", "wlan5", 81, 6, password="tower-strong-99", power=20)
ACCESS_POINTS = (CAFE, LOBBY, HIDDEN, LATIN1, TOWER)


# --- The radios and access points ------------------------------------------------------------


class WiFiWorld:
    """mac80211_hwsim radios, an access point on each but the client's, the
    node on the simulated radio."""

    def __init__(self):
        self.stack = contextlib.ExitStack()
        self.hostapd = {}

    def start(self):
        WORK.mkdir(parents=True, exist_ok=True)
        # The access points' radios are hostapd's, not NetworkManager's.
        UNMANAGED.write_text("[keyfile]\nunmanaged-devices=" + ";".join(
            f"interface-name:{point.interface}" for point in ACCESS_POINTS) + "\n")
        systemctl("restart", "NetworkManager.service")
        run("modprobe", "mac80211_hwsim", f"radios={len(ACCESS_POINTS) + 1}")
        wait_for(lambda: all(pathlib.Path("/sys/class/net", point.interface).exists()
                             for point in ACCESS_POINTS), "the simulated radios")
        wait_for(lambda: network_manager_up(), "NetworkManager managing the client radio")
        for point in ACCESS_POINTS:
            run("ip", "addr", "add", f"{point.gateway}/24", "dev", point.interface)
            self.start_access_point(point)
            self.stack.enter_context(dhcp_server(point))
        self.stack.enter_context(simulated_radio(UNIT))
        systemctl("restart", UNIT)
        wait_for(lambda: advertising(UNIT), "the node advertising")

    def start_access_point(self, point):
        config = WORK / f"{point.interface}.conf"
        lines = [f"interface={point.interface}", "driver=nl80211", "hw_mode=g",
                 f"channel={point.channel}", f"ssid2={point.ssid.hex()}",
                 f"ignore_broadcast_ssid={int(point.hidden)}"]
        if point.password:
            lines += ["wpa=2", "wpa_key_mgmt=WPA-PSK", "rsn_pairwise=CCMP",
                      f"wpa_passphrase={point.password}"]
        config.write_text("\n".join(lines) + "\n")
        log = open(WORK / f"{point.interface}.hostapd.log", "ab")
        self.hostapd[point] = subprocess.Popen(["hostapd", str(config)], stdout=log,
                                               stderr=subprocess.STDOUT)
        log.close()
        wait_for(lambda: "AP-ENABLED" in (WORK / f"{point.interface}.hostapd.log").read_text(),
                 f"hostapd serving {point.name}")
        run("iw", "dev", point.interface, "set", "txpower", "fixed", str(point.power * 100))

    def stop_access_point(self, point):
        process = self.hostapd.pop(point)
        process.terminate()
        process.wait(timeout=LIMIT)
        log = WORK / f"{point.interface}.hostapd.log"
        log.write_text("")

    def stop(self):
        for point in list(self.hostapd):
            self.stop_access_point(point)
        self.stack.close()
        UNMANAGED.unlink(missing_ok=True)
        run("modprobe", "-r", "mac80211_hwsim", check=False)
        systemctl("restart", "NetworkManager.service", check=False)
        systemctl("start", UNIT, check=False)


@contextlib.contextmanager
def dhcp_server(point):
    process = subprocess.Popen(
        ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--bind-interfaces",
         f"--interface={point.interface}",
         f"--dhcp-range=192.168.{point.subnet}.50,192.168.{point.subnet}.150,1h",
         f"--dhcp-leasefile={WORK}/{point.interface}.leases",
         f"--pid-file={WORK}/{point.interface}.dnsmasq.pid"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        process.terminate()
        process.wait(timeout=LIMIT)


_world = None
_world_failure = None


def world():
    """The radios and access points, made by the first test that asks; when
    they could not be made, every test fails at once with that reason."""
    global _world, _world_failure
    if _world_failure:
        raise AssertionError(f"the radios and access points could not be made: {_world_failure}")
    if _world is None:
        made = WiFiWorld()
        atexit.register(made.stop)
        try:
            made.start()
        except Exception as error:
            _world_failure = error
            raise
        _world = made
    return _world


# --- NetworkManager's own view ---------------------------------------------------------------


def nmcli(*arguments, check=True):
    return run("nmcli", *arguments, check=check)


def device_state(interface):
    for line in nmcli("-t", "-f", "DEVICE,STATE", "device").stdout.splitlines():
        name, _, state = line.partition(":")
        if name == interface:
            return state
    return None


def network_manager_up():
    return device_state(CLIENT) not in (None, "unmanaged", "unavailable")


def profiles():
    """The names of the saved Wi-Fi profiles."""
    output = nmcli("-t", "-f", "NAME,TYPE", "connection", "show").stdout
    return sorted(line.rpartition(":")[0].replace("\\:", ":") for line in output.splitlines()
                  if line.endswith(":802-11-wireless"))


def busctl(*arguments):
    output = run("busctl", "--system", "--json=short", *arguments).stdout
    return json.loads(output)["data"]


def client_device():
    return busctl("call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                  "org.freedesktop.NetworkManager", "GetDeviceByIpIface", "s", CLIENT)[0]


def access_point_property(path, name):
    return busctl("get-property", "org.freedesktop.NetworkManager", path,
                  "org.freedesktop.NetworkManager.AccessPoint", name)


def reported_access_points():
    """What NetworkManager reports of the access points the client sees, as
    the Halvex is to see it: (name, strength, secured) in its order."""
    paths = busctl("call", "org.freedesktop.NetworkManager", client_device(),
                   "org.freedesktop.NetworkManager.Device.Wireless", "GetAccessPoints")[0]
    reported = []
    for path in paths:
        ssid = bytes(access_point_property(path, "Ssid"))
        secured = bool(access_point_property(path, "WpaFlags") or
                       access_point_property(path, "RsnFlags"))
        reported.append((ssid.decode("utf-8", "replace"),
                         access_point_property(path, "Strength"), secured))
    return reported


def client_address():
    output = run("ip", "-4", "-o", "addr", "show", "dev", CLIENT).stdout.split()
    return output[output.index("inet") + 1].split("/")[0] if "inet" in output else None


def scan_until(condition, what):
    def rescan():
        nmcli("device", "wifi", "rescan", "ifname", CLIENT, check=False)
        time.sleep(2)
        return condition()
    return wait_for(rescan, what)


# --- The Halvex ------------------------------------------------------------------------------


@contextlib.contextmanager
def halvex():
    wait_for(lambda: advertising(UNIT), "the node advertising")
    with HalvexCentral(NODE, str(RADIO), timeout=LIMIT) as central:
        central.subscribe_telemetry()
        central.access_points()
        yield central


def wait_for_list(central, condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        points = central.access_points(timeout=limit)
        if condition(points):
            return points
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {limit} s: {what}; the newest list: {points}")


def entry(points, point):
    found = [p for p in points if p["ssid"] == point.name]
    return found[0] if found else None


def node_address(central):
    """The Wi-Fi address of the node's newest telemetry record (it sends one
    when the Halvex subscribes, then one on each change)."""
    while central.poll(0.2):
        pass
    records = [n.value for n in central.notifications if n.characteristic == TELEMETRY]
    return decode_telemetry(records[-1], central.role)["wifi_ip_address"] if records else None


def in_subnet(point):
    network = ipaddress.ip_network(f"192.168.{point.subnet}.0/24")
    return lambda address: address not in (None, "0.0.0.0", point.gateway) and \
        ipaddress.ip_address(address) in network


def joined(central, point):
    """Waits until the node is on `point` with the address its DHCP server
    gave and shows it active; that address."""
    def on_point():
        address = node_address(central)
        return address if in_subnet(point)(address) and address == client_address() else None
    address = wait_for(on_point, f"the node on {point.name} with the address it was given")
    wait_for_list(central, lambda points: (entry(points, point) or {}).get("active"),
                  f"{point.name} shown active")
    return address


@contextlib.contextmanager
def forgetting(*points):
    """Removes the profiles of `points` that are left when the block ends."""
    try:
        yield
    finally:
        for point in points:
            if point.name in profiles():
                nmcli("connection", "delete", "id", point.name, check=False)


# --- The tests -------------------------------------------------------------------------------


def test_the_halvex_sees_the_networks_as_network_manager_reports_them():
    world()
    visible = {CAFE.name, LOBBY.name, LATIN1.name, TOWER.name}
    scan_until(lambda: visible <= {name for name, _, _ in reported_access_points()},
               "NetworkManager seeing every access point")
    with halvex() as central:
        def as_reported(points):
            reported = reported_access_points()
            return [(p["ssid"], p["strength"], p["secured"]) for p in points] == reported
        points = wait_for_list(central, as_reported, "the list as NetworkManager reports it")
    names = [p["ssid"] for p in points]
    assert visible <= set(names), names
    # NetworkManager does not list the hidden network; the SSID that is not
    # UTF-8 comes with its bytes replaced.
    assert HIDDEN.name not in names and "" not in names, names
    assert "Caf\ufffd Sol" in names, names
    secured = {p["ssid"]: p["secured"] for p in points}
    assert secured[CAFE.name] and secured[TOWER.name], secured
    assert not secured[LOBBY.name] and not secured[LATIN1.name], secured
    strongest = max(points, key=lambda p: p["strength"])
    assert strongest["ssid"] == TOWER.name, points


def test_a_wrong_password_fails_and_leaves_no_profile_then_the_right_one_joins():
    world()
    with forgetting(CAFE), halvex() as central:
        cursor = journal_cursor()
        central.add_wifi(CAFE.name, "not-the-password")
        # How NetworkManager reports it: the device failed for missing
        # secrets, there being no agent to ask for others.
        wait_for_line(cursor, "NetworkManager", "reason 'no-secrets'",
                      limit=ACTIVATION_LIMIT + 30)
        # It keeps the profile it could not activate; the node removes it.
        wait_for(lambda: CAFE.name not in profiles(), "the refused profile gone")
        wait_for_list(central, lambda points: entry(points, CAFE) and
                      not entry(points, CAFE)["saved"], "Cafe Corner shown unsaved")
        assert client_address() is None, client_address()

        central.add_wifi(CAFE.name, CAFE.password)
        joined(central, CAFE)
        assert profiles().count(CAFE.name) == 1, profiles()


def test_an_open_network_joins_without_a_password():
    world()
    with forgetting(LOBBY), halvex() as central:
        central.add_wifi(LOBBY.name)
        joined(central, LOBBY)
        settings = nmcli("-t", "-g", "802-11-wireless-security.key-mgmt", "connection",
                         "show", "id", LOBBY.name).stdout.strip()
        assert settings == "", settings


def test_a_network_whose_ssid_is_not_utf8_joins_by_the_name_the_halvex_sees():
    world()
    with forgetting(LATIN1), halvex() as central:
        central.add_wifi(LATIN1.name)
        joined(central, LATIN1)
        ssid = nmcli("-t", "-g", "802-11-wireless.ssid", "connection", "show", "id",
                     LATIN1.name).stdout.strip()
        assert ssid, ssid


def test_stored_networks_are_activated_and_removed():
    world()
    with forgetting(CAFE, LOBBY), halvex() as central:
        central.add_wifi(CAFE.name, CAFE.password)
        joined(central, CAFE)
        central.add_wifi(LOBBY.name)
        joined(central, LOBBY)

        central.activate_wifi(CAFE.name)
        joined(central, CAFE)

        central.remove_wifi(LOBBY.name)
        wait_for(lambda: LOBBY.name not in profiles(), "Open Lobby's profile removed")
        points = wait_for_list(central, lambda points: entry(points, LOBBY) and
                               not entry(points, LOBBY)["saved"], "Open Lobby shown unsaved")
        assert entry(points, CAFE)["active"], points


def test_the_node_follows_the_access_point_going_away_and_coming_back():
    cafe_world = world()
    with forgetting(CAFE), halvex() as central:
        central.add_wifi(CAFE.name, CAFE.password)
        joined(central, CAFE)

        cafe_world.stop_access_point(CAFE)
        wait_for(lambda: node_address(central) == "0.0.0.0",
                 "no Wi-Fi address once the access point is gone")
        cafe_world.start_access_point(CAFE)
        # NetworkManager joins the saved network again on its own.
        joined(central, CAFE)


def test_network_manager_restarted_while_a_request_runs():
    world()
    with forgetting(CAFE, TOWER), halvex() as central:
        central.add_wifi(CAFE.name, CAFE.password)
        joined(central, CAFE)

        since_add = journal_cursor()
        # Written with response: once it returns the node has taken the request.
        central.add_wifi(TOWER.name, TOWER.password)
        restart = subprocess.Popen(["systemctl", "restart", "NetworkManager.service"])
        # The node answers the Halvex while NetworkManager is away.
        while restart.poll() is None:
            central.read(LIST_SLOTS[0])
            time.sleep(0.2)
        assert restart.wait() == 0
        wait_for(network_manager_up, "NetworkManager back")
        # A restarted NetworkManager knows no access point until it has
        # scanned, and names them anew: the Halvex acts on the node's next
        # list that shows the network, as a person would.
        wait_for_list(central, lambda points: entry(points, CAFE) is not None,
                      "Cafe Corner listed again")
        # Disconnected by hand, the client joins nothing on its own until a
        # connection is activated on it: only the node's request can bring it
        # back.
        nmcli("device", "disconnect", CLIENT, check=False)
        wait_for(lambda: node_address(central) == "0.0.0.0", "the node without an address")
        central.activate_wifi(CAFE.name)
        joined(central, CAFE)
        # The add that NetworkManager's restart cut short removed nothing.
        lines = [message for _, message in journal(since_add, "sightrelay")]
        assert not any("Failed to delete connection" in line for line in lines), lines
