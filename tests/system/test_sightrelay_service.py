"""sightrelay as one service on its device: a single instance per device, its
HTTP port taken or not configured, a client that holds connections, and the
texts it keeps for the application."""

import shlex
import socket

from testkit.node_process import WAIT, wait_for_telemetry
from testkit.programs import program
from testkit.sightrelay_sandbox import Sandbox

pytest_plugins = ["testkit.sightrelay_process"]


def test_a_second_instance_on_the_same_device_exits_1_and_leaves_the_first_serving(
        sandbox, start_relay):
    first = start_relay()
    second = start_relay(advertise=False)
    assert second.wait() == 1
    second.output.wait_for("Not starting: another sightrelay holds")
    second.output.wait_for(f"(process {first.process.pid})")
    # The second touched nothing: it did not even read the configuration.
    assert "Installed software version" not in second.output.text()
    assert first.process.poll() is None
    assert first.settings()["bluetoothConnected"] is False
    central = first.connect()
    wait_for_telemetry(central, connections_count=1)


def test_each_sandbox_root_is_a_device_of_its_own(start_relay, tmp_path_factory):
    first = start_relay()
    second = start_relay(Sandbox(tmp_path_factory.mktemp("second")),
                         address="02:00:00:00:00:02", advertise=False)
    second.output.wait_for("Installed software version")
    assert first.process.poll() is None and second.process.poll() is None


def test_a_taken_port_is_logged_and_the_node_runs_on(start_relay):
    # The first run furnishes the sandbox with its port.
    first = start_relay()
    port = first.port
    first.stop()
    with socket.socket() as occupant:
        occupant.bind(("127.0.0.1", port))
        occupant.listen()
        relay = start_relay()
        relay.output.wait_for(f"Failed to listen for HTTP requests on 127.0.0.1:{port} "
                              "(Address already in use); trying again every 10 s")
        # Logged once the GATT service is up: the first node's advertisement
        # may still be there.
        relay.output.wait_for("Starting repository update...")
        central = relay.connect()
        wait_for_telemetry(central, connections_count=1)


def test_a_configuration_without_a_port_is_logged(sandbox, start_relay):
    relay = start_relay()
    relay.stop()
    sandbox.write(sandbox.CONFIG, "<config hideTextTime='1'/>")
    again = start_relay()
    again.output.wait_for("No port for the HTTP API in the configuration: it is not served")


def test_out_of_descriptors_the_node_pauses_accepting_and_recovers(
        sandbox, start_relay, tmp_path, monkeypatch):
    # Few descriptors, so that held connections use them up long before the
    # connection limit is reached.
    limited = tmp_path / "sightrelay-with-few-descriptors"
    limited.write_text("#!/bin/sh\nexec prlimit --nofile=64:64 "
                       f"{shlex.join(program('sightrelay'))} \"$@\"\n")
    limited.chmod(0o755)
    monkeypatch.setenv("SIGHTRELAY_PROGRAM", str(limited))
    # The script starts the program behind the emulator itself, where there is one.
    monkeypatch.setenv("TESSARY_EMULATOR", "")
    relay = start_relay()
    central = relay.connect()
    wait_for_telemetry(central, connections_count=1)
    held = []
    try:
        for _ in range(80):
            held.append(socket.create_connection(("127.0.0.1", relay.port), timeout=WAIT))
        relay.output.wait_for("Failed to accept an HTTP connection (Too many open files); "
                              "pausing for 1000 ms")
        # The node's loop goes on meanwhile: it answers the Halvex.
        central.configure(use_demo_mode=True)
        wait_for_telemetry(central, use_demo_mode=True)
    finally:
        for connection in held:
            connection.close()
    assert relay.settings()["bluetoothConnected"] is True
    assert "Error from accept" not in relay.output.text()
