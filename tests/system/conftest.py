"""Fixtures that run the real node programs in a sandbox root."""

import os

import pytest

# The kit's assertions explain their failures as the tests' own do; this
# conftest is read before any test imports a module of the kit, and imports
# none itself.
pytest.register_assert_rewrite("testkit")


@pytest.fixture(autouse=True)
def no_sanitizer_reports(tmp_path_factory, monkeypatch):
    """Fails the test when a program it started reported an error of a
    sanitizer build: a data race, a memory error, undefined behaviour, a leak.
    A report on a program's output would pass unseen wherever the test does
    not read it to the end, and a race does not change how the program ends;
    so every report goes to a file of the test's own instead."""
    from testkit.node_env import SANITIZER_OPTIONS
    reports = tmp_path_factory.mktemp("sanitizer-reports")
    for name in SANITIZER_OPTIONS:
        options = [os.environ[name]] if os.environ.get(name) else []
        monkeypatch.setenv(name, ":".join(options + [f"log_path={reports}/report"]))
    yield
    found = sorted(reports.iterdir())
    if found:
        pytest.fail("a program reported a sanitizer error:\n" +
                    "\n".join(f"{report.name}:\n{report.read_text(errors='replace')}"
                              for report in found), pytrace=False)


@pytest.fixture
def sandbox(tmp_path):
    from testkit.sightrelay_sandbox import Sandbox
    return Sandbox(tmp_path)
