"""Installing, removing, purging and installing again through apt: each
unit is left as a person who did it expects."""

import pathlib

from machine import apt_get, deb, package_status, show, simulated_radio, systemctl, wait_for

PACKAGES = {"sightrelay.service": "sightrelay", "staffhost.service": "staffhost"}


def state(unit):
    enabled = systemctl("is-enabled", unit, check=False).stdout.strip()
    return enabled, show(unit, "ActiveState")["ActiveState"]


def running(unit):
    return wait_for(lambda: state(unit) == ("enabled", "active") and state(unit),
                    f"{unit} enabled and running")


def remove_purge_and_reinstall(unit, package):
    dependants = ["recognition-module-meta"] if package == "sightrelay" else []
    apt_get("remove", package, *dependants)
    assert package_status(package) == "rc", package
    assert state(unit)[1] == "inactive", unit
    assert not pathlib.Path("/lib/systemd/system", unit).exists()

    # Installed again after a removal: enabled, and running at once.
    apt_get("install", deb(package), *(deb(d) for d in dependants))
    running(unit)

    apt_get("purge", package, *dependants)
    assert package_status(package) is None, package
    assert systemctl("is-enabled", unit, check=False).stdout.strip() in ("", "not-found")
    assert not pathlib.Path("/etc/systemd/system/multi-user.target.wants", unit).exists()

    apt_get("install", deb(package), *(deb(d) for d in dependants))
    running(unit)


def test_remove_purge_and_reinstall_leave_each_unit_as_expected():
    for unit, package in PACKAGES.items():
        # On the simulated radio (a drop-in under /run, which the package
        # operations leave alone), so that the program comes to serve.
        with simulated_radio(unit):
            remove_purge_and_reinstall(unit, package)
