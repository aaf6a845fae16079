"""staffhost starting from what the assistant's files and its settings hold."""

import pytest

from testkit.node_process import newest_telemetry
from testkit.staffhost_process import write_settings
from testkit.staffhost_sandbox import CONFS, DATA, UTILS, ZENDAL, furnish

pytest_plugins = ["testkit.staffhost_process"]

SMS_PREFIX = "\\\\s"
DEFAULTS = {
    "power_level": 30, "sending_logs": False, "min_free_space": 25, "ranger_field": 2,
    "debug_mode": False, "use_embedded_speaker": False, "audio_volume": 50, "speech_speed": 0,
    "voice_type": 0, "added_faces_count": 0, "install_updates_automatically": False,
    "update_status": 1, "read_instruction_on_start": False, "button_function_0": 1,
    "button_function_1": 1, "button_function_2": 1,
}


def test_without_any_file_it_advertises_as_19999_with_the_defaults(sandbox, start_cane):
    cane = start_cane()
    advertisement = cane.advertisement()
    assert (advertisement.name, advertisement.role) == ("smart-cane-19999", "smart-cane")
    central = cane.connect()
    assert {name: newest_telemetry(central)[name] for name in DEFAULTS} == DEFAULTS
    assert central.recognizing_objects() == 0x800001000000
    assert central.sos_phones() == []
    assert central.receive_text() == SMS_PREFIX + "Нужна помощь!#coordinates.zendal #serial"
    assert central.update_versions() == ("", "")
    for line in ('file "/home/pi/SerialNum.txt" not found',
                 "USB Bluetooth adapter: 00:00:00:00:00:00",
                 "UART Bluetooth adapter: 02:00:00:00:00:01",
                 "ret waves count 0", "ret faces count 0", "info upSt 1",
                 "info objs_cnt after sports_ball"):
        cane.output.wait_for(line)
    # Without the assistant's directories nothing was written for it.
    assert not sandbox.path(ZENDAL).exists()


@pytest.mark.parametrize("content, name", [
    ("abc\n", "smart-cane-0"),
    ("  42 \n7\n", "smart-cane-42"),
    ("\n", "smart-cane-19999"),
    ("-3\n", "smart-cane-0"),
], ids=["not-a-number", "first-line-trimmed", "empty-line", "negative"])
def test_the_serial_number_file_names_the_node(sandbox, start_cane, content, name):
    sandbox.write("/home/pi/SerialNum.txt", content)
    assert start_cane().advertisement().name == name


def test_the_values_follow_the_files_of_the_assistant(sandbox, assistant, start_cane):
    furnish(sandbox)
    assistant.install_into(sandbox)
    assistant.answer("get_vrsion_libdeb_utils.py", "2.0.1\n")
    assistant.answer("get_ver_info_utils.py", " 2.0.0\0ignored\n")
    assistant.answer("get_info_upd_utils.py", "Faster faces\n")
    sandbox.write("/home/pi/SerialNum.txt", "abc\n")
    for wave in ("anna.wav", "boris.wav", "new/unnamed_.wav", "new/deeper/x.wav",
                 "new/other_.wav"):
        sandbox.write(ZENDAL + "dataset/" + wave, b"RIFF")
    sandbox.write(ZENDAL + "dataset/notes.txt", "not a voice")
    sandbox.write(CONFS + "PowerLevel.txt", "19\n")
    sandbox.write(CONFS + "SetRecognitionConfidence.txt", "80\n")
    sandbox.write(CONFS + "SetAudioVolume.txt", "250\n")
    sandbox.write(CONFS + "voice_speed.txt", "300\n")
    sandbox.write(CONFS + "voice_mod.txt", "258\n")
    sandbox.write(DATA + "rec_objs.txt", f"{1 << 34 | 1 << 63}\n")
    sandbox.write("/home/pi/set_btn.bin", b"x" * 5)
    sandbox.write("/home/pi/set_btn2.bin", b"")
    sandbox.write("/home/pi/set_btn3.bin", b"x" * 10)
    sandbox.write("/home/pi/set_uzd.bin", b"x" * 3)
    for flag in ("read_intro.txt", "send_logs.txt", "useEmbeddedSpeaker.txt",
                 "auto_update.txt"):
        sandbox.write("/home/pi/" + flag, "")
    write_settings(sandbox, sosPhoneNumber="+79991234567", smsText="Help me")

    cane = start_cane()
    assert cane.advertisement().name == "smart-cane-0"
    central = cane.connect()
    assert {name: value for name, value in newest_telemetry(central).items() if name in DEFAULTS} == {
        "power_level": 19, "sending_logs": True, "min_free_space": 80, "ranger_field": 3,
        "debug_mode": False, "use_embedded_speaker": True, "audio_volume": 250,
        "speech_speed": 300, "voice_type": 2, "added_faces_count": 3,
        "install_updates_automatically": True,
        # The battery is too low for an update.
        "update_status": 1,
        "read_instruction_on_start": True, "button_function_0": 5, "button_function_1": 0,
        "button_function_2": 10,
    }
    assert central.update_versions() == ("2.0.0", "2.0.1")
    assert central.recognizing_objects() == 1 << 34 | 1 << 63
    assert central.sos_phones() == ["+79991234567"]
    assert central.receive_text() == SMS_PREFIX + "Help me"
    cane.output.wait_for("ret waves count 5")
    cane.output.wait_for("ret faces count 3")
    # So no installation was attempted, although one is available and wanted.
    assert assistant.calls() == [
        "get_vrsion_libdeb_utils.py", "get_ver_info_utils.py", "get_info_upd_utils.py"]
    assert sandbox.path(DATA + "rec_list_objs.txt").read_text() == "dog\n"


@pytest.mark.parametrize("power_level, installed", [("20\n", True), ("19\n", False)],
                         ids=["battery-20", "battery-19"])
def test_an_available_update_is_installed_at_start_when_wanted_and_the_battery_allows(
        sandbox, assistant, start_cane, power_level, installed):
    furnish(sandbox)
    assistant.install_into(sandbox)
    assistant.answer("get_vrsion_libdeb_utils.py", "2.0.1\n")
    sandbox.write(CONFS + "PowerLevel.txt", power_level)
    sandbox.write("/home/pi/auto_update.txt", "")
    sandbox.write("/home/pi/.cache/old/package.deb", "stale")

    cane = start_cane()
    cane.connect()
    calls = assistant.calls()
    assert ("setup_upd_utils.py" in calls) == installed
    if installed:
        cane.output.wait_for("update moduls wait...")
        # The package cache was emptied before.
        assert list(sandbox.path("/home/pi/.cache").iterdir()) == []
    else:
        assert sandbox.path("/home/pi/.cache/old/package.deb").exists()


def test_the_setup_utility_runs_first_when_it_exists(sandbox, assistant, start_cane):
    furnish(sandbox)
    assistant.install_into(sandbox, [UTILS + "gspread_test_utils.py",
                                     UTILS + "get_ver_info_utils.py"])
    start_cane()
    assert assistant.calls() == ["gspread_test_utils.py", "get_ver_info_utils.py"]


# The settings as another program, or an older version, may have written them.
@pytest.mark.parametrize("stored, shown, search", [
    ({}, [], False),
    ({"brailleDisplayMacAddress": str(0x00078049AB12), "brailleDisplayName": "Focus 40",
      "speakerMacAddress": "00:1A:7D:DA:71:13", "speakerName": "Kitchen"},
     [("00:07:80:49:AB:12", "Focus 40", "braille-display"),
      ("00:1A:7D:DA:71:13", "Kitchen", "speaker")], True),
    ({"brailleDisplayMacAddress": "abc", "brailleDisplayName": "Focus 40",
      "speakerMacAddress": "", "speakerName": "Kitchen"}, [], False),
], ids=["no-settings-file", "display-and-speaker", "unreadable-addresses"])
def test_the_saved_display_and_speaker_come_from_the_settings(
        sandbox, start_cane, stored, shown, search):
    if stored:
        write_settings(sandbox, **stored)
    cane = start_cane()
    central = cane.connect()
    devices = [(d["address"], d["name"], d["type"]) for d in central.devices()]
    assert devices == shown
    # Whether it looked for the saved display, whatever scanning this machine allows.
    assert ("initial search for Braille display" in cane.output.text()) == search
