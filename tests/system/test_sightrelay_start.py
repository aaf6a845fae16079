"""sightrelay refuses to start without a usable configuration."""

import pytest

from testkit.programs import program, run


@pytest.mark.parametrize("content", [
    None,                                     # no file at all
    "",                                       # empty
    "bluetoothServerPort=8111\n",             # not XML
    "<config bluetoothServerPort='8111'>",    # not well-formed
    "<Config bluetoothServerPort='8111'/>",   # root in the wrong case
    "<settings><config/></settings>",         # wrong root
], ids=["missing", "empty", "not-xml", "unclosed", "root-case", "other-root"])
def test_bad_configuration_exits_1(sandbox, content):
    if content is not None:
        sandbox.write(sandbox.CONFIG, content)
    result = run(program("sightrelay"), sandbox.environment(), timeout=30)
    assert result.returncode == 1
    assert "Failed to load configuration files!" in result.stderr
    # Nothing else was created: no settings were written.
    assert not (sandbox.root / "config").exists()


def test_configuration_outside_the_root_is_not_read(sandbox, tmp_path_factory):
    # The file exists at the device path, but not below this sandbox's root.
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    (elsewhere / "etc" / "sightrelay").mkdir(parents=True)
    (elsewhere / "etc" / "sightrelay" / "sightrelay.xml").write_text("<config/>")
    result = run(program("sightrelay"), sandbox.environment(), timeout=30)
    assert result.returncode == 1
    assert "Failed to load configuration files!" in result.stderr


def test_gatt_failure_during_start_exits_1(sandbox):
    # Without a Bluetooth adapter the controller cannot advertise.
    sandbox.write(sandbox.CONFIG, "<config bluetoothServerPort='0'/>")
    result = run(program("sightrelay"), sandbox.environment(ble="bluez"), timeout=60)
    assert result.returncode == 1
    assert "QLowEnergyController error: AdvertisingError" in result.stderr
