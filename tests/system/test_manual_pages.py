"""The manual pages: they render without a warning, say what the program's
--help says, and each is installed with its own program's component."""

import os
import pathlib
import re
import subprocess

import pytest

from testkit.programs import program, run

# page, its program, its section
PAGES = [("sightrelay.8", "sightrelay", "8"), ("staffhost.8", "staffhost", "8"),
         ("direct-alarm.1", "direct-alarm", "1")]
PAGE_IDS = [page for page, _, _ in PAGES]
# What every page tells: where the configuration, the settings and the logs are.
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "LOGS", "ENVIRONMENT",
            "EXIT STATUS", "SEE ALSO"]


def build_directory():
    build = os.environ.get("TESSARY_BUILD_DIR")
    if not build:
        pytest.fail("TESSARY_BUILD_DIR must name the build directory (ctest sets it)")
    return pathlib.Path(build)


def rendered(page, width=80):
    """The page as man shows it on a terminal of `width` columns, and its warnings."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MANWIDTH": str(width),
           "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": "", "HOME": os.environ.get("HOME", "/")}
    result = subprocess.run(["man", "--warnings", "-l", str(page)], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return result


def sections(text):
    """The page's sections by heading, each with its text joined into one
    line (man breaks and hyphenates lines where it likes)."""
    found = {}
    heading = None
    # Between the header and the footer.
    for line in text.splitlines()[1:-1]:
        if line and not line[0].isspace():
            heading = line.strip()
            found.setdefault(heading, "")
        elif heading:
            found[heading] += " " + line.strip()
    return {name: re.sub(r"\s+", " ", body).strip() for name, body in found.items()}


# 80 columns, and fewer: a path that cannot be broken must still fit.
@pytest.mark.parametrize("width", [80, 60])
@pytest.mark.parametrize("page, name, section", PAGES, ids=PAGE_IDS)
def test_the_page_renders_without_warnings(page, name, section, width):
    result = rendered(build_directory() / "doc" / "man" / page, width)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].split() == [f"{name.upper()}({section})"] + lines[0].split()[1:-1] + [
        f"{name.upper()}({section})"]
    assert list(sections(result.stdout))[:len(SECTIONS)] == SECTIONS
    # The build's values, nothing of the template left.
    assert "@" not in result.stdout
    assert f"Tessary {os.environ['TESSARY_PROJECT_VERSION']}" in lines[-1]


@pytest.mark.parametrize("page, name, section", PAGES, ids=PAGE_IDS)
def test_the_page_tells_what_the_help_tells(page, name, section):
    text = sections(rendered(build_directory() / "doc" / "man" / page).stdout)
    help_text = run([*program(name), "--help"], dict(os.environ)).stdout
    variables = set(re.findall(r"^  (TESSARY_\w+|XDG_\w+)", help_text, re.MULTILINE))
    assert variables
    assert {word for word in re.findall(r"\b(TESSARY_\w+|XDG_\w+)\b", text["ENVIRONMENT"])} \
        == variables
    help_statuses = re.findall(r"^  (\d)  ", help_text.split("Exit status:")[1], re.MULTILINE)
    assert re.findall(r"(?:^| )(\d) [A-Z]", " " + text["EXIT STATUS"]) == help_statuses
    for option in ("--help", "--version"):
        assert option in text["OPTIONS"] and option in text["SYNOPSIS"]


def test_the_recognition_module_page_names_the_configured_configuration():
    cache = (build_directory() / "CMakeCache.txt").read_text()
    configured = re.search(r"^RECOGNITION_MODULE_CONFIG_PATH:STRING=(.*)$", cache,
                           re.MULTILINE).group(1)
    files = sections(rendered(build_directory() / "doc" / "man" / "sightrelay.8").stdout)["FILES"]
    assert files.startswith(configured + " ")
    help_text = run([*program("sightrelay"), "--help"], dict(os.environ)).stdout
    assert f"The configuration is read from {configured}." in help_text


@pytest.mark.parametrize("page, name, section", PAGES, ids=PAGE_IDS)
def test_each_program_is_installed_with_its_page_in_its_component(tmp_path, page, name,
                                                                  section):
    subprocess.run(["cmake", "--install", str(build_directory()), "--component", name,
                    "--prefix", str(tmp_path)], check=True, stdout=subprocess.DEVNULL,
                   timeout=120)
    installed = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")
                       if path.is_file())
    # Besides what lands outside the prefix (units, configuration), the cane's
    # component also holds the helper its unit runs when it ends.
    helpers = ["libexec/tessary/staffhost-direct-alarm"] if name == "staffhost" else []
    assert installed == sorted([f"bin/{name}", f"share/man/man{section}/{page}"] + helpers)
    assert (tmp_path / "share" / "man" / f"man{section}" / page).read_bytes() == (
        build_directory() / "doc" / "man" / page).read_bytes()
