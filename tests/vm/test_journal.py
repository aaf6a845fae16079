"""What the node programs log reaches the journal under their names, each
line with the priority of its kind."""

from machine import NODE_UNITS, drop_in, journal, journal_cursor, systemctl, wait_for_line

# syslog priorities: warning 4, debug 7
WARNING = 4
DEBUG = 7


def test_each_program_logs_warnings_and_debug_lines_with_their_priorities():
    for unit in NODE_UNITS:
        program = unit.removesuffix(".service")
        cursor = journal_cursor()
        with drop_in(unit, "[Service]\nEnvironment=TESSARY_BLE=carrier-pigeon\n"):
            systemctl("restart", unit)
            warned = wait_for_line(cursor, program,
                                   "Unknown radio TESSARY_BLE=carrier-pigeon, using Bluetooth")
            assert [priority for priority, _ in warned] == [WARNING], (unit, warned)
            systemctl("stop", unit)
            stopping = wait_for_line(cursor, program, "Stopping on SIGTERM")
            assert [priority for priority, _ in stopping] == [DEBUG], (unit, stopping)
        assert journal(cursor, program), unit
        systemctl("start", unit)
