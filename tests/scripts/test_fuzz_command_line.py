"""What scripts/fuzz takes on its command line: -j JOBS anywhere among the
arguments, and nothing it cannot run. It runs in a copy of the tree whose
setup step stands in for the real one and records that it ran, which it does
only once the arguments were accepted; it then fails, so nothing is built."""

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fuzz"
ACCEPTED = "accepted"
USAGE = "usage: scripts/fuzz [-j JOBS] SECONDS [TARGET...]"


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "fuzz")
    setup = tmp_path / "scripts" / "setup"
    setup.write_text('#!/bin/sh\ntouch "$(dirname "$0")/../setup-ran"\nexit 1\n')
    setup.chmod(0o755)
    for target in ("text_stream", "sim_wire"):
        (tmp_path / "fuzz" / "corpus" / target).mkdir(parents=True)
    return tmp_path


@pytest.mark.parametrize("arguments, outcome", [
    (["5"], ACCEPTED),
    (["5", "text_stream", "sim_wire"], ACCEPTED),
    (["-j", "2", "5", "text_stream"], ACCEPTED),
    (["5", "-j", "2", "text_stream"], ACCEPTED),
    (["5", "text_stream", "-j", "2"], ACCEPTED),
    (["5", "text_stream", "-j3", "sim_wire"], ACCEPTED),
    (["5", "-j", "2", "no_such_target"], "no fuzz target no_such_target"),
    (["5", "text_stream", "-j"], USAGE),
    (["5", "-j", "0", "text_stream"], USAGE),
    (["5", "-j", "many", "text_stream"], USAGE),
    (["-j", "2"], USAGE),
    (["5", "--jobs=2"], USAGE),
], ids=["seconds only", "targets", "-j first", "-j after the seconds", "-j last", "-jJOBS",
        "unknown target", "-j without jobs", "no jobs", "jobs not a number", "no seconds",
        "unknown option"])
def test_arguments(tree, arguments, outcome):
    result = subprocess.run([str(tree / "scripts" / "fuzz"), *arguments], capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                 "TESSARY_BUILD_DIR": str(tree / "build")})
    ran = (tree / "setup-ran").exists()
    if outcome == ACCEPTED:
        assert ran, result.stderr
        return
    assert not ran
    assert result.returncode == 2
    assert result.stderr.strip() == outcome
