"""scripts/lint fails on any finding of clang-format, pyflakes or shellcheck,
in files it finds by their extension or by their first line, and passes a
clean tree. It runs in a copy of the tree that holds the script, the format
file and one clean file of each kind; a setup stand-in installs nothing, the
checkers are the real ones."""

import os
import pathlib
import shutil
import subprocess

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]

CLEAN = {
    "src/clean.cpp": "int answer()\n{\n    return 42;\n}\n",
    "src/clean.c": "int answer(void)\n{\n    return 42;\n}\n",
    "tools/clean.py": "import os\n\nprint(os.sep)\n",
    # A name imported to be imported from here, as the test helpers do.
    "tools/exports.py": "from os import sep  # noqa: F401\n",
    "tools/program": "#!/usr/bin/env python3\nimport sys\n\nsys.exit(0)\n",
    "scripts/clean.sh": '#!/bin/sh\nset -e\necho "$1"\n',
    "scripts/program": '#!/usr/bin/env bash\nset -euo pipefail\necho "$1"\n',
    "packaging/postinst": '#!/bin/sh\nset -e\nexit 0\n',
    # Not a program: neither checker reads it.
    "doc/notes.txt": "import os\n$unquoted\n",
}

UNUSED_IMPORT = "import os\n"
UNQUOTED = '#!/bin/sh\nrm $1\n'


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(TOP / "scripts" / "lint", tmp_path / "scripts" / "lint")
    shutil.copy(TOP / ".clang-format", tmp_path / ".clang-format")
    setup = tmp_path / "scripts" / "setup"
    setup.write_text('#!/bin/sh\n[ "$*" = lint ] || exit 1\n')
    setup.chmod(0o755)
    for name, text in CLEAN.items():
        plant(tmp_path, name, text)
    return tmp_path


def plant(tree, name, text):
    path = tree / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if text.startswith("#!"):
        path.chmod(0o755)


def lint(tree):
    return subprocess.run([str(tree / "scripts" / "lint")], cwd=tree, capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "HOME": str(tree)})


def test_a_clean_tree_passes(tree):
    result = lint(tree)
    assert result.returncode == 0, result.stdout + result.stderr
    # The scripts/ programs count too: the stand-in of setup and lint itself.
    assert "2 C and C++, 3 Python and 5 shell files are clean" in result.stdout


@pytest.mark.parametrize("name, text, checker", [
    ("tools/unused.py", UNUSED_IMPORT, "pyflakes"),
    ("tools/undefined.py", "print(missing)\n", "pyflakes"),
    ("tools/halvex-sim", "#!/usr/bin/python3\n" + UNUSED_IMPORT, "pyflakes"),
    ("tests/peer.sh", UNQUOTED, "shellcheck"),
    ("scripts/stage", "#!/usr/bin/env bash\nrm $1\n", "shellcheck"),
    ("packaging/debian/unit.postrm.in", UNQUOTED, "shellcheck"),
    ("src/drifted.cpp", "int answer() { return 42; }\n", "clang-format"),
    ("scripts/no-pidfd.c", "int main(void) { return 0; }\n", "clang-format"),
], ids=["unused import", "undefined name", "python program without extension",
        "shell script", "bash program without extension", "maintainer script template",
        "C++ source", "C source"])
def test_a_planted_finding_fails(tree, name, text, checker):
    plant(tree, name, text)
    result = lint(tree)
    assert result.returncode == 1
    assert name in result.stdout + result.stderr
    assert result.stderr.strip().splitlines()[-1] == f"lint: failed: {checker}"


def test_every_checker_reports_before_it_fails(tree):
    plant(tree, "tools/unused.py", UNUSED_IMPORT)
    plant(tree, "tests/peer.sh", UNQUOTED)
    result = lint(tree)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == "lint: failed: pyflakes shellcheck"


def test_build_directories_are_not_read(tree):
    plant(tree, "build-asan/generated.py", UNUSED_IMPORT)
    plant(tree, "build/helper.sh", UNQUOTED)
    result = lint(tree)
    assert result.returncode == 0, result.stdout + result.stderr


def test_in_a_clone_the_files_are_gits(tree):
    plant(tree, ".gitignore", "/ignored/\n")
    plant(tree, "ignored/generated.py", UNUSED_IMPORT)
    subprocess.run(["git", "init", "-q"], cwd=tree, check=True)
    assert lint(tree).returncode == 0
    # Untracked files that git does not ignore are checked as tracked ones.
    plant(tree, "tools/new.py", UNUSED_IMPORT)
    result = lint(tree)
    assert result.returncode == 1
    assert "tools/new.py" in result.stdout
