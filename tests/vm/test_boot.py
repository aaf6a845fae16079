"""What the boot leaves running."""

from machine import UNITS, show, systemctl


def test_each_unit_is_enabled_and_started_by_the_boot():
    for unit in UNITS:
        assert systemctl("is-enabled", unit, check=False).stdout.strip() == "enabled", unit
        state = show(unit, "ExecMainStartTimestampMonotonic", "ActiveState")
        # Started in this boot, whatever the program did since.
        assert int(state["ExecMainStartTimestampMonotonic"]) > 0, (unit, state)
    assert show("tessary-pulseaudio.service", "ActiveState")["ActiveState"] == "active"
