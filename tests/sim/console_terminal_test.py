"""zelktcp-sim's console on a pseudo-terminal, as a user at a terminal meets it: the prompt, the history on
the up arrow, Tab completing command names, a library line arriving while a command is half typed printed
above it with the typed text kept, and quit ending the simulator."""

import os
import pty
import re
import select
import signal
import socket
import sys
import tempfile
import time
import unittest

SIM = os.environ["ZELKTCP_SIM"]
# Generous: a loaded machine or a sanitized build is slow; the bound only catches what never comes.
LIMIT = 30.0
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Terminal:
    """The simulator on the follower side of a pseudo-terminal; the test types on the leader side."""

    def __init__(self, directory, port):
        config = os.path.join(directory, "sim.toml")
        with open(config, "w", encoding="ascii") as out:
            out.write(f"[[readers]]\nindex = 0\nport = {port}\n")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["HOME"] = directory
            os.environ["XDG_STATE_HOME"] = os.path.join(directory, "state")
            os.environ["TERM"] = "xterm"
            os.execv(SIM, [SIM, "--config", config, "--detail", "1"])
        self.seen = ""
        self.position = 0

    def read_until(self, text):
        """Reads the screen until `text` (ANSI codes removed) comes after the last text waited for; gives
        what came from there to its end, and waits for the next text after it."""
        start = self.position
        deadline = time.monotonic() + LIMIT
        while text not in self.plain()[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} did not come; the screen since: {self.plain()[start:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096).decode("utf-8", "replace")
                except OSError:
                    raise AssertionError(f"the simulator ended before {text!r}: {self.plain()[start:]!r}")
        end = self.plain().index(text, start) + len(text)
        self.position = end
        return self.plain()[start:end]

    def plain(self):
        return ANSI.sub("", self.seen)

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait_end(self):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return os.waitstatus_to_exitcode(status)
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if ready:
                    os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        return None


class ConsoleTerminalTest(unittest.TestCase):
    def test_prompt_history_completion_and_lines_above_the_typed_text(self):
        with tempfile.TemporaryDirectory() as directory:
            port = free_port()
            terminal = Terminal(directory, port)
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
            with socket.create_connection(("127.0.0.1", port), timeout=LIMIT):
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
        with tempfile.TemporaryDirectory() as directory:
            terminal = Terminal(directory, free_port())
            terminal.read_until("sim> ")
            terminal.type("stat")
            terminal.type("\x03")
            self.assertEqual(0, terminal.wait_end())


if __name__ == "__main__":
    sys.exit(unittest.main())
