""".ci/run runs its stages in order, each timed, and stops at the first that
fails, naming it; given stage names it runs those alone. It runs in a copy of
the tree whose scripts stand in for the real ones: each records its command
line and fails when the test names that command line."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
STAGES = ["lint", "native", "asan+ubsan", "tsan", "arm64", "vm"]
COMMANDS = ["lint", "test", "test --sanitize", "test --tsan", "cross-build arm64 --test",
            "vm test"]
STANDIN = """#!/bin/sh
line="$(basename "$0")${*:+ $*}"
echo "$line" >>"$CI_CALLS"
[ "$line" != "$CI_FAILING" ] || exit 3
"""


@pytest.fixture
def tree(tmp_path):
    (tmp_path / ".ci").mkdir()
    shutil.copy(TOP / ".ci" / "run", tmp_path / ".ci" / "run")
    (tmp_path / "scripts").mkdir()
    for name in ("lint", "test", "cross-build", "vm"):
        script = tmp_path / "scripts" / name
        script.write_text(STANDIN)
        script.chmod(0o755)
    return tmp_path


def run(tree, *stages, failing=""):
    result = subprocess.run([str(tree / ".ci" / "run"), *stages], capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                 "CI_CALLS": str(tree / "calls"), "CI_FAILING": failing})
    calls = (tree / "calls").read_text().splitlines() if (tree / "calls").exists() else []
    return result, calls


def test_every_stage_runs_in_order_and_is_timed(tree):
    result, calls = run(tree)
    assert result.returncode == 0, result.stderr
    assert calls == COMMANDS
    for stage in STAGES:
        assert re.search(rf"^ci: stage {re.escape(stage)} passed in \d+m\d\ds$", result.stdout,
                         re.MULTILINE)


@pytest.mark.parametrize("failing", range(len(STAGES)), ids=STAGES)
def test_the_first_failed_stage_ends_the_run(tree, failing):
    result, calls = run(tree, failing=COMMANDS[failing])
    assert result.returncode == 3
    assert calls == COMMANDS[:failing + 1]
    assert re.fullmatch(rf"ci: stage {re.escape(STAGES[failing])} failed \(exit status 3\) "
                        r"after \d+m\d\ds\n", result.stderr)


def test_named_stages_run_alone_in_their_order(tree):
    result, calls = run(tree, "arm64", "lint")
    assert result.returncode == 0, result.stderr
    assert calls == ["lint", "cross-build arm64 --test"]


def test_an_unknown_stage_runs_nothing(tree):
    result, calls = run(tree, "lint", "soak")
    assert result.returncode == 2
    assert f"ci: unknown stage 'soak' (known: {' '.join(STAGES)})" in result.stderr
    assert calls == []
