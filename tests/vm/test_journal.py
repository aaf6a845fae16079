"""What the node programs log reaches the journal under their names, each
line with the priority of its kind."""

from machine import (NODE_UNITS, advertising, drop_in, journal_cursor, simulated_radio,
                     systemctl, wait_for, wait_for_line)

# syslog priorities: warning 4, debug 7
WARNING = 4
DEBUG = 7


def priorities(lines):
    return [priority for priority, _ in lines]


def test_each_program_logs_a_warning_with_its_priority():
    for unit in NODE_UNITS:
        cursor = journal_cursor()
        with drop_in(unit, "[Service]\nEnvironment=TESSARY_BLE=carrier-pigeon\n"):
            systemctl("restart", "--no-block", unit)
            warned = wait_for_line(cursor, unit.removesuffix(".service"),
                                   "Unknown radio TESSARY_BLE=carrier-pigeon, using Bluetooth")
            assert priorities(warned) == [WARNING], (unit, warned)
        systemctl("start", "--no-block", unit)


def test_each_program_logs_a_debug_line_with_its_priority():
    for unit in NODE_UNITS:
        cursor = journal_cursor()
        with simulated_radio(unit):
            systemctl("restart", unit)
            wait_for(lambda: advertising(unit), f"{unit} advertising")
            systemctl("stop", unit)
            stopping = wait_for_line(cursor, unit.removesuffix(".service"), "Stopping on SIGTERM")
            assert priorities(stopping) == [DEBUG], (unit, stopping)
        systemctl("start", "--no-block", unit)
