"""scripts/check-packages holds the packages of a build to its CPack
configuration: each package there once and of its architecture, the programs
in it of that architecture's processor, none in a package for any. The
packages are small ones of the test's own, made with dpkg-deb; the arm64
program is an ELF header of that processor, which is all that `file` reads."""

import pathlib
import struct
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-packages"

CONFIG = """set(CPACK_COMPONENTS_ALL "lib;tool;data")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "arm64")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME "libdemo")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "demo-tool")
set(CPACK_DEBIAN_DATA_PACKAGE_NAME "demo-data")
set(CPACK_DEBIAN_DATA_PACKAGE_ARCHITECTURE "all")
"""


def arm64_program():
    """The ELF header of an arm64 shared object."""
    return (b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
            + struct.pack("<HHIQQQIHHHHHH", 3, 183, 1, 0, 0, 0, 0, 64, 0, 0, 64, 0, 0))


def native_program():
    return pathlib.Path("/bin/true").read_bytes()


def text():
    return b"#!/bin/sh\nexit 0\n"


# The packages a build makes: name, Architecture field, and what its file is.
GOOD = {"libdemo": ("arm64", arm64_program), "demo-tool": ("arm64", arm64_program),
        "demo-data": ("all", text)}


def make_packages(directory, packages):
    directory.mkdir()
    for name, (architecture, content) in packages.items():
        tree = directory.parent / f"tree-{name}-{architecture}"
        (tree / "DEBIAN").mkdir(parents=True)
        (tree / "DEBIAN" / "control").write_text(
            f"Package: {name}\nVersion: 1.0\nArchitecture: {architecture}\n"
            f"Maintainer: Test <test@localhost>\nDescription: {name}\n")
        (tree / "usr" / "lib").mkdir(parents=True)
        (tree / "usr" / "lib" / name).write_bytes(content())
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree),
                        str(directory / f"{name}_1.0_{architecture}.deb")],
                       check=True, capture_output=True)


def check(tmp_path, packages, config=CONFIG):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CPackConfig.cmake").write_text(config)
    make_packages(tmp_path / "debs", packages)
    return subprocess.run([str(SCRIPT), str(build), str(tmp_path / "debs")],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def test_the_packages_of_the_configuration_pass(tmp_path):
    result = check(tmp_path, GOOD)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_an_unset_architecture_is_this_machines(tmp_path):
    native = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                            text=True).stdout.strip()
    config = CONFIG.replace('set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "arm64")\n', "")
    packages = dict(GOOD, libdemo=(native, native_program), **{"demo-tool": (native, text)})
    result = check(tmp_path, packages, config)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("packages, message", [
    ({name: GOOD[name] for name in ("libdemo", "demo-data")},
     "demo-tool: no package in"),
    (dict(GOOD, libdemo=("amd64", arm64_program)),
     "libdemo: architecture amd64, not arm64"),
    (dict(GOOD, libdemo=("arm64", native_program)),
     "libdemo: /usr/lib/libdemo is not for ARM aarch64 (ELF 64-bit LSB pie executable, x86-64"),
    (dict(GOOD, **{"demo-data": ("all", arm64_program)}),
     "demo-data: of the architecture all, but holds the program /usr/lib/demo-data"),
    (dict(GOOD, stale=("arm64", arm64_program)),
     "stale: stale_1.0_arm64.deb is no package of this build"),
], ids=["a package missing", "of the wrong architecture", "a program for another processor",
        "a program in a package for any", "a package the build does not make"])
def test_packages_that_do_not_match_fail(tmp_path, packages, message):
    result = check(tmp_path, packages)
    assert result.returncode == 1
    assert f"check-packages: {message}" in result.stderr, result.stderr


def test_two_packages_of_one_name_fail(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CPackConfig.cmake").write_text(CONFIG)
    make_packages(tmp_path / "debs", GOOD)
    make_packages(tmp_path / "more", {"libdemo": ("all", text)})
    (tmp_path / "more" / "libdemo_1.0_all.deb").rename(tmp_path / "debs" / "libdemo_1.0_all.deb")
    result = subprocess.run([str(SCRIPT), str(build), str(tmp_path / "debs")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "check-packages: libdemo: two packages, " in result.stderr, result.stderr


def test_a_build_without_a_configuration_is_refused(tmp_path):
    (tmp_path / "debs").mkdir()
    result = subprocess.run([str(SCRIPT), str(tmp_path), str(tmp_path / "debs")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.strip() == f"check-packages: {tmp_path}/CPackConfig.cmake is missing"
