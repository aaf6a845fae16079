"""Software installation on the cane, from the Halvex's request to the
judgement of the installer's end by the version the assistant tells after it."""

import time

import pytest

from testkit.node_process import WAIT, newest_telemetry
from testkit.staffhost_sandbox import CONFS, UTILS, furnish

pytest_plugins = ["testkit.staffhost_process"]


@pytest.fixture
def installer(sandbox, assistant, tmp_path):
    """An installer that runs until the test releases it, then leaves the
    version that the test chose as the one installed."""
    control = tmp_path / "installer"
    control.mkdir()
    sandbox.script(UTILS + "setup_upd_utils.py", f"""echo setup_upd_utils.py >>'{assistant.log}'
deadline=$(( $(date +%s) + {int(WAIT) * 2} ))
while [ ! -f '{control}/release' ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.02; done
rm -f '{control}/release'
cat '{control}/version' >'{assistant.directory}/get_ver_info_utils.py.out'
echo "installed from the test"
""")

    def release(version_after):
        (control / "version").write_text(version_after + "\n")
        (control / "release").write_text("")

    return release


def test_two_installations_each_end_in_one_completion(sandbox, assistant, start_cane, installer):
    furnish(sandbox)
    assistant.install_into(sandbox, utilities=[
        UTILS + name for name in ("get_vrsion_libdeb_utils.py", "get_ver_info_utils.py",
                                  "get_info_upd_utils.py", "stm32_utils.py")])
    assistant.answer("get_vrsion_libdeb_utils.py", output="2.0.1\n")
    assistant.answer("get_ver_info_utils.py", output="2.0.0\n")
    sandbox.write(CONFS + "PowerLevel.txt", "30\n")
    cane = start_cane()
    central = cane.connect()
    assert newest_telemetry(central)["update_status"] == 2

    # The first installer leaves the old version: it failed.
    central.configure(install_update=True)
    assert newest_telemetry(central)["update_status"] == 3
    cane.output.wait_for("update moduls wait...")
    central.configure(install_update=True)
    cane.output.wait_for("An installation is already running")
    assert newest_telemetry(central)["update_status"] == 3
    installer("2.0.0")
    cane.output.wait_for("update moduls FAILED! installed from the test")
    central.wait_for(lambda: newest_telemetry(central)["update_status"] == 4)

    # The second one installs the new version.
    central.configure(install_update=True)
    assert newest_telemetry(central)["update_status"] == 3
    installer("2.0.1")
    cane.output.wait_for("Waite Reboot device...")
    deadline = time.monotonic() + WAIT
    while "stm32_utils.py" not in assistant.calls() and time.monotonic() < deadline:
        time.sleep(0.02)

    text = cane.output.text()
    assert text.count("Status Exit setup update 0") == 2
    assert text.count("update moduls FAILED!") == 1
    assert text.count("update moduls complete! installed from the test") == 1
    assert text.count("update moduls wait...") == 2
    assert [call for call in assistant.calls() if call in (
        "setup_upd_utils.py", "stm32_utils.py")] == [
        "setup_upd_utils.py", "setup_upd_utils.py", "stm32_utils.py"]
    assert newest_telemetry(central)["update_status"] == 3

