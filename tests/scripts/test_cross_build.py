"""scripts/cross-build installs on this machine only what leaves its packages as
they are: a plan of apt's that removes or replaces an installed package stops
it before anything is installed. It runs in a copy of the tree with stand-ins
for the setup step and for apt-get, dpkg, dpkg-query and apt-cache; apt-get
records every call and shows the plan of the test, and it refuses to plan the
arm64 sysroot, so nothing is downloaded or built."""

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "cross-build"
HOST_PACKAGES = "g++-aarch64-linux-gnu qemu-user-static"

NEW_PACKAGES = (
    "Inst binutils-aarch64-linux-gnu (2.40-2 Debian:12.15/oldstable [amd64])\n"
    "Inst qemu-user-static (1:7.2+dfsg-7+deb12u18+b3 Debian:12.15/oldstable [amd64])\n")
REMOVAL = "Remv libgsl-dev [2.7.1+dfsg-5+deb12u1]\n"
UPGRADE = ("Inst perl [5.36.0-7+deb12u2] (5.36.0-7+deb12u4 "
           "Debian-Security:12/oldstable-security [amd64]) []\n")

STANDINS = {
    # Records the call; a simulation shows the plan, or fails for the arm64
    # sysroot's, which ends the run there.
    "apt-get": """#!/bin/sh
echo "$*" >>"$CROSS_BUILD_CALLS"
case "$*" in
*APT::Architecture=arm64*) echo "E: no arm64 lists here" >&2; exit 100 ;;
*" -s "*|"install -s "*) cat "$CROSS_BUILD_PLAN"; exit "$CROSS_BUILD_PLAN_STATUS" ;;
esac
""",
    "dpkg": "#!/bin/sh\necho arm64\n",
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-cache": "#!/bin/sh\nexit 0\n",
}


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "cross-build")
    standins = tmp_path / "standins"
    standins.mkdir()
    for name, body in dict(STANDINS, setup="#!/bin/sh\nexit 0\n").items():
        target = (tmp_path / "scripts" if name == "setup" else standins) / name
        target.write_text(body)
        target.chmod(0o755)
    return tmp_path


def cross_build(tree, plan, plan_status=0):
    (tree / "plan").write_text(plan)
    result = subprocess.run(
        [str(tree / "scripts" / "cross-build"), "arm64"], capture_output=True, text=True,
        timeout=60, stdin=subprocess.DEVNULL,
        env={"PATH": f"{tree / 'standins'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
             "TESSARY_BUILD_DIR": str(tree / "build"),
             "CROSS_BUILD_CALLS": str(tree / "calls"), "CROSS_BUILD_PLAN": str(tree / "plan"),
             "CROSS_BUILD_PLAN_STATUS": str(plan_status)})
    calls = (tree / "calls").read_text().splitlines() if (tree / "calls").exists() else []
    return result, calls


def installs(calls):
    """The calls of apt-get that install, not simulate."""
    return [call for call in calls if call.startswith("install ") and " -s " not in f" {call} "]


@pytest.mark.parametrize("plan, shown", [
    (NEW_PACKAGES + REMOVAL, REMOVAL),
    (UPGRADE + NEW_PACKAGES, UPGRADE),
], ids=["removes a package", "replaces an installed version"])
def test_a_plan_that_changes_this_machine_installs_nothing(tree, plan, shown):
    result, calls = cross_build(tree, plan)
    assert result.returncode == 1
    assert f"installing {HOST_PACKAGES} would change packages of this machine" in result.stderr
    assert shown.strip() in result.stderr
    assert installs(calls) == []


def test_a_plan_that_apt_cannot_make_installs_nothing(tree):
    result, calls = cross_build(tree, "E: Unable to locate package qemu-user-static\n",
                                plan_status=100)
    assert result.returncode == 1
    assert f"apt-get cannot install {HOST_PACKAGES}" in result.stderr
    assert installs(calls) == []


def test_a_plan_of_new_packages_only_is_installed(tree):
    result, calls = cross_build(tree, NEW_PACKAGES)
    assert installs(calls) == [f"install -y -qq --no-install-recommends {HOST_PACKAGES}"]
    # The run then stops at the sysroot, which the stand-in does not plan.
    assert result.returncode == 1
    assert "apt cannot resolve the arm64 packages" in result.stderr


@pytest.mark.parametrize("arguments, message", [
    ([], "usage: scripts/cross-build arm64 [--test [ctest arguments]]"),
    (["armhf"], "cross-build: unknown architecture 'armhf' (known: arm64)"),
    (["arm64", "-R", "unit"], "usage: scripts/cross-build arm64 [--test [ctest arguments]]"),
], ids=["no architecture", "unknown architecture", "ctest arguments without --test"])
def test_arguments_it_refuses(tree, arguments, message):
    result = subprocess.run([str(tree / "scripts" / "cross-build"), *arguments],
                            capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL,
                            env={"PATH": f"{tree / 'standins'}:/usr/bin:/bin",
                                 "CROSS_BUILD_CALLS": str(tree / "calls")})
    assert result.returncode == 2
    assert result.stderr.strip() == message
    assert not (tree / "calls").exists()
