"""The cane's local alarm handed to the other nodes by the unit's helper."""

import pathlib

from machine import ADDRESSES, journal_cursor, simulated_radio, advertising, systemctl, \
    wait_for, wait_for_line

CONFS = pathlib.Path("/home/pi/zendal/confs")
MODULE = ADDRESSES["sightrelay.service"]


def test_exit_status_3_of_the_cane_raises_the_alarm_on_the_recognition_module():
    CONFS.mkdir(parents=True, exist_ok=True)
    stored = CONFS / "NewRecognitionModuleAddress.txt"
    stored.write_text(MODULE + "\n")
    # The cane's program as it ends when no Halvex takes a local alarm; the
    # unit's helper and direct-alarm are the installed ones.
    cane = "[Service]\nType=simple\nExecStart=\nExecStart=/bin/sh -c 'exit 3'\nRestart=no\n"
    try:
        with simulated_radio("sightrelay.service"), simulated_radio("staffhost.service", cane):
            systemctl("restart", "sightrelay.service")
            wait_for(lambda: advertising("sightrelay.service"), "the module advertising")
            cursor = journal_cursor()
            systemctl("start", "staffhost.service")
            wait_for_line(cursor, "staffhost",
                          f"Direct alarm to the RecognitionModule {MODULE}: confirmed")
            wait_for_line(cursor, "staffhost", "No address of the AudioModule stored")
    finally:
        stored.unlink()
        systemctl("start", "--no-block", "sightrelay.service", "staffhost.service")
