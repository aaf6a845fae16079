"""halvex-sim as a module, against a real node process on the simulated radio."""

import os

import pytest

import halvex_sim as hs
from conftest import WAIT

CANE = "smart-cane"
MODULE = "recognition-module"


# --- Finding and connecting ---------------------------------------------------------------------


def test_scan_lists_the_advertising_nodes_only(radio, start_node, connect):
    cane = start_node(CANE, "02:00:00:00:00:07")
    module = start_node(MODULE, "02:00:00:00:00:08")
    for name, content in (("junk.json", "{not json"), ("02:00:00:00:00:09.json", '{"address": 1}'),
                          ("02:00:00:00:00:0A.json", open(cane.path(".json")).read()),
                          ("notes.txt", "")):
        with open(os.path.join(radio, name), "w") as file:
            file.write(content)

    assert hs.scan(radio) == [
        hs.Advertisement("02:00:00:00:00:07", "smart-cane-7", (hs.SMART_CANE_SERVICE,), True),
        hs.Advertisement("02:00:00:00:00:08", "speech-module-7",
                         (hs.RECOGNITION_MODULE_SERVICE,), True),
    ]
    assert [a.role for a in hs.scan(radio)] == [CANE, MODULE]

    connect(module)
    assert [a.address for a in hs.scan(radio)] == ["02:00:00:00:00:07"]
    assert hs.scan(os.path.join(radio, "missing")) == []


def test_connection_refusals(radio, start_node, connect):
    node = start_node(MODULE)
    start_node(CANE, "02:00:00:00:00:08")
    with pytest.raises(hs.ConnectionFailed, match="2 nodes advertise"):
        hs.HalvexCentral(directory=radio).connect()
    with pytest.raises(hs.ConnectionFailed, match="accepts no connection"):
        hs.HalvexCentral("02:00:00:00:00:99", radio).connect()
    with pytest.raises(ValueError, match="not a Bluetooth address"):
        hs.HalvexCentral("../02:00:00:00:00:07", radio)

    connect(node)
    with pytest.raises(hs.ConnectionFailed, match="busy with another central"):
        hs.HalvexCentral(node.address, radio).connect()


def test_the_only_node_is_chosen_and_its_layout_is_known(radio, start_node):
    node = start_node(CANE)
    with hs.HalvexCentral(directory=radio) as central:
        assert (central.address, central.service, central.role) == (
            node.address, hs.SMART_CANE_SERVICE, CANE)
        characteristics = [c["uuid"] for c in central.services[0]["characteristics"]]
    # The tool's names for the characteristics are the node's.
    assert characteristics == [
        hs.TELEMETRY, hs.CONFIGURATION, hs.CONNECTION_TO_ACTIVATE, hs.CONNECTION_TO_REMOVE,
        hs.PASSWORD, hs.CONNECTION_TO_ADD, hs.ACCESS_POINTS_COUNT, *hs.ACCESS_POINTS,
        hs.PERIPHERALS_ADDRESSES, hs.DISPLAY_TO_ACTIVATE, hs.BLUETOOTH_DEVICE_TO_ADD,
        hs.BLUETOOTH_DEVICE_TO_REMOVE, hs.BLUETOOTH_DEVICES_COUNT, *hs.BLUETOOTH_DEVICES,
        hs.TEXT_STREAM, hs.TEXT_RECEIVED, hs.UPDATE, hs.RECEIVE_TEXT_STREAM,
        hs.RECEIVE_TEXT_RECEIVED, hs.IMAGE_ID, hs.SET_RECOGNIZING_OBJECTS,
        hs.GET_RECOGNIZING_OBJECTS, hs.SOS_PHONES, hs.TIME]


def test_refusals_and_the_end_of_the_connection(halvex, connect):
    node, central = halvex()
    with pytest.raises(hs.GattError, match="characteristic is not readable"):
        central.read(hs.TELEMETRY)
    with pytest.raises(hs.GattError, match="characteristic is not writable"):
        central.write(hs.UPDATE, b"1")

    central.close()
    node.expect("disconnected")
    hs.wait_for_advertisement(node.address, node.directory, WAIT)
    again = connect(node)
    assert node.stop() == 0
    with pytest.raises(hs.Disconnected):
        again.read(hs.UPDATE)


# --- Telemetry and configuration ----------------------------------------------------------------

TELEMETRY_CASES = [
    (CANE, "57 01 00 0f 0a 01 a8 c0 01 03 17 2a 2c 01 02 04 01 02 01 53", dict(
        power_level=87, sending_logs=True, local_alarm_requested=False, min_free_space=15,
        wifi_ip_address="192.168.1.10", braille_connected_via_usb=True, ranger_field=3,
        debug_mode=True, use_embedded_speaker=True, button_function_2=5, audio_volume=42,
        speech_speed=300, voice_type=2, added_faces_count=4, install_updates_automatically=True,
        update_status=2, read_instruction_on_start=True, button_function_0=3,
        button_function_1=5)),
    (CANE, "ff 00 01 ff 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00", dict(
        power_level=255, sending_logs=False, local_alarm_requested=True, min_free_space=255,
        wifi_ip_address="0.0.0.0", braille_connected_via_usb=False, ranger_field=0,
        debug_mode=False, use_embedded_speaker=True, button_function_2=0, audio_volume=0,
        speech_speed=0, voice_type=0, added_faces_count=0, install_updates_automatically=False,
        update_status=0, read_instruction_on_start=False, button_function_0=0,
        button_function_1=0)),
    (MODULE, "64 00 01 14 01 00 00 7f 00 01 03 01 00 00 0f 03 02 39 05 01", dict(
        power_level=100, sending_logs=False, local_alarm_requested=True, min_free_space=20,
        wifi_ip_address="127.0.0.1", braille_connected_via_usb=False,
        install_updates_automatically=True, update_status=3, use_external_microphone=True,
        push_to_recognize=False, fonts_scale=1.5, online_chat=True, online_chat_comments=True,
        use_demo_mode=False, save_sound=True, connections_count=1337, ethernet_connected=True)),
    (MODULE, "00 01 00 00 0a 00 00 c0 01 00 04 00 01 ff 0c 02 01 00 00 00", dict(
        power_level=0, sending_logs=True, local_alarm_requested=False, min_free_space=0,
        wifi_ip_address="192.0.0.10", braille_connected_via_usb=True,
        install_updates_automatically=False, update_status=4, use_external_microphone=False,
        push_to_recognize=True, fonts_scale=1.2, online_chat=False, online_chat_comments=True,
        use_demo_mode=True, save_sound=False, connections_count=0, ethernet_connected=False)),
]


@pytest.mark.parametrize("role, record, fields", TELEMETRY_CASES)
def test_telemetry_decoded_field_by_field(halvex, role, record, fields):
    node, central = halvex(role)
    # The node sends a record when its Halvex connects; then the one given.
    central.telemetry()
    node.command("telemetry", record=record.replace(" ", ""))
    assert central.telemetry() == fields


CONFIGURATION_CASES = [
    (CANE, dict(alarm=True, identification=True), "0101",
     ["request alarm", "request identification"]),
    (MODULE, dict(min_free_space=15, language=7), "00000f07",
     ["request minFreeSpace 15", "request language 7"]),
    (CANE, dict(debug_mode=False, audio_volume=0, speech_speed=300), "000000000001012c01",
     ["request debugMode 0", "request audioVolume 0", "request speechSpeed 300"]),
    (CANE, dict(button_function_0=3, button_function_1=5, button_function_2=9),
     "00000000000000000000000000005300000009",
     ["request buttonFunction 0 3", "request buttonFunction 1 5", "request buttonFunction 2 9"]),
    (CANE, dict(audio_volume=254, button_function_2=255), "000000000000ff" + "00" * 11 + "ff",
     ["request audioVolume 254", "request buttonFunction 2 255"]),
    (CANE, dict(ranger_field=4, voice_type=2, clear_added_faces=True, install_update="yes",
                install_updates_automatically=True, read_instruction_on_start=False,
                sending_logs=True, restore_previous_version=True, use_embedded_speaker="on"),
     "000000000400000000020101020100020102",
     ["request rangerField 4", "request voiceType 2", "request clearAddedFaces",
      "request installUpdate", "request installUpdatesAutomatically 1",
      "request readInstructionOnStart 0", "request sendingLogs 1",
      "request restorePreviousVersion", "request useEmbeddedSpeaker 1"]),
    (MODULE, dict(fonts_scale=1.5), "0000000000000000009600", []),
    (MODULE, dict(install_update=True, install_updates_automatically=False,
                  use_external_microphone=True, push_to_recognize="off", use_demo_mode=True,
                  clear_screen=True, online_chat=True, online_chat_comments=False,
                  sending_logs="yes", save_sound=0),
     "0000000001010201000000020102010201", []),
]


@pytest.mark.parametrize("role, settings, record, requests", CONFIGURATION_CASES)
def test_configuration_requests_by_name(halvex, role, settings, record, requests):
    node, central = halvex(role)
    assert central.configure(**settings).hex() == record
    assert node.requests() == requests + [f"configuration {record}"]


INVALID_CONFIGURATIONS = [
    (CANE, dict(fonts_scale=1.5), "has no setting 'fonts_scale'"),
    (MODULE, dict(debug_mode=True), "has no setting 'debug_mode'"),
    (CANE, dict(audio_volume=255), "from 0 to 254"),
    (CANE, dict(speech_speed=2.5), "from 1 to 65535"),
    (CANE, dict(button_function_1=16), "from 1 to 15"),
    (MODULE, dict(language=0), "from 1 to 255"),
    (MODULE, dict(fonts_scale=0), "from 0.01 to 655.35"),
    (MODULE, dict(save_sound="maybe"), "true or false"),
    (MODULE, dict(alarm=False), "leave it out"),
    (MODULE, dict(), "no configuration request"),
]


@pytest.mark.parametrize("role, settings, message", INVALID_CONFIGURATIONS)
def test_invalid_configurations_are_not_written(halvex, role, settings, message):
    node, central = halvex(role)
    with pytest.raises(ValueError, match=message):
        central.configure(**settings)
    assert node.requests() == []


def test_update_versions_and_message(halvex):
    node, central = halvex()
    assert central.update_versions() == ("", "")
    central.subscribe_texts()
    node.command("updateStatus", status=2, installed="0.0.1-246-ge44d18c", available="0.0.2",
                 message="Update ready")
    assert central.receive_text() == "Update ready"
    assert central.update_versions() == ("0.0.1-246", "0.0.2")


# --- Texts --------------------------------------------------------------------------------------

TEXTS = ["", "Hello", "x" * 19, "y" * 45, "é" * 10, "aПривет, мир! 👋"]


def chunk_sizes(text):
    size = len(text.encode()) + 1
    return [20] * (size // 20) + ([size % 20] if size % 20 else [])


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("auto_acknowledge", [True, False])
def test_text_from_the_node_is_acknowledged_chunk_by_chunk(halvex, text, auto_acknowledge):
    node, central = halvex(auto_acknowledge=auto_acknowledge)
    central.subscribe_texts()
    node.command("text", text=text)
    if auto_acknowledge:
        received = central.receive_text()
    else:
        chunk = b""
        while not chunk.endswith(b"\0"):
            chunk = central.notification(hs.TEXT_STREAM)
            central.acknowledge_text()
        received = central.texts.popleft()
    assert received == text
    assert [len(chunk) for chunk in central.text_chunks] == chunk_sizes(text)
    # A request answered after the last acknowledgement orders it before the sync.
    central.read(hs.UPDATE)
    assert node.sync().count("acknowledged 01") == len(chunk_sizes(text))


@pytest.mark.parametrize("text", TEXTS)
def test_text_from_the_central_is_acknowledged_chunk_by_chunk(halvex, text):
    node, central = halvex()
    central.send_text(text)
    assert central.acknowledgements == len(chunk_sizes(text))
    assert node.requests() == [f"request text {text}"]


def test_text_cut_by_unsubscribing_is_no_part_of_the_next(halvex):
    node, central = halvex(auto_acknowledge=False)
    central.subscribe_texts()
    node.command("text", text="y" * 45)
    central.notification(hs.TEXT_STREAM)
    central.subscribe(hs.TEXT_STREAM, False)
    central.subscribe_texts()
    central.auto_acknowledge = True
    node.command("text", text="Hello")
    received = [central.receive_text()]
    while received[-1] != "Hello":
        received.append(central.receive_text())
    # A load that outlasts the node's wait for each acknowledgement lets the
    # whole first text out before the unsubscription; never a mix of both.
    assert set(received) <= {"y" * 45, "Hello"}


def test_texts_both_ways_at_once(halvex):
    node, central = halvex()
    central.subscribe_texts()
    node.command("text", text="from the node " * 10)
    central.send_text("from the central " * 10)
    assert central.receive_text() == "from the node " * 10
    assert node.requests() == ["request subscribedForText",
                               "request text " + "from the central " * 10]


# --- Lists --------------------------------------------------------------------------------------


def test_access_point_list(halvex):
    node, central = halvex()
    central.subscribe(hs.ACCESS_POINTS_COUNT)
    node.expect("request monitorWiFi 1")
    node.command("accessPoints", list=[
        dict(ssid=f"net-{i}", saved=i == 0, active=i == 0, secured=i % 2 == 1, strength=9 * i)
        for i in range(12)])
    assert central.access_points() == [
        dict(ssid=f"net-{i}", saved=i == 0, active=i == 0, secured=i % 2 == 1, strength=9 * i)
        for i in range(10)]

    # Published twice before the central looks: the newer list counts.
    node.command("accessPoints", list=[dict(ssid="café", secured=True, strength=70)] * 3)
    node.command("accessPoints", list=[dict(ssid="Ωmega", strength=5)])
    node.sync()
    central.read(hs.UPDATE)  # answered behind both lists' notifications
    assert central.access_points() == [
        dict(ssid="Ωmega", saved=False, active=False, secured=False, strength=5)]


def test_bluetooth_device_list(halvex):
    node, central = halvex(CANE)
    central.subscribe(hs.BLUETOOTH_DEVICES_COUNT)
    node.expect("request monitorDisplays 1")
    node.command("devices", list=[
        dict(name="Focus 40", address="00:11:22:33:44:55", paired=True, type=0, discovered=True),
        dict(name="JBL Flip", address="AA:BB:CC:DD:EE:FF", active=True, type=1)])
    assert central.devices() == [
        dict(name="Focus 40", address="00:11:22:33:44:55", paired=True, active=False,
             type="braille-display", discovered=True),
        dict(name="JBL Flip", address="AA:BB:CC:DD:EE:FF", paired=False, active=True,
             type="speaker", discovered=False)]


LIST_REQUESTS = [
    ("activate_wifi", ("home",), "request activateWiFi home"),
    ("remove_wifi", ("café",), "request removeWiFi café"),
    ("add_wifi", ("home", "s3cret"), "request addWiFi home password=s3cret"),
    ("activate_display", ("00:11:22:33:44:55", True), "request activateDisplay 1122334455 1"),
    ("add_device", ("00:11:22:33:44:55", "braille-display", True),
     "request addDisplay 1122334455 1"),
    ("add_device", ("aa:bb:cc:dd:ee:ff", "speaker", True), "request addSpeaker aabbccddeeff"),
    ("remove_device", ("00:11:22:33:44:55", "speaker"), "request removeSpeaker 1122334455"),
    ("remove_device", ("00:11:22:33:44:55", 0), "request removeDisplay 1122334455"),
    ("set_peripherals_addresses", ("AA:BB:CC:DD:EE:FF", "00:11:22:33:44:55"),
     "addresses ffeeddccbbaa00005544332211000000"),
    ("set_peripherals_addresses", (None, "00:11:22:33:44:55"),
     "addresses 00000000000000005544332211000000"),
]


@pytest.mark.parametrize("method, arguments, request_line", LIST_REQUESTS)
def test_list_requests(halvex, method, arguments, request_line):
    node, central = halvex()
    getattr(central, method)(*arguments)
    assert node.requests() == [request_line]


@pytest.mark.parametrize("method, arguments, message", [
    ("add_device", ("00:11:22:33:44", "speaker"), "not a Bluetooth address"),
    ("remove_device", ("00:11:22:33:44:55", "lamp"), "device type must be one of"),
])
def test_list_requests_refused_before_writing(halvex, method, arguments, message):
    node, central = halvex()
    with pytest.raises(ValueError, match=message):
        getattr(central, method)(*arguments)
    assert node.requests() == []


# --- The smart cane's own -----------------------------------------------------------------------

SOS_VALUES = [
    (["+123", "456"], "7b0000000000" "c80100000000" "000000000000" "01"),
    ([], "00" * 19),
    (["1", "+2", "+281474976710655"], "010000000000" "020000000000" "ffffffffffff" "06"),
]


@pytest.mark.parametrize("phones, value", SOS_VALUES)
def test_sos_phones_both_ways(phones, value):
    assert hs.encode_sos_phones(phones).hex() == value
    assert hs.decode_sos_phones(bytes.fromhex(value)) == phones


def test_sos_slots_decoded_as_the_cane_reads_them():
    # An empty slot is skipped; flags of empty slots mean nothing; further
    # bytes are not part of the value.
    assert hs.decode_sos_phones(bytes.fromhex(
        "000000000000" "000000000000" "090000000000" "07" "ffff")) == ["+9"]
    with pytest.raises(ValueError, match="has 19 bytes, not 18"):
        hs.decode_sos_phones(bytes(18))


@pytest.mark.parametrize("phones, message", [
    (["1", "2", "3", "4"], "at most 3"),
    (["281474976710656"], "can keep"),
    (["0"], "can keep"),
    (["++1"], "can keep"),
    (["12 34"], "can keep"),
    ([""], "can keep"),
    ([123], "can keep"),
])
def test_sos_numbers_the_cane_could_not_keep_are_refused(phones, message):
    with pytest.raises(ValueError, match=message):
        hs.encode_sos_phones(phones)


def test_sos_list_on_the_cane(halvex):
    node, central = halvex(CANE)
    # The cane publishes its list when its Halvex connects.
    assert central.sos_phones() == []
    node.command("sosPhones", phones=["+79991234567", "112", "5", "6"])
    node.sync()
    assert central.sos_phones() == ["+79991234567", "112", "5"]

    central.set_sos_phones(["+123", "456"])
    assert node.requests() == ["request sosPhones +123,456"]
    assert central.sos_phones() == ["+123", "456"]


def test_recognizing_objects_mask_on_the_cane(halvex):
    node, central = halvex(CANE)
    node.command("recognizingObjects", mask="8000800000000003")
    node.sync()
    # Subscribing makes the cane publish the mask it holds.
    assert central.recognizing_objects() == 0x8000800000000003
    assert hs.object_classes(0x8000800000000003) == ["BUS", "CAR", "APPLE"]

    node.command("recognizingObjects", mask="40")
    node.sync()
    central.read(hs.UPDATE)  # answered behind the notification
    assert central.recognizing_objects() == 0x40

    central.set_recognizing_objects(hs.objects_mask(["apple", "DOG"]))
    assert node.requests() == ["request recognizingObjects 800400000000"]
    with pytest.raises(ValueError, match="64 bits"):
        central.set_recognizing_objects(1 << 64)
    with pytest.raises(ValueError, match="no object class 'unicorn'"):
        hs.objects_mask(["unicorn"])


def test_sms_text_comes_with_the_text_stream(start_node, connect):
    node = start_node(CANE)
    node.command("smsText", text="На месте, жду")
    node.sync()
    central = connect(node)
    central.subscribe_telemetry()
    assert central.receive_text() == "\\\\sНа месте, жду"
