"""Loopback ports for the servers the tests, the demo and the benchmarks start."""

import socket


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
