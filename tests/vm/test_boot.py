"""What the boot leaves running."""

from machine import UNITS, show, systemctl


def test_each_unit_is_enabled_and_started_by_the_boot():
    for unit in UNITS:
        assert systemctl("is-enabled", unit, check=False).stdout.strip() == "enabled", unit
        state = show(unit, "ExecMainStartTimestampMonotonic", "ActiveState")
        # Started in this boot, whatever the program did since.
        assert int(state["ExecMainStartTimestampMonotonic"]) > 0, (unit, state)
    assert show("tessary-pulseaudio.service", "ActiveState")["ActiveState"] == "active"


def test_debian_brltty_service_leaves_the_display_to_the_node():
    # Its daemon would take BrlAPI's :0 before the node's own brltty.
    assert systemctl("is-enabled", "brltty.service", check=False).stdout.strip() == "disabled"
    assert show("brltty.service", "ActiveState")["ActiveState"] == "inactive"
    assert show("systemd-udev-settle.service", "ActiveState")["ActiveState"] == "inactive"
