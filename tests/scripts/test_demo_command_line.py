"""What scripts/demo takes on its command line: nothing, or `cane`; anything
else is refused before it sets up or builds. It runs in a copy of the tree
whose setup step stands in for the real one and records that it ran; it then
fails, so nothing is built."""

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
USAGE = "usage: scripts/demo [cane]"


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "scripts").mkdir()
    for name in ("demo", "sightrelay-sandbox.sh"):
        shutil.copy(SCRIPTS / name, tmp_path / "scripts" / name)
    setup = tmp_path / "scripts" / "setup"
    setup.write_text('#!/bin/sh\ntouch "$(dirname "$0")/../setup-ran"\nexit 1\n')
    setup.chmod(0o755)
    return tmp_path


@pytest.mark.parametrize("arguments, accepted", [
    ([], True),
    (["cane"], True),
    (["module"], False),
    (["--cane"], False),
    ([""], False),
    (["cane", "cane"], False),
], ids=["recognition module", "cane", "unknown demo", "an option", "empty", "two"])
def test_arguments(tree, arguments, accepted):
    result = subprocess.run([str(tree / "scripts" / "demo"), *arguments], capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                 "TESSARY_BUILD_DIR": str(tree / "build")})
    assert (tree / "setup-ran").exists() == accepted, result.stderr
    assert result.returncode != 0
    if not accepted:
        assert result.returncode == 2
        assert result.stderr.strip() == USAGE
