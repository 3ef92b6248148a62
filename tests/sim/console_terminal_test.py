"""zelktcp-sim's console on a pseudo-terminal, as a user at a terminal meets it: the prompt, the history on
the up arrow, Tab completing command names, a library line arriving while a command is half typed printed
above it with the typed text kept, and quit ending the simulator. tests/support is on its PYTHONPATH."""

import os
import re
import socket
import sys
import tempfile
import unittest

from sim_run import SimRun

SIM = os.environ["ZELKTCP_SIM"]
# Generous: a loaded machine or a sanitized build is slow; the bound only catches what never comes.
LIMIT = 30.0
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class Terminal:
    """The simulator on the follower side of a pseudo-terminal; the test types on the leader side."""

    def __init__(self, directory):
        self.sim = SimRun(SIM, directory, arguments=["--detail", "1"], terminal=True, limit=LIMIT,
                          environment={"HOME": directory, "XDG_STATE_HOME": os.path.join(directory, "state"),
                                       "TERM": "xterm"})
        self.position = 0

    def read_until(self, text):
        """Reads the screen until `text` (ANSI codes removed) comes after the last text waited for; gives
        what came from there to its end, and waits for the next text after it."""
        start = self.position
        self.sim.wait_for(lambda screen: text in ANSI.sub("", screen)[start:], f"{text!r} did not come")
        plain = ANSI.sub("", self.sim.screen)
        end = plain.index(text, start) + len(text)
        self.position = end
        return plain[start:end]

    def type(self, keys):
        self.sim.type(keys)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sim.stop()

    def wait_end(self):
        return self.sim.wait()


class ConsoleTerminalTest(unittest.TestCase):
    def test_prompt_history_completion_and_lines_above_the_typed_text(self):
        with tempfile.TemporaryDirectory() as directory, Terminal(directory) as terminal:
            terminal.read_until("sim serving readers")
            terminal.read_until("sim> ")

            terminal.type("status 0\r")
            terminal.read_until("sim RDR00 port")
            terminal.read_until("sim> ")
            # The up arrow gives the last command back, not an escape sequence as a command.
            terminal.type("\x1b[A")
            terminal.read_until("status 0")
            terminal.type("\r")
            screen = terminal.read_until("sim> ")
            self.assertIn("sim RDR00 port", screen)
            self.assertNotIn("unknown command", screen)

            # Tab lists the commands "sta" can start, then completes the one the next letter picks.
            terminal.type("sta\t")
            screen = terminal.read_until("sim> sta")
            self.assertIn("start", screen)
            self.assertIn("status", screen)
            terminal.type("t\t")

            # A connection's library lines while "status " is typed come out above it, and it is drawn again
            # below them, still typed.
            with socket.create_connection(("127.0.0.1", terminal.sim.port), timeout=LIMIT):
                screen = terminal.read_until("RDR00:New connection")
                screen = terminal.read_until("sim> status ")
                terminal.type("0\r")
                screen = terminal.read_until("sim RDR00 port")
                self.assertNotIn("unknown command", screen)
            terminal.read_until("sim> ")

            terminal.type("quit\r")
            self.assertEqual(0, terminal.wait_end())
            with open(os.path.join(directory, "state", "zelktcp-sim", "history"), encoding="utf-8") as kept:
                self.assertIn("status", kept.read())

    def test_ctrl_c_at_the_prompt_ends_the_simulator_and_gives_the_terminal_back(self):
        with tempfile.TemporaryDirectory() as directory, Terminal(directory) as terminal:
            terminal.read_until("sim> ")
            terminal.type("stat")
            terminal.type("\x03")
            self.assertEqual(0, terminal.wait_end())


if __name__ == "__main__":
    sys.exit(unittest.main())
