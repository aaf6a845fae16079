"""The Python test kit: what the system tests, the demos and the benchmarks
share to run the node programs among their real outside peers.

    node_env        node_environment(): the environment of a node process
    programs        the built programs as ctest names them
    node_peers      the system bus, BlueZ (bluez_node_template), PulseAudio,
                    brltty with its Virtual display, the speaker connection
    node_process    a node program as a process on the simulated radio, its
                    output, its Halvex centrals; sightrelay_process and
                    staffhost_process add each program's own (pytest plugins)
    sightrelay_sandbox, staffhost_sandbox, settings_file
                    the sandbox root of each device and the programs' settings
    network_manager_mock, ftp_server, loopback, loopback_server, debian_root
                    the other peers and the package roots

Imported as `testkit` with tests/support and tools/ on the import path, which
ctest sets for the tests and scripts/python for a person's runs; the kit uses
tools/ (halvex_sim, virtual_braille_display), never the other way round.
"""
