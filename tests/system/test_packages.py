"""The Debian packages: what they hold and depend on, how they install into a
fresh root and leave it again, their units, and the software update of the
recognition module against a package repository of the test's own."""

import os
import shutil
import subprocess

import pytest

from testkit.debian_root import (OWN, DebianRoot, apt_config, build_directory, build_packages,
                         contents, field, need_root, relations, repository, with_version)
from testkit.loopback import free_port
from testkit.node_process import ADDRESS, wait_for_telemetry
from testkit.programs import program, run
from testkit.sightrelay_process import Relay
from testkit.sightrelay_sandbox import Sandbox, furnish

pytest_plugins = ["testkit.sightrelay_process"]

UNITS = ("sightrelay.service", "staffhost.service", "tessary-pulseaudio.service")
# The project's version, which the build gives every package.
VERSION = os.environ.get("TESSARY_PROJECT_VERSION", "")
NEWER = VERSION + "+1"


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    need_root()
    if not VERSION:
        pytest.fail("TESSARY_PROJECT_VERSION must hold the project's version (ctest sets it)")
    return build_packages(tmp_path_factory.mktemp("debs"))


def native_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def build_architecture():
    """Debian's name of the processor the build is for: the device's in a
    cross build, else this machine's."""
    return os.environ.get("TESSARY_DEBIAN_ARCHITECTURE") or native_architecture()


@pytest.fixture
def root(tmp_path, debs):
    native = native_architecture()
    if build_architecture() != native:
        # To this machine's dpkg the device's architecture is a foreign one,
        # whose packages an Architecture: all package (tessary-pulseaudio)
        # cannot satisfy: the root would refuse what the device takes. The
        # maintainer scripts and units are the same files in either build;
        # scripts/cross-build has apt resolve the packages for arm64.
        pytest.skip(f"the packages are for {build_architecture()}, this machine's dpkg is "
                    f"for {native}")
    return DebianRoot(tmp_path / "root", debs.values())


# What each package puts on the disk, exactly, and the relations named by
# hand beside those that dpkg-shlibdeps finds.
PACKAGES = {
    "libtessary": ({"/usr/lib/libtessary.so.0": f"libtessary.so.{VERSION}",
                    f"/usr/lib/libtessary.so.{VERSION}": None},
                   {"libqt5bluetooth5", "libqt5core5a", "libbrlapi0.8", "libpulse0", "libudev1",
                    "libgsl27"}),
    "sightrelay": ({"/usr/bin/sightrelay": None, "/etc/sightrelay/sightrelay.xml": None,
                    "/lib/systemd/system/sightrelay.service": None,
                    "/usr/share/man/man8/sightrelay.8": None},
                   {"libtessary", "libevent-2.1-7", "libqt5xml5", "bluez", "brltty", "zip",
                    "network-manager", "tessary-pulseaudio"}),
    "staffhost": ({"/usr/bin/staffhost": None, "/lib/systemd/system/staffhost.service": None,
                   "/usr/libexec/tessary/staffhost-direct-alarm": None,
                   "/usr/share/man/man8/staffhost.8": None},
                  {"libtessary", "direct-alarm", "libbluetooth3", "bluez", "brltty", "zip",
                   "network-manager", "tessary-pulseaudio"}),
    "direct-alarm": ({"/usr/bin/direct-alarm": None, "/usr/share/man/man1/direct-alarm.1": None}, {"libtessary", "libqt5bluetooth5", "bluez"}),
    "tessary-pulseaudio": ({"/lib/systemd/system/tessary-pulseaudio.service": None},
                           {"pulseaudio", "pulseaudio-module-bluetooth"}),
    "tessary-update-scripts": ({"/usr/libexec/tessary/sync_packages.sh": None,
                                "/usr/libexec/tessary/update_recognition_module.sh": None},
                               {"apt"}),
    "recognition-module-meta": ({"/usr/share/doc/recognition-module-meta/README": None},
                                {"sightrelay", "libtessary", "tessary-update-scripts"}),
}


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_package_holds_its_files_and_names_its_dependencies(debs, package):
    files, dependencies = PACKAGES[package]
    deb = debs[package]
    assert contents(deb) == files
    depends = relations(field(deb, "Depends"))
    assert dependencies <= set(depends), field(deb, "Depends")
    # Our packages come at one version: each names the others exactly.
    for own in set(depends) & set(OWN):
        assert depends[own] == "= " + field(deb, "Version"), field(deb, "Depends")


# What `file` says of the programs of each processor.
MACHINES = {"amd64": "x86-64", "arm64": "ARM aarch64"}


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_package_is_of_the_build_processor_or_of_any(debs, tmp_path, package):
    deb = debs[package]
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    kinds = {"/" + str(path.relative_to(tmp_path)): subprocess.run(
                 ["file", "-b", str(path)], check=True, capture_output=True,
                 text=True).stdout.strip()
             for path in tmp_path.rglob("*") if path.is_file() and not path.is_symlink()}
    programs = {path: kind for path, kind in kinds.items() if kind.startswith("ELF")}
    if package in ("libtessary", "sightrelay", "staffhost", "direct-alarm"):
        assert field(deb, "Architecture") == build_architecture()
        machine = MACHINES[build_architecture()]
        assert programs and all(f", {machine}," in kind for kind in programs.values()), programs
    else:
        assert field(deb, "Architecture") == "all"
        assert programs == {}


def test_every_installed_file_is_in_a_package(debs, tmp_path):
    # An install rule without a component (a man page, say) would be in
    # `cmake --install` and in no package.
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build_directory()), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    installed = {"/usr/" + str(path.relative_to(prefix))
                 for path in prefix.rglob("*") if not path.is_dir()}
    packaged = set().union(*(contents(deb) for deb in debs.values()))
    assert installed and installed <= packaged, installed - packaged


def test_sightrelay_keeps_its_configuration_as_a_conffile(debs, tmp_path):
    subprocess.run(["dpkg-deb", "-e", str(debs["sightrelay"]), str(tmp_path / "control")],
                   check=True)
    assert (tmp_path / "control" / "conffiles").read_text().split() == [
        "/etc/sightrelay/sightrelay.xml"]


@pytest.mark.parametrize("package", ["sightrelay", "staffhost", "direct-alarm"])
def test_a_packaged_program_answers_the_version_of_its_package(debs, tmp_path, monkeypatch,
                                                               package):
    # The version a person or a script reads from the program is the one dpkg
    # and apt know it by, and the recognition module's update compares.
    assert field(debs[package], "Version") == VERSION
    for deb in (debs["libtessary"], debs[package]):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    monkeypatch.setenv(package.upper().replace("-", "_") + "_PROGRAM",
                       str(tmp_path / "usr" / "bin" / package))
    result = run([*program(package), "--version"], dict(os.environ))
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"{package} {field(debs[package], 'Version')}\n", "")


def verify_units(root):
    """systemd-analyze verify on the installed units, with the units and the
    programs of systemd and PulseAudio that they refer to put into the root
    while it runs."""
    system = root.path / "lib" / "systemd" / "system"
    borrowed = [name for name in os.listdir("/lib/systemd/system")
                if not (system / name).exists()
                and not os.path.isdir("/lib/systemd/system/" + name)]
    for name in borrowed:
        shutil.copy("/lib/systemd/system/" + name, system / name, follow_symlinks=False)
    pulseaudio = root.path / "usr" / "bin" / "pulseaudio"
    shutil.copy("/usr/bin/pulseaudio", pulseaudio)
    try:
        return subprocess.run(["systemd-analyze", "verify", f"--root={root.path}",
                               *(f"/lib/systemd/system/{unit}" for unit in UNITS)],
                              capture_output=True, text=True, timeout=120)
    finally:
        pulseaudio.unlink()
        for name in borrowed:
            (system / name).unlink()


def test_packages_install_into_a_fresh_root_and_purge_without_a_trace(debs, root):
    before = root.files()
    root.dpkg("-i", *map(str, debs.values()))
    for package in OWN:
        assert root.status(package) == "ii " + field(debs[package], "Version")

    for unit in UNITS:
        link = root.path / "etc/systemd/system/multi-user.target.wants" / unit
        assert os.readlink(link) == f"/lib/systemd/system/{unit}"
    for script in ("sync_packages.sh", "update_recognition_module.sh"):
        link = root.path / "usr/local/bin" / script
        assert link.resolve() == root.path / "usr/libexec/tessary" / script
        assert os.access(link, os.X_OK)
    verified = verify_units(root)
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", \
        verified.stdout + verified.stderr

    root.dpkg("--purge", *OWN)
    for package in OWN:
        assert root.status(package) in (None, "un ")
    assert root.files() - before == set()


def test_a_removed_package_keeps_its_configuration_until_purged(debs, root):
    for package in ("libtessary", "tessary-pulseaudio", "sightrelay"):
        root.dpkg("-i", str(debs[package]))
    config = root.path / "etc/sightrelay/sightrelay.xml"
    config.write_text(config.read_text().replace('"8111"', '"8112"'))
    root.dpkg("-r", "sightrelay")
    assert not (root.path / "usr/bin/sightrelay").exists()
    assert '"8112"' in config.read_text()
    root.dpkg("--purge", "sightrelay")
    assert not config.exists()


# The calls of the units' maintainer scripts on a running systemd: for each
# package, step and arguments, the deb-systemd-invoke calls. A node program's
# package stops Debian's brltty.service, which would take the display.
SERVICE_CALLS = {
    "sightrelay-install": ("sightrelay", "postinst", ["configure", ""],
                           [["stop", "brltty.service"], ["start", "sightrelay.service"]]),
    "sightrelay-upgrade": ("sightrelay", "postinst", ["configure", "0.0.9"],
                           [["stop", "brltty.service"], ["start", "sightrelay.service"]]),
    "sightrelay-before-upgrade": ("sightrelay", "prerm", ["upgrade", NEWER], []),
    "sightrelay-removal": ("sightrelay", "prerm", ["remove"], [["stop", "sightrelay.service"]]),
    "staffhost-install": ("staffhost", "postinst", ["configure", ""],
                          [["stop", "brltty.service"], ["start", "staffhost.service"]]),
    "staffhost-upgrade": ("staffhost", "postinst", ["configure", "0.0.9"],
                          [["stop", "brltty.service"], ["restart", "staffhost.service"]]),
    "staffhost-before-upgrade": ("staffhost", "prerm", ["upgrade", NEWER], []),
    "sound-upgrade": ("tessary-pulseaudio", "postinst", ["configure", "0.0.9"],
                      [["start", "tessary-pulseaudio.service"]]),
}


@pytest.mark.parametrize("case", sorted(SERVICE_CALLS))
def test_maintainer_scripts_start_and_stop_units_on_a_running_systemd(debs, tmp_path, case):
    package, script, arguments, expected = SERVICE_CALLS[case]
    subprocess.run(["dpkg-deb", "-e", str(debs[package]), str(tmp_path / "control")], check=True)
    # A running systemd, as the scripts see it: /run/systemd/system in a
    # mount namespace of the script's own, and the systemd tools played by
    # a stand-in that records its calls.
    tools = tmp_path / "tools"
    tools.mkdir()
    recorder = tools / "record"
    recorder.write_text('#!/bin/sh\necho "$(basename "$0") $*" >> "$CALLS"\n')
    recorder.chmod(0o755)
    for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
        (tools / tool).symlink_to(recorder)
    calls = tmp_path / "calls"
    env = {"PATH": f"{tools}:/usr/sbin:/usr/bin:/sbin:/bin", "CALLS": str(calls)}
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
         'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$0" "$@"',
         str(tmp_path / "control" / script), *arguments],
        env=env, capture_output=True, text=True, timeout=60)
    if "mount" in result.stderr and result.returncode != 0:
        pytest.skip("a mount namespace of the test's own is not allowed here: " + result.stderr)
    assert result.returncode == 0, result.stderr
    recorded = calls.read_text().splitlines() if calls.exists() else []
    invoked = [line.split()[1:] for line in recorded if line.startswith("deb-systemd-invoke ")]
    assert invoked == expected, recorded


def test_the_module_updates_itself_from_a_package_repository(debs, root, tmp_path, radio,
                                                             monkeypatch):
    # The module as a device runs it: the recognition module's packages at
    # the build's version, installed in the root.
    module = ("libtessary", "tessary-pulseaudio", "tessary-update-scripts", "sightrelay",
              "recognition-module-meta")
    root.dpkg("-i", *(str(debs[package]) for package in module))
    installed = field(debs["recognition-module-meta"], "Version")
    newer = with_version(debs["recognition-module-meta"], NEWER, tmp_path)
    source = repository(tmp_path / "repository", [debs["recognition-module-meta"], newer])
    environment = {"APT_CONFIG": str(apt_config(root, source)),
                   "DPKG_ADMINDIR": str(root.admin)}

    # The installed program, in the root as its sandbox; the deployment's
    # configuration replaces the packaged one.
    monkeypatch.setenv("SIGHTRELAY_PROGRAM", str(root.path / "usr/bin/sightrelay"))
    sandbox = Sandbox(root.path)
    port = free_port()
    furnish(sandbox, port)
    relay = Relay(sandbox, radio, port, dict(address=ADDRESS, **environment))
    try:
        central = relay.connect()
        relay.output.wait_for("Repository updated")
        wait_for_telemetry(central, update_status=2)
        assert central.update_versions() == (installed, NEWER)

        central.configure(install_update=True)
        assert relay.wait() == 0
        relay.output.wait_for("Update successfully finished")
    finally:
        relay.stop()
    assert root.status("recognition-module-meta") == "ii " + NEWER
    # Nothing else changed: the rest of the module stays at its version.
    assert root.status("sightrelay") == "ii " + installed
