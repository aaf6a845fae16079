"""The settings file of a node program in a sandbox root, where Qt puts it
below XDG_CONFIG_HOME: for the system tests and the demos."""

import configparser
import time

# Generous: the wait ends as soon as the values are there.
WAIT = 30.0


class SettingsFile:
    """The settings file of the program `name` in a sandbox, where Qt puts it
    below XDG_CONFIG_HOME."""

    def __init__(self, name):
        self.name = name

    def path(self, sandbox):
        return sandbox.root / "config" / "Quorrel" / f"{self.name}.conf"

    def read(self, sandbox):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.path(sandbox), encoding="utf-8")
        return dict(parser["General"]) if parser.has_section("General") else {}

    def write(self, sandbox, **values):
        path = self.path(sandbox)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(
            "[General]\n" + "".join(f"{key}={value}\n" for key, value in values.items()),
            encoding="utf-8")

    def wait_for(self, sandbox, **values):
        """Waits until the file holds these values; QSettings writes it
        shortly after a change, and nothing tells when."""
        deadline = time.monotonic() + WAIT
        while True:
            stored = self.read(sandbox)
            if all(stored.get(key) == value for key, value in values.items()):
                return stored
            if time.monotonic() >= deadline:
                raise AssertionError(f"the settings file never held {values}: {stored}")
            time.sleep(0.05)
