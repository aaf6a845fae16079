"""Runs the tests of this folder on the installed system: each function
test_* of each module test_*.py, in their order, one line a result, then
the closing line "N passed, N failed". Arguments select tests by a part of
their names. A module that sets BY_NAME_ONLY runs only when a name selects
it: its tests are not yet reliable enough for every run."""

import importlib
import pathlib
import sys
import time
import traceback


def tests(selection):
    for path in sorted(pathlib.Path(__file__).resolve().parent.glob("test_*.py")):
        module = importlib.import_module(path.stem)
        by_name_only = getattr(module, "BY_NAME_ONLY", False)
        for name, function in vars(module).items():
            full = f"{path.stem}.{name}"
            chosen = any(part in full for part in selection) if selection else not by_name_only
            if name.startswith("test_") and callable(function) and chosen:
                yield full, function


def main(selection):
    passed = failed = 0
    for name, function in tests(selection):
        started = time.monotonic()
        try:
            function()
        except Exception:
            failed += 1
            print(f"FAIL {name}", flush=True)
            print("    " + traceback.format_exc().strip().replace("\n", "\n    "), flush=True)
        else:
            passed += 1
            print(f"ok   {name} ({time.monotonic() - started:.0f} s)", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
