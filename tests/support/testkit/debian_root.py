"""The Debian packages of the build, and a root of the test's own to install
them into with dpkg and apt, so that nothing reaches this machine's own
package database, sources or services."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

OWN = ("libtessary", "sightrelay", "staffhost", "direct-alarm", "tessary-pulseaudio",
       "tessary-update-scripts", "recognition-module-meta")
WAIT = 120


def need_root():
    if os.geteuid() != 0:
        pytest.skip("installing packages into a root of the test's own needs root "
                    "(dpkg runs the maintainer scripts and sets owners)")


def build_directory():
    build = os.environ.get("TESSARY_BUILD_DIR")
    if not build:
        pytest.fail("TESSARY_BUILD_DIR must name the build directory (ctest sets it)")
    return pathlib.Path(build)


def build_packages(directory):
    """The packages of the build, made by CPack into `directory`: {name: path}."""
    subprocess.run(["cpack", "-G", "DEB", "-B", str(directory),
                    "--config", str(build_directory() / "CPackConfig.cmake")],
                   check=True, capture_output=True, timeout=WAIT)
    found = {field(deb, "Package"): deb for deb in directory.glob("*.deb")}
    assert sorted(found) == sorted(OWN)
    return found


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def relations(text):
    """The package names of a Depends field, each with its version
    constraint or None; of alternatives, the first."""
    found = {}
    for relation in filter(None, (part.strip() for part in text.split(","))):
        first = relation.split("|")[0].strip()
        match = re.fullmatch(r"([a-z0-9.+-]+)(?::\S+)?(?:\s*\((.+)\))?", first)
        assert match, relation
        found[match.group(1)] = match.group(2)
    return found


def contents(deb):
    """What the package puts on the disk: {path: link target or None}."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                             capture_output=True).stdout
    names = subprocess.run(["tar", "-tvf", "-"], input=listing, check=True,
                           capture_output=True).stdout.decode().splitlines()
    found = {}
    for line in names:
        if line.startswith("d"):
            continue
        path = line.split(None, 5)[5]
        target = None
        if " -> " in path:
            path, target = path.split(" -> ", 1)
        found[path.lstrip(".")] = target
    return found


def host_version(package):
    """The version this machine has installed, or None; only read."""
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Version}", package],
                            capture_output=True, text=True)
    status, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and status.startswith("ii") else None


class DebianRoot:
    """A fresh root with a dpkg database of its own. The packages that ours
    depend on stand in it as installed, without files or dependencies, at the
    versions this machine has (the daemons it lacks at version 1), so that
    dpkg and apt check our packages' relations and nothing beyond them."""

    def __init__(self, path, packages):
        self.path = path
        self.admin = path / "var" / "lib" / "dpkg"
        for directory in ("info", "updates", "triggers"):
            (self.admin / directory).mkdir(parents=True)
        (self.admin / "available").write_text("")
        needed = {}
        for deb in packages:
            needed.update(relations(field(deb, "Depends")))
            needed.update(relations(field(deb, "Recommends")))
        stanzas = []
        for name in sorted(set(needed) - set(OWN)):
            stanzas.append(f"Package: {name}\nStatus: install ok installed\nPriority: optional\n"
                           f"Section: misc\nMaintainer: Stand-in <nobody@localhost>\n"
                           f"Architecture: all\nVersion: {host_version(name) or '1'}\n"
                           f"Description: stand-in for {name}\n")
            (self.admin / "info" / f"{name}.list").write_text("")
        (self.admin / "status").write_text("\n".join(stanzas))

    def dpkg(self, *arguments, check=True):
        # Without a shell in the root, the maintainer scripts run outside it
        # and are told the root through DPKG_ROOT.
        result = subprocess.run(["dpkg", f"--root={self.path}", "--force-script-chrootless",
                                 f"--log={self.path}/dpkg.log", *arguments],
                                capture_output=True, text=True, timeout=WAIT)
        if check:
            assert result.returncode == 0, result.stdout + result.stderr
        return result

    def query(self, package, form):
        result = subprocess.run(["dpkg-query", f"--admindir={self.admin}", "-W", "-f", form,
                                 package], capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else None

    def status(self, package):
        return self.query(package, "${db:Status-Abbrev}${Version}")

    def files(self):
        """Every file and link below the root but dpkg's own database and
        log; directories that a system has anyway (/etc/systemd/system,
        /usr/local) do not count."""
        found = set()
        for directory, subdirectories, names in os.walk(self.path):
            relative = pathlib.Path(directory).relative_to(self.path)
            if relative == pathlib.Path("var/lib/dpkg"):
                subdirectories.clear()
                continue
            found.update(str(relative / name) for name in names)
            found.update(str(relative / name) for name in subdirectories
                         if os.path.islink(os.path.join(directory, name)))
        found.discard("dpkg.log")
        return found


def apt_config(root, repository):
    """An apt configuration that sees nothing but `root`, as its package
    database and state, and `repository`, a file: source; its path is for
    APT_CONFIG. apt reads that file first, so even its configuration parts
    are the root's, not this machine's."""
    (root.path / "etc" / "apt" / "apt.conf.d").mkdir(parents=True)
    (root.path / "etc" / "apt" / "preferences.d").mkdir()
    (root.path / "etc" / "apt" / "sources.list.d").mkdir()
    (root.path / "etc" / "apt" / "sources.list").write_text(
        f"deb [trusted=yes] file:{repository} ./\n")
    for directory in ("var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                      "var/log/apt"):
        (root.path / directory).mkdir(parents=True)
    config = root.path.parent / "apt.conf"
    config.write_text(f"""Dir "{root.path}/";
Dir::Bin::dpkg "/usr/bin/dpkg";
DPkg::Options {{ "--root={root.path}"; "--force-script-chrootless"; "--log={root.path}/dpkg.log"; }};
DPkg::Use-Pty "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
""")
    return config


def repository(directory, debs):
    """A package repository in `directory` with `debs` and its indexes."""
    directory.mkdir()
    for deb in debs:
        shutil.copy(deb, directory)
    packages = subprocess.run(["apt-ftparchive", "packages", "."], cwd=directory, check=True,
                              capture_output=True).stdout
    (directory / "Packages").write_bytes(packages)
    release = subprocess.run(["apt-ftparchive", "release", "."], cwd=directory, check=True,
                             capture_output=True).stdout
    (directory / "Release").write_bytes(release)
    return directory


def with_version(deb, version, directory):
    """The package `deb` again, as its release `version`."""
    tree = directory / "tree"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    target = directory / f"{field(deb, 'Package')}_{version}_{field(deb, 'Architecture')}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(target)], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return target
