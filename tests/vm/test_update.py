"""The recognition module's update scripts as installed."""

import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import threading

from halvex_sim import TELEMETRY, HalvexCentral, decode_telemetry
from machine import (ADDRESSES, LIMIT, RADIO, advertising, deb, journal_cursor, main_pid,
                     package_status, run, simulated_radio, systemctl, wait_for, wait_for_line)

LISTS_LOCK = "/var/lib/apt/lists/lock"


def test_the_repository_sync_waits_for_the_package_lists_lock():
    # apt's daily job holding the lists: the sync waits for it, then runs.
    # Sources of the test's own (none) keep the machine's network out of it.
    os.makedirs("/run/sync-test/parts", exist_ok=True)
    open("/run/sync-test/sources.list", "w").close()
    with open("/run/sync-test/apt.conf", "w") as config:
        config.write('Dir::Etc::sourcelist "/run/sync-test/sources.list";\n'
                     'Dir::Etc::sourceparts "/run/sync-test/parts";\n')
    lock = os.open(LISTS_LOCK, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(lock, fcntl.LOCK_EX)
    released = threading.Event()

    def release():
        os.close(lock)
        released.set()

    timer = threading.Timer(10, release)
    timer.start()
    try:
        result = subprocess.run(["/usr/local/bin/sync_packages.sh"], capture_output=True,
                                text=True, timeout=LIMIT,
                                env=dict(os.environ, APT_CONFIG="/run/sync-test/apt.conf"))
        ended_while_held = not released.is_set()
    finally:
        timer.join()
    assert not ended_while_held, result.stderr
    assert result.returncode == 0, result.stderr


# The recognition module's update from a signed package repository of the
# test's own, as the Halvex sees it: the newer recognition-module-meta
# offered, asked for, installed, and the node back in the new version.
WORK = pathlib.Path("/run/update-test")
MODULE = "sightrelay.service"
META = "recognition-module-meta"


def gpg(home, *arguments):
    home.mkdir(parents=True, exist_ok=True, mode=0o700)
    return run("gpg", "--batch", "--quiet", "--homedir", str(home), "--passphrase", "",
               "--pinentry-mode", "loopback", *arguments)


def make_key(name):
    """A signing key of the test's own, made once."""
    home = WORK / name
    if not home.exists():
        gpg(home, "--quick-gen-key", f"Tessary update test {name}", "ed25519", "sign", "never")
    return home


def trust(home):
    """apt trusts the repository signed with this key."""
    (WORK / "trusted.gpg").write_bytes(subprocess.run(
        ["gpg", "--batch", "--homedir", str(home), "--export"], capture_output=True,
        check=True).stdout)


def installed_version(package):
    return run("dpkg-query", "-W", "-f=${Version}", package).stdout


def with_version(deb_path, version, preinst=None):
    """The package as it is, at another version, with a preinst script if given."""
    unpacked = WORK / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    run("dpkg-deb", "-R", deb_path, str(unpacked))
    control = unpacked / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    if preinst:
        script = unpacked / "DEBIAN" / "preinst"
        script.write_text(preinst)
        script.chmod(0o755)
    built = WORK / f"{META}_{version}_all.deb"
    run("dpkg-deb", "--root-owner-group", "-b", str(unpacked), str(built))
    return built


def repository(name, debs, signer):
    """A flat repository of the debs, its Release signed by `signer`'s key
    (None: unsigned), and an apt configuration that knows only it, with the
    trusted key for it."""
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for deb_path in debs:
        shutil.copy(deb_path, folder)
    (folder / "Packages").write_text(
        run("apt-ftparchive", "packages", ".", cwd=folder).stdout)
    (folder / "Release").write_text(run("apt-ftparchive", "release", ".", cwd=folder).stdout)
    if signer:
        gpg(signer, "--clearsign", "-o", str(folder / "InRelease"), str(folder / "Release"))
    (folder / "parts").mkdir()
    (folder / "sources.list").write_text(
        f"deb [signed-by={WORK / 'trusted.gpg'}] file:{folder} ./\n")
    config = folder / "apt.conf"
    config.write_text(f'Dir::Etc::sourcelist "{folder / "sources.list"}";\n'
                      f'Dir::Etc::sourceparts "{folder / "parts"}";\n')
    return config


def module_on(config):
    return simulated_radio(MODULE, f"Environment=APT_CONFIG={config}\n")


def halvex():
    central = HalvexCentral(ADDRESSES[MODULE], str(RADIO), timeout=LIMIT)
    wait_for(lambda: advertising(MODULE), "the module advertising")
    central.connect()
    central.subscribe_telemetry()
    return central


def update_status(central):
    records = [n.value for n in central.notifications if n.characteristic == TELEMETRY]
    return decode_telemetry(records[-1], central.role)["update_status"] if records else None


def test_the_module_installs_a_newer_version_from_a_signed_repository():
    version = installed_version(META)
    newer = version + "+1"
    trusted = make_key("trusted")
    trust(trusted)
    config = repository("signed", [deb(META), with_version(deb(META), newer)], trusted)
    try:
        with module_on(config):
            systemctl("restart", MODULE)
            central = halvex()
            central.wait_for(lambda: update_status(central) == 2)
            assert central.update_versions() == (version, newer)
            before = main_pid(MODULE)
            central.configure(install_update=True)
            wait_for(lambda: main_pid(MODULE) not in (0, before) and advertising(MODULE),
                     "the module back after its update")
            assert installed_version(META) == newer
            assert installed_version("sightrelay") == version
            central.close()
            again = halvex()
            assert again.update_versions()[0] == newer
            again.close()
    finally:
        run("dpkg", "-i", deb(META))


def test_the_module_refuses_an_unsigned_or_wrongly_signed_repository():
    version = installed_version(META)
    trusted = make_key("trusted")
    trust(trusted)
    stranger = make_key("stranger")
    newer = with_version(deb(META), version + "+1")
    for name, signer in (("unsigned", None), ("wrongly-signed", stranger)):
        config = repository(name, [deb(META), newer], signer)
        with module_on(config):
            cursor = journal_cursor()
            systemctl("restart", MODULE)
            central = halvex()
            wait_for_line(cursor, "sightrelay", "Failed to update repository")
            central.poll(0)
            assert update_status(central) != 2, name
            assert installed_version(META) == version, name
            central.close()


def test_an_update_is_not_cut_off_when_the_program_ends_meanwhile():
    version = installed_version(META)
    newer = version + "+2"
    started, go = WORK / "preinst-started", WORK / "preinst-go"
    for mark in (started, go):
        mark.unlink(missing_ok=True)
    # The installation halts in the newer package's preinst until the test
    # has ended the program.
    waiting = f"#!/bin/sh\n: >{started}\nwhile [ ! -e {go} ]; do sleep 0.2; done\n"
    trust(make_key("trusted"))
    config = repository("halting", [deb(META), with_version(deb(META), newer, waiting)],
                        make_key("trusted"))
    try:
        with module_on(config):
            systemctl("restart", MODULE)
            central = halvex()
            central.wait_for(lambda: update_status(central) == 2)
            central.configure(install_update=True)
            wait_for(started.exists, "the installation under way")
            central.close()
            # As after three disconnects or a GATT error: the program ends,
            # and systemd ends what runs in its unit.
            systemctl("kill", "--signal=SIGKILL", MODULE)
            go.touch()
            # Unpacked first ("iU"), then configured.
            wait_for(lambda: installed_version(META) == newer and package_status(META) == "ii",
                     "the update installed and configured")
    finally:
        go.touch()
        run("dpkg", "-i", deb(META))
