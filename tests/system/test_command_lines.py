"""What the three programs answer on their command line: --help and
--version, and the refusal of an option they do not know, all before they
start anything of the device."""

import os
import subprocess

import pytest

from testkit.programs import program, run

NODE_VARIABLES = ["TESSARY_BLE", "TESSARY_SIM_DIR", "TESSARY_SIM_ADDRESS", "TESSARY_ROOT"]
CENTRAL_VARIABLES = ["TESSARY_BLE", "TESSARY_SIM_DIR"]

# name, the statuses its help explains, the environment it names, what it
# says of its operands
PROGRAMS = {
    "sightrelay": (["0", "1", "2"], NODE_VARIABLES, "takes no arguments"),
    "staffhost": (["0", "1", "2", "3"], NODE_VARIABLES, "takes no arguments"),
    "direct-alarm": (["0", "1", "2"], CENTRAL_VARIABLES, "ADDRESS"),
}

# The smart cane's first act at a start is to run this utility of the assistant.
FIRST_UTILITY = "/home/pi/zendal/utils/gspread_test_utils.py"


def version():
    value = os.environ.get("TESSARY_PROJECT_VERSION")
    if not value:
        pytest.fail("TESSARY_PROJECT_VERSION must hold the project's version (ctest sets it)")
    return value


def tree(root):
    """Every path below `root` with the content of the files: what a start
    would leave behind (the lock, the radio's files, the settings, the log
    of a utility run)."""
    return {str(path.relative_to(root)): path.read_bytes() if path.is_file() else None
            for path in sorted(root.rglob("*"))}


@pytest.fixture
def device(sandbox):
    """A device on the simulated radio, furnished so that a program that
    started would leave traces: staffhost's first utility writes a file."""
    sandbox.script(FIRST_UTILITY, f"echo ran >'{sandbox.root}/utility-ran'")
    radio = sandbox.root / "radio"
    radio.mkdir()
    return sandbox, sandbox.environment(radio=radio)


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_says_what_the_program_is_its_environment_and_statuses(device, name, option):
    sandbox, env = device
    before = tree(sandbox.root)
    statuses, variables, operands = PROGRAMS[name]
    result = run([*program(name), option], env)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"Usage: {name} [--help | --version]")
    assert operands in result.stdout
    for variable in variables:
        assert any(line.split()[:1] == [variable] for line in lines), variable
    # Only the variables that change what this program does.
    for variable in set(NODE_VARIABLES) - set(variables):
        assert variable not in result.stdout
    explained = lines[lines.index("Exit status:") + 1:]
    assert [line.split()[0] for line in explained if line.startswith("  ") and
            line.split()[0].isdigit()] == statuses
    assert tree(sandbox.root) == before


@pytest.mark.parametrize("name", PROGRAMS)
def test_version_is_the_project_version(device, name):
    sandbox, env = device
    before = tree(sandbox.root)
    result = run([*program(name), "--version"], env)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{name} {version()}\n", "")
    assert tree(sandbox.root) == before


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("arguments, refused", [
    (["--bogus"], "--bogus"),
    (["-x"], "-x"),
    (["--versio"], "--versio"),
    (["--help=all"], "--help=all"),
    (["--"], "--"),
    # A mistake anywhere on the line: nothing of it is obeyed.
    (["--help", "--bogus"], "--bogus"),
    (["--version", "-q"], "-q"),
    (["02:00:00:00:00:21", "--verbose"], "--verbose"),
], ids=["long", "short", "abbreviated", "with-value", "double-dash", "after-help",
        "after-version", "after-operand"])
def test_an_unknown_option_is_refused_before_anything_starts(device, name, arguments, refused):
    sandbox, env = device
    before = tree(sandbox.root)
    result = run([*program(name), *arguments], env)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines() == [f"{name}: unknown option '{refused}'",
                                          f"Try '{name} --help' for more information."]
    assert tree(sandbox.root) == before


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("option", ["--help", "--version"])
def test_an_answer_that_cannot_be_written_is_not_a_success(device, name, option):
    _, env = device
    with open("/dev/full", "w") as full:
        result = subprocess.run([*program(name), option], env=env, stdin=subprocess.DEVNULL,
                                stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr == f"{name}: cannot write to standard output\n"


@pytest.mark.parametrize("arguments", [["-"], ["not-an-address"], []],
                         ids=["dash", "not-an-address", "none"])
def test_direct_alarm_still_tries_any_operand_and_fails_for_no_address(device, arguments):
    # "-" is an operand, not an option: the attempt is made and fails as for
    # any text that is not an address.
    _, env = device
    result = run([*program("direct-alarm"), *arguments], env)
    assert result.returncode == 1
    assert "unknown option" not in result.stderr
