"""The fixtures of these tests fail a test when a program it started reported
an error of a sanitizer, even when the test never reads that program's output
or status. Shown with a real report of ThreadSanitizer, from a small program
built with it that unlocks a mutex nobody holds (a report it makes every
time, as it may not for a data race), run by a test of its own."""

import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

MISUSE = r"""
#include <pthread.h>
int main(void)
{
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_unlock(&lock);
    return 0;
}
"""


@pytest.fixture
def faulty_program(tmp_path):
    compiler = shutil.which("clang")
    if not compiler:
        pytest.skip("clang (ThreadSanitizer) is missing; scripts/setup installs it")
    source = tmp_path / "misuse.c"
    source.write_text(MISUSE)
    program = tmp_path / "misuse"
    subprocess.run([compiler, "-fsanitize=thread", "-g", "-O1", str(source), "-o", str(program)],
                   check=True, timeout=120)
    return program


@pytest.mark.parametrize("how", ["run", "sandbox"])
def test_a_report_of_a_child_fails_the_test(pytester, faulty_program, how):
    here = Path(__file__).resolve().parent
    pytester.makeconftest((here / "conftest.py").read_text())
    # Neither test looks at what the program printed or how it ended.
    pytester.makepyfile(textwrap.dedent(f"""
        import subprocess
        from testkit.programs import run
        from testkit.sightrelay_sandbox import Sandbox

        def test_runs_the_program(tmp_path):
            if {how!r} == "run":
                run([{str(faulty_program)!r}], Sandbox(tmp_path).environment())
            else:
                subprocess.Popen([{str(faulty_program)!r}], env=Sandbox(tmp_path).environment(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).wait()
        """))
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*a program reported a sanitizer error*",
                                 "*WARNING: ThreadSanitizer: unlock of an unlocked mutex*"])
