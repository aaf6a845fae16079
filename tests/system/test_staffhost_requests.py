"""Every request of the Halvex reaching the cane's files, flags, utilities and
settings, and what the Halvex sees afterwards."""

import json
import pathlib
import struct
import subprocess
import time
import uuid
import zlib
from dataclasses import dataclass, field
from typing import Callable

import pytest

import halvex_sim
from testkit.node_process import WAIT, newest_telemetry
from testkit.staffhost_process import wait_for_settings, write_settings
from testkit.staffhost_sandbox import CONFS, DATA, ZENDAL, furnish

pytest_plugins = ["testkit.staffhost_process"]

FLAG = ""                      # a flag file: there, whatever it holds
IMAGE_SERVER = pathlib.Path(__file__).resolve().parents[1] / "integration" / "image_server.py"
IMAGE_PASSWORD = "kestrel"
FACE_ID = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"
DISPLAY = "00:07:80:49:AB:12"


@dataclass
class Request:
    action: Callable
    # The device's files before the node starts (path: content).
    before: dict = field(default_factory=dict)
    settings_before: dict = field(default_factory=dict)
    # What the utilities print (name: output) and the statuses they end with.
    answers: dict = field(default_factory=dict)
    statuses: dict = field(default_factory=dict)
    # The files afterwards (None: not there; a number: a file of that many
    # bytes, whose content means nothing), the utilities run, the
    # telemetry the central sees, the settings stored and the lines logged.
    files: dict = field(default_factory=dict)
    calls: list = field(default_factory=list)
    shows: dict = field(default_factory=dict)
    settings: dict = field(default_factory=dict)
    logs: tuple = ()


def configure(**settings):
    return lambda central: central.configure(**settings)


LOW_BATTERY = {CONFS + "PowerLevel.txt": "19\n"}
UPDATE_AVAILABLE = {"get_vrsion_libdeb_utils.py": "2.0.1\n", "get_ver_info_utils.py": "2.0.0\n"}

REQUESTS = {
    "alarm": Request(configure(alarm=True), files={"/home/pi/log_.txt": "1\n"}),
    "identification": Request(configure(identification=True),
                              files={"/home/pi/Identification.txt": "1\n"}),
    "confidence-100": Request(configure(min_free_space=100),
                              files={CONFS + "SetRecognitionConfidence.txt": "100\n"},
                              shows={"min_free_space": 100}),
    "confidence-101-refused": Request(configure(min_free_space=101),
                                      files={CONFS + "SetRecognitionConfidence.txt": None},
                                      shows={"min_free_space": 25}),
    "language-english": Request(configure(language=2), files={CONFS + "lang_voice.txt": "2\n"},
                                settings={"language": "2"}, logs=("English language",)),
    "language-unknown": Request(configure(language=4), files={CONFS + "lang_voice.txt": "4\n"},
                                logs=("Unknown language",)),
    "send-logs-on": Request(configure(sending_logs=True), files={"/home/pi/send_logs.txt": FLAG},
                            settings={"sendLogs": "true"}, shows={"sending_logs": True}),
    "send-logs-off": Request(configure(sending_logs=False),
                             before={"/home/pi/send_logs.txt": FLAG},
                             files={"/home/pi/send_logs.txt": None},
                             settings={"sendLogs": "false"}, shows={"sending_logs": False}),
    "auto-update-on": Request(configure(install_updates_automatically=True),
                              files={"/home/pi/auto_update.txt": FLAG},
                              shows={"install_updates_automatically": True}),
    "auto-update-off": Request(configure(install_updates_automatically=False),
                               before={"/home/pi/auto_update.txt": FLAG},
                               files={"/home/pi/auto_update.txt": None},
                               shows={"install_updates_automatically": False}),
    "ranger-far": Request(configure(ranger_field=3), files={"/home/pi/set_uzd.bin": 3},
                          shows={"ranger_field": 3}, logs=("RANGER_FAR_FIELD",)),
    "ranger-4-refused": Request(configure(ranger_field=4), files={"/home/pi/set_uzd.bin": 0},
                                shows={"ranger_field": 2}),
    "debug-on": Request(configure(debug_mode=True), files={"/home/pi/debf.txt": FLAG},
                        shows={"debug_mode": True}),
    "debug-off": Request(configure(debug_mode=False), before={"/home/pi/debf.txt": FLAG},
                         files={"/home/pi/debf.txt": None}, shows={"debug_mode": False}),
    "embedded-speaker-on": Request(configure(use_embedded_speaker=True),
                                   files={"/home/pi/useEmbeddedSpeaker.txt": FLAG},
                                   shows={"use_embedded_speaker": True}),
    "embedded-speaker-off": Request(configure(use_embedded_speaker=False),
                                    before={"/home/pi/useEmbeddedSpeaker.txt": FLAG},
                                    files={"/home/pi/useEmbeddedSpeaker.txt": None},
                                    shows={"use_embedded_speaker": False}),
    "volume": Request(configure(audio_volume=42), files={CONFS + "SetAudioVolume.txt": "42\n"},
                      calls=["set_sink_vol_utils.py 42"], shows={"audio_volume": 42},
                      logs=("ret setAudioVolume 42",)),
    "volume-0": Request(configure(audio_volume=0), files={CONFS + "SetAudioVolume.txt": "0\n"},
                        calls=["set_sink_vol_utils.py 0"], shows={"audio_volume": 0}),
    "volume-refused-by-the-utility": Request(
        configure(audio_volume=42), statuses={"set_sink_vol_utils.py": 1},
        files={CONFS + "SetAudioVolume.txt": "42\n"}, calls=["set_sink_vol_utils.py 42"],
        shows={"audio_volume": 50}),
    "voice-type": Request(configure(voice_type=2), files={CONFS + "voice_mod.txt": "2\n"},
                          shows={"voice_type": 2}),
    "speech-speed": Request(configure(speech_speed=300),
                            files={CONFS + "voice_speed.txt": "300\n"},
                            shows={"speech_speed": 300}),
    "read-intro-on": Request(configure(read_instruction_on_start=True),
                             files={"/home/pi/read_intro.txt": FLAG},
                             shows={"read_instruction_on_start": True}),
    "read-intro-off": Request(configure(read_instruction_on_start=False),
                              before={"/home/pi/read_intro.txt": FLAG},
                              files={"/home/pi/read_intro.txt": None},
                              shows={"read_instruction_on_start": False}),
    "clear-faces": Request(configure(clear_added_faces=True),
                           before={ZENDAL + "dataset/a.wav": "", ZENDAL + "dataset/b.wav": ""},
                           calls=["del_all_dir"], shows={"added_faces_count": 0},
                           logs=("remove all photos",)),
    "button-0": Request(configure(button_function_0=5), files={"/home/pi/set_btn.bin": 5},
                        shows={"button_function_0": 5}, logs=("Button 0: text recognition",)),
    "button-1-unlabelled": Request(configure(button_function_1=15),
                                   files={"/home/pi/set_btn2.bin": 15},
                                   shows={"button_function_1": 15}),
    "button-2-whole-byte": Request(configure(button_function_2=0x1A),
                                   files={"/home/pi/set_btn3.bin": 10},
                                   shows={"button_function_2": 10}, logs=("Button 2: SOS",)),
    "restore": Request(configure(restore_previous_version=True),
                       calls=["reset_conf_utils.py libut-dev 1"],
                       logs=("restore moduls wait...",)),
    "restore-low-battery": Request(
        configure(restore_previous_version=True), before=LOW_BATTERY,
        logs=("m_powerLevel 19 % low battery, no restore possible!!!",)),
    "install": Request(configure(install_update=True), answers=UPDATE_AVAILABLE,
                       before={"/home/pi/.cache/old.deb": "stale"},
                       files={"/home/pi/.cache/old.deb": None},
                       calls=["setup_upd_utils.py", "get_ver_info_utils.py"],
                       shows={"update_status": 3}, logs=("update moduls wait...",)),
    "install-low-battery": Request(
        configure(install_update=True), answers=UPDATE_AVAILABLE, before=LOW_BATTERY,
        files={"/home/pi/.cache": None}, shows={"update_status": 1},
        logs=("m_powerLevel 19 % low battery, no update possible!!!",)),
    "peripherals-addresses": Request(
        lambda central: central.set_peripherals_addresses(other_node="00:11:22:33:44:55",
                                                          audio_module="66:77:88:99:AA:BB"),
        files={CONFS + "NewRecognitionModuleAddress.txt": "00:11:22:33:44:55\n",
               CONFS + "NewAudioModuleAddress.txt": "66:77:88:99:AA:BB\n"}),
    "time": Request(lambda central: central.write(halvex_sim.TIME,
                                                  (1767225600).to_bytes(8, "little")),
                    calls=["set_time.sh 1767225600"]),
    "remove-display": Request(
        lambda central: central.remove_device(DISPLAY, "braille-display"),
        settings_before={"brailleDisplayMacAddress": str(0x00078049AB12),
                         "brailleDisplayName": "Focus 40"},
        settings={"brailleDisplayMacAddress": "0", "brailleDisplayName": ""}),
}


def wait_for_calls(assistant, since, expected):
    """The utilities run since the `since`-th call, once as many as expected
    have run (an installer is not waited for by the node)."""
    deadline = time.monotonic() + WAIT
    while len(assistant.calls()) - since < len(expected) and time.monotonic() < deadline:
        time.sleep(0.02)
    return assistant.calls()[since:]


@pytest.mark.parametrize("request_case", REQUESTS.values(), ids=REQUESTS.keys())
def test_a_request_reaches_the_assistant(sandbox, assistant, start_cane, request_case):
    case = request_case
    furnish(sandbox)
    assistant.install_into(sandbox)
    for name, output in case.answers.items():
        assistant.answer(name, output=output)
    for name, status in case.statuses.items():
        assistant.answer(name, status=status)
    sandbox.write(CONFS + "PowerLevel.txt", "30\n")
    for path, content in case.before.items():
        sandbox.write(path, content)
    if case.settings_before:
        write_settings(sandbox, **case.settings_before)
    cane = start_cane()
    central = cane.connect()
    started = len(assistant.calls())

    case.action(central)

    assert wait_for_calls(assistant, started, case.calls) == case.calls
    for path, content in case.files.items():
        target = sandbox.path(path)
        if content is None:
            assert not target.exists(), path
        elif isinstance(content, int):
            assert target.stat().st_size == content, path
        else:
            assert target.read_text() == content, path
    shown = newest_telemetry(central)
    assert {name: shown[name] for name in case.shows} == case.shows
    if case.settings:
        wait_for_settings(sandbox, **case.settings)
    for line in case.logs:
        cane.output.wait_for(line)


# The mask, the mask file and the list of names for the recognition.
@pytest.mark.parametrize("mask, stored, names", [
    (0x800001000000, "140737505132544", "sports_ball\napple\n"),
    (0, "0", "\n"),
    (0xFFFF000000000000, str(0xFFFF000000000000), "\n"),
    ((1 << 48) - 1, str((1 << 48) - 1), "".join(
        name + "\n" for name in (
            "bus car orange banana wine_glass bottle vase bicycle fork couch umbrella "
            "toothbrush keyboard book cat bed cup spoon microwave cell_phone tvmonitor carrot "
            "mouse teddy_bear sports_ball knife scissors laptop oven remote sink backpack "
            "traffic_light bench dog diningtable chair handbag sandwich plate elephant "
            "hair_drier refrigerator pottedplant clock person suitcase apple").split())),
], ids=["default", "none", "unnamed-bits-only", "every-named-bit"])
def test_a_new_objects_mask_is_written_for_the_recognition(sandbox, start_cane, mask, stored,
                                                           names):
    furnish(sandbox)
    cane = start_cane()
    central = cane.connect()
    central.recognizing_objects()
    central.set_recognizing_objects(mask)
    assert central.recognizing_objects() == mask
    assert sandbox.path(DATA + "rec_objs.txt").read_text() == stored + "\n"
    assert sandbox.path(DATA + "rec_list_objs.txt").read_text() == names
    assert sandbox.path(DATA + "rec_list_objs_old.txt").read_text() == names


def test_the_stored_mask_is_written_out_at_start(sandbox, start_cane):
    furnish(sandbox)
    sandbox.write(DATA + "rec_objs.txt", f"{1 << 0 | 1 << 45}\n")
    sandbox.write(DATA + "rec_list_objs.txt", "stale\nlist\n")
    start_cane()
    assert sandbox.path(DATA + "rec_list_objs.txt").read_text() == "bus\nperson\n"
    assert sandbox.path(DATA + "rec_list_objs_old.txt").read_text() == "bus\nperson\n"


def png(width, height):
    """A PNG image of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@pytest.fixture
def image_server(tmp_path):
    """The image server of the deployment, on a free loopback port, asking
    for Basic authentication; it serves one face."""
    image = tmp_path / "face.png"
    image.write_bytes(png(4, 3))
    server = subprocess.Popen(
        ["/usr/bin/python3", str(IMAGE_SERVER)], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    server.stdin.write(json.dumps({"user": "camera", "password": IMAGE_PASSWORD, "images": {
        FACE_ID: {"file": str(image), "type": "image/png", "name": "%D0%90%D0%BD%D0%BD%D0%B0"},
    }}) + "\n")
    server.stdin.flush()
    port = int(server.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    server.stdin.close()
    server.wait(timeout=WAIT)


def test_a_face_named_by_the_halvex_is_stored_for_the_assistant(sandbox, start_cane,
                                                                image_server):
    furnish(sandbox)
    write_settings(sandbox, imageServerUrl=image_server, imageServerUser="camera",
                   imageServerPassword=IMAGE_PASSWORD)
    cane = start_cane()
    central = cane.connect()
    central.write(halvex_sim.IMAGE_ID, uuid.UUID(FACE_ID).bytes)
    cane.output.wait_for("User name: Анна")
    face = sandbox.path("/home/pi/ftp/Анна.png")
    deadline = time.monotonic() + WAIT
    while not sandbox.path("/home/pi/ftp/load_en.bin").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert face.read_bytes().startswith(b"\x89PNG")
    assert sandbox.path("/home/pi/ftp/load_en.bin").exists()
    cane.output.wait_for("New image received: 4x3")
    assert IMAGE_PASSWORD not in cane.output.text()
