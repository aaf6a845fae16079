"""The assistant's messages over the cane's local command server, from real TCP
clients, and what the Halvex sees of them."""

import socket
import struct
import threading

import pytest

import halvex_sim
from testkit.loopback import free_port
from testkit.node_process import WAIT
from testkit.staffhost_process import write_settings
from testkit.staffhost_sandbox import CONFS, ZENDAL, furnish

pytest_plugins = ["testkit.staffhost_process"]


def wav(samples):
    """A canonical WAV file of 16-bit mono samples."""
    data = struct.pack(f"<{len(samples)}h", *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


class Client:
    """One local client of the assistant: it only ever sends."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)

    def send(self, data):
        self.socket.sendall(data.encode("utf-8") if isinstance(data, str) else data)

    def close(self):
        self.socket.close()

    def answered(self):
        """Whether the node sent anything back, once it closed its side or not."""
        self.socket.settimeout(0.2)
        try:
            return self.socket.recv(1) != b""
        except socket.timeout:
            return False


@pytest.fixture
def command_cane(sandbox, start_cane):
    """A cane with its command server on a free port, and a connected Halvex."""
    furnish(sandbox)
    port = free_port()
    write_settings(sandbox, commandServerPort=port)
    cane = start_cane()
    cane.output.wait_for(f"Listening to port {port}...")
    central = cane.connect()
    cane.port = port
    return cane, central


def latest(central):
    records = [n.value for n in central.notifications if n.characteristic == halvex_sim.TELEMETRY]
    return halvex_sim.decode_telemetry(records[-1], central.role) if records else {}


def wait_until_shown(central, name, value):
    central.wait_for(lambda: latest(central).get(name) == value, timeout=WAIT)


# (files written after start, the message, the telemetry field and the value
# the Halvex then sees, the line that the handling logs)
REREADS = {
    "volume-above-100": ({CONFS + "SetAudioVolume.txt": "250\n"}, "set_audio_volume",
                         "audio_volume", 100, "Set audio volume: 100"),
    "volume-42": ({CONFS + "SetAudioVolume.txt": "42\n"}, "set_audio_volume", "audio_volume",
                  42, "Set audio volume: 42"),
    "button-function": ({"/home/pi/set_btn.bin": "1234567"}, "set_function",
                        "button_function_0", 7, "set button funct 7"),
    "button-function-no-file": ({}, "set_function", "button_function_0", 1,
                                "set button funct 1"),
    "faces": ({ZENDAL + f"dataset/{name}": "" for name in (
        "anna/1.wav", "anna/2.wav", "boris.wav", "new/3_.wav", "new/4_.wav")},
        "my_photo_cnt", "added_faces_count", 3, "ret faces count 3"),
}


@pytest.mark.parametrize("files, message, field, value, logged", REREADS.values(),
                         ids=REREADS.keys())
def test_a_command_rereads_what_the_assistant_changed(sandbox, command_cane, files, message,
                                                      field, value, logged):
    cane, central = command_cane
    for path, content in files.items():
        sandbox.write(path, content)
    client = Client(cane.port)
    client.send(message)
    cane.output.wait_for(logged)
    wait_until_shown(central, field, value)
    assert not any("Current text: " in line for line in cane.output.lines)
    assert not client.answered()
    client.close()


def test_a_sound_file_is_played_and_not_shown(tmp_path, command_cane):
    cane, _ = command_cane
    # Outside the sandbox root: the assistant's path is used as it is given.
    sound = tmp_path / "hello.wav"
    sound.write_bytes(wav(range(-800, 800)))
    short = tmp_path / "header-only.wav"
    short.write_bytes(wav([])[:45])
    client = Client(cane.port)
    client.send(str(short))
    client_two = Client(cane.port)
    cane.output.wait_for(" Client connected", count=2)
    client_two.send(str(sound))
    cane.output.wait_for(f"Sound was sent for playing {sound}")
    client.send("after the sounds")
    cane.output.wait_for("Current text: after the sounds")
    assert not any(str(short) in line or f"Current text: {sound}" in line
                   for line in cane.output.lines)
    client.close()
    client_two.close()


@pytest.mark.parametrize("message, shown", [
    ("Остановка автобуса 12", "Остановка автобуса 12"),
    ("hello\0world", "hello"),
    ("/home/pi/zendal/none.wav", "/home/pi/zendal/none.wav"),
], ids=["text", "before-a-zero-byte", "missing-sound-file"])
def test_a_text_is_shown_on_the_braille_display(command_cane, message, shown):
    cane, _ = command_cane
    client = Client(cane.port)
    client.send(message)
    line = cane.output.wait_for("Current text: ")[0]
    assert line.endswith("Current text: " + shown)
    assert "world" not in cane.output.text()
    client.close()


def test_a_device_path_is_not_looked_for_in_the_root(sandbox, command_cane):
    """A path that exists only below the sandbox root does not exist for the
    program: the assistant's paths are its own."""
    cane, _ = command_cane
    sandbox.write("/home/pi/sound.wav", wav(range(100)))
    client = Client(cane.port)
    client.send("/home/pi/sound.wav")
    cane.output.wait_for("Sound file was not found /home/pi/sound.wav")
    cane.output.wait_for("Current text: /home/pi/sound.wav")
    client.close()


def test_a_silent_client_changes_nothing(command_cane):
    cane, central = command_cane
    before = latest(central) or central.telemetry()
    silent = Client(cane.port)
    cane.output.wait_for(" Client connected")
    silent.close()
    cane.output.wait_for(" Disconnected")
    talking = Client(cane.port)
    talking.send("still listening")
    cane.output.wait_for("Current text: still listening")
    talking.close()
    assert latest(central) == before
    # Only the talking client's message was handled.
    assert all(line.endswith("still listening") for line in cane.output.lines
               if "Sound file" in line or "Current text: " in line)
    descriptor = cane.output.wait_for(" Connecting...")[0].split()[-2]
    for stage in (" Client connected", " Disconnected"):
        assert any(line.endswith(descriptor + stage) for line in cane.output.lines)
    cane.output.wait_for(" Thread started", count=2)


def test_several_clients_are_each_handled_whole_and_in_order(command_cane):
    cane, _ = command_cane
    clients, messages = 8, 12
    failures = []

    def talk(number):
        try:
            client = Client(cane.port)
            for index in range(messages):
                text = f"client {number} message {index} " + "ж" * (index * 7)
                client.send(text)
                # Only once it was handled: quick texts may share one read.
                cane.output.wait_for(f"Current text: {text}")
            client.close()
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(failure)

    talkers = [threading.Thread(target=talk, args=(n,)) for n in range(clients)]
    for talker in talkers:
        talker.start()
    for talker in talkers:
        talker.join(WAIT * 2)
    assert not failures
    shown = [line.split("Current text: ", 1)[1] for line in cane.output.lines
             if "Current text: " in line and "client " in line]
    for number in range(clients):
        own = [text for text in shown if text.startswith(f"client {number} ")]
        assert own == [f"client {number} message {index} " + "ж" * (index * 7)
                       for index in range(messages)]
    assert len(shown) == clients * messages


def test_the_port_is_taken_and_the_cane_runs_on(sandbox, start_cane):
    furnish(sandbox)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        write_settings(sandbox, commandServerPort=taken.getsockname()[1])
        cane = start_cane()
        cane.output.wait_for("Could not start server")
        central = cane.connect()
        central.configure(debug_mode=True)
        assert latest(central)["debug_mode"] is True
