"""Stopping a node program and losing it: what systemd and the program do,
on the simulated radio."""

import os
import signal

from machine import (NODE_UNITS, advertising, main_pid, show, simulated_radio, systemctl,
                     unit_processes, wait_for)


def started(unit):
    systemctl("restart", unit)
    wait_for(lambda: advertising(unit), f"{unit} advertising")
    return main_pid(unit)


def test_stop_ends_each_program_with_status_0_and_no_process_left():
    for unit in NODE_UNITS:
        with simulated_radio(unit):
            started(unit)
            systemctl("stop", unit)
            state = show(unit, "Result", "ExecMainCode", "ExecMainStatus", "ActiveState")
            # ExecMainCode 1: the program exited by itself (CLD_EXITED).
            assert state == {"Result": "success", "ExecMainCode": "1", "ExecMainStatus": "0",
                             "ActiveState": "inactive"}, (unit, state)
            assert unit_processes(unit) == [], unit
            assert not advertising(unit), unit


def test_a_killed_program_is_back_every_time():
    for unit in NODE_UNITS:
        with simulated_radio(unit):
            pid = started(unit)
            restarts = int(show(unit, "NRestarts")["NRestarts"])
            for round in range(3):
                os.kill(pid, signal.SIGKILL)
                wait_for(lambda: main_pid(unit) not in (0, pid) and advertising(unit),
                         f"{unit} back after SIGKILL number {round + 1}")
                pid = main_pid(unit)
            assert int(show(unit, "NRestarts")["NRestarts"]) == restarts + 3, unit


def test_a_program_whose_event_loop_stops_is_restarted_by_the_watchdog():
    for unit in NODE_UNITS:
        with simulated_radio(unit):
            pid = started(unit)
            os.kill(pid, signal.SIGSTOP)
            # A minute of silence, then the abort and the kill.
            wait_for(lambda: main_pid(unit) not in (0, pid) and advertising(unit),
                     f"{unit} restarted after its event loop stopped", limit=600)
