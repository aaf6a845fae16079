"""The recognition module's update scripts as installed."""

import fcntl
import os
import subprocess
import threading

from machine import LIMIT

LISTS_LOCK = "/var/lib/apt/lists/lock"


def test_the_repository_sync_waits_for_the_package_lists_lock():
    # apt's daily job holding the lists: the sync waits for it, then runs.
    # Sources of the test's own (none) keep the machine's network out of it.
    os.makedirs("/run/sync-test/parts", exist_ok=True)
    open("/run/sync-test/sources.list", "w").close()
    with open("/run/sync-test/apt.conf", "w") as config:
        config.write('Dir::Etc::sourcelist "/run/sync-test/sources.list";\n'
                     'Dir::Etc::sourceparts "/run/sync-test/parts";\n')
    lock = os.open(LISTS_LOCK, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(lock, fcntl.LOCK_EX)
    released = threading.Event()

    def release():
        os.close(lock)
        released.set()

    timer = threading.Timer(10, release)
    timer.start()
    try:
        result = subprocess.run(["/usr/local/bin/sync_packages.sh"], capture_output=True,
                                text=True, timeout=LIMIT,
                                env=dict(os.environ, APT_CONFIG="/run/sync-test/apt.conf"))
        ended_while_held = not released.is_set()
    finally:
        timer.join()
    assert not ended_while_held, result.stderr
    assert result.returncode == 0, result.stderr
