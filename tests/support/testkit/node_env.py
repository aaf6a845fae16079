"""The environment a node program starts with beside the test kit's peers:
the one place that knows the variables through which the programs find their
sandbox root, the simulated radio and their outside peers."""

import os
import pathlib

# The package tools' stand-ins, which print recorded outputs.
STANDINS = pathlib.Path(__file__).resolve().parents[1] / "packages" / "standins"
# The run-time options of the sanitizers; each program a test starts gets them.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def node_environment(root=None, radio=None, address=None, *, ble=None, bus=None, pulse=None,
                     pulse_cookie=None, brlapi_host=None, standins=None, **variables):
    """The variables of a node process, nothing of the caller's but PATH and
    the sanitizer options:

    root          the sandbox root (TESSARY_ROOT), with HOME, XDG_CONFIG_HOME
                  and XDG_RUNTIME_DIR inside it as on the device
    radio         the simulated radio's directory (TESSARY_SIM_DIR)
    address       the node's address on it (TESSARY_SIM_ADDRESS)
    ble           the radio (TESSARY_BLE): "sim" whenever `radio` is given
    bus           the system bus (DBUS_SYSTEM_BUS_ADDRESS)
    pulse         the sound server (PULSE_SERVER), `pulse_cookie` its cookie
    brlapi_host   the BrlAPI host number of brltty (BRLAPI_HOST=:N)
    standins      the recordings of the package tools' stand-ins
                  (TESSARY_STANDINS), whose folder comes first on PATH
    variables     any other variable, or one of the above set to what no
                  option makes (a test of a wrong value)
    """
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "QT_QPA_PLATFORM": "offscreen"}
    environment.update({name: os.environ[name] for name in SANITIZER_OPTIONS
                        if name in os.environ})
    if root is not None:
        environment.update(TESSARY_ROOT=str(root), HOME=os.path.join(root, "home", "pi"),
                           XDG_CONFIG_HOME=os.path.join(root, "config"),
                           XDG_RUNTIME_DIR=os.path.join(root, "run"))
    if ble is None and radio is not None:
        ble = "sim"
    named = {"TESSARY_BLE": ble, "TESSARY_SIM_DIR": radio, "TESSARY_SIM_ADDRESS": address,
             "DBUS_SYSTEM_BUS_ADDRESS": bus, "PULSE_SERVER": pulse,
             "PULSE_COOKIE": pulse_cookie,
             "BRLAPI_HOST": None if brlapi_host is None else f":{brlapi_host}",
             "TESSARY_STANDINS": standins}
    environment.update({name: str(value) for name, value in named.items() if value is not None})
    if standins is not None:
        environment["PATH"] = f"{STANDINS}:{environment['PATH']}"
    environment.update({name: str(value) for name, value in variables.items()})
    return environment

