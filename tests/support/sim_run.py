"""The built zelktcp-sim as the whole-program tests run it, the twin of sim_run.h: a configuration built from
its readers, a start on free ports (again on others when another program takes one first), commands written
to its console, and waits for its lines and its end, each with a deadline. Standard modules only; the tests
that use it have this folder on PYTHONPATH."""
from __future__ import annotations

import fcntl
import os
import pty
import random
import re
import select
import socket
import subprocess
import termios
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Sequence

# Below the kernel's ephemeral range, so that no client socket of a test running in parallel takes a port
# between this probe and the reader's bind (as free_port.cpp does).
FIRST_PORT, LAST_PORT = 20000, 32000
_next_port = random.randrange(LAST_PORT - FIRST_PORT)
START_ATTEMPTS = 3
LOOK_INTERVAL = 0.01
# How long a start, a line or the end may take; only reached when the test fails, or on a loaded machine.
LIMIT = 20.0
SERVING = "sim serving readers"
HTTP_LINE = re.compile(r"^sim http (http://\S+:(\d+)/)$", re.MULTILINE)


def free_port() -> int:
    """A port that nothing is bound to at the moment of the call, outside the range of client sockets."""
    global _next_port
    while True:
        port = FIRST_PORT + _next_port % (LAST_PORT - FIRST_PORT)
        _next_port += 1
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port


@dataclass
class SimReader:
    """One [[readers]] table of the configuration."""
    index: int = 0
    port: int = 0  # 0: a port that is free at the start, picked again at each try
    tables: str = ""  # TOML after its index and port: reader_id, registers, [[readers.faults]]


def config_text(readers: Sequence[SimReader], ports: Sequence[int], top: str = "") -> str:
    """The configuration file: `top`, then the readers' tables on `ports` (one for each, in order)."""
    return top + "".join(f"[[readers]]\nindex = {reader.index}\nport = {port}\n{reader.tables}"
                         for reader, port in zip(readers, ports))


def _take_terminal() -> None:
    """In the child, after its new session: the pseudo-terminal on its standard input becomes its
    controlling terminal, so that Ctrl-C there is its SIGINT."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class SimRun:
    """A simulator of the test, started on construction: once it prints `serving` (at once when that is
    None), or an AssertionError with its output. `limit` bounds the start and is every wait's default. Its
    configuration is sim.toml in `directory`, and its output goes to sim.stdout and sim.stderr there; with
    terminal=True its console, output and errors are a pseudo-terminal instead, read as `screen`. The environment is the test's without any ZELKTCP_ variable, plus `environment`."""

    def __init__(self, program: str, directory: Path | str, *, readers: int | Sequence[SimReader] = 1,
                 top: str = "", arguments: Sequence[str] = (),
                 environment: dict[str, str] | None = None, console: bool = True, terminal: bool = False,
                 http: str | None = None, serving: str | None = SERVING, limit: float = LIMIT):
        self.program = program
        self.directory = Path(directory)
        self.readers = [SimReader(index) for index in range(readers)] if isinstance(readers, int) else list(readers)
        self.top = top
        self.arguments = list(arguments)
        self.environment = {variable: value for variable, value in os.environ.items()
                            if not variable.startswith("ZELKTCP_")}
        self.environment.update(environment or {})
        self.console = console
        self.terminal = terminal
        self.http = http
        self.limit = limit
        self.stdout_path = self.directory / "sim.stdout"
        self.stderr_path = self.directory / "sim.stderr"
        self.ports: list[int] = []
        self.url: str | None = None  # with http, the address it printed: "http://127.0.0.1:PORT/"
        self.http_port = 0
        self.screen = ""
        self._leader: int | None = None
        self.process: subprocess.Popen | None = None
        picked = [reader.port == 0 for reader in self.readers]
        for _ in range(START_ATTEMPTS):
            taken = self._start_once(picked, serving)
            if taken is None:
                return
            if not taken:
                break
        raise AssertionError(f"zelktcp-sim did not serve:\n{self.out()}\n{self.err()}")

    def __enter__(self) -> "SimRun":
        return self

    def __exit__(self, *exc) -> None:
        """Stops a simulator still running, so that none outlives a failed test."""
        self.stop()

    @property
    def port(self) -> int:
        return self.ports[0]

    @property
    def http_address(self) -> str:
        """ADDRESS:PORT of the HTTP API, as --http takes it."""
        return self.url.removeprefix("http://").rstrip("/")

    def _start_once(self, picked: list[bool], serving: str | None) -> bool | None:
        """None once serving; otherwise whether a port picked here was taken."""
        self.close_console()
        self.ports = [free_port() if pick else reader.port for reader, pick in zip(self.readers, picked)]
        path = self.directory / "sim.toml"
        path.write_text(config_text(self.readers, self.ports, self.top))
        command = [self.program, "--config", str(path)]
        if self.http:
            command += ["--http", self.http]
        command += self.arguments
        if self.terminal:
            self._leader, follower = pty.openpty()
            self.screen = ""
            self.process = subprocess.Popen(command, stdin=follower, stdout=follower, stderr=follower,
                                            env=self.environment, start_new_session=True,
                                            preexec_fn=_take_terminal)
            os.close(follower)
        else:
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen(command, stdin=subprocess.PIPE if self.console else subprocess.DEVNULL,
                                                stdout=out, stderr=err, env=self.environment)
        if serving is None:
            return None
        deadline = time.monotonic() + self.limit
        while True:
            # Ended is looked at first: a simulator that prints the line and then ends has served.
            ended = self.process.poll() is not None
            if serving in self.out():
                break
            if ended:
                errors = self.err()
                return any(pick and f"port {port} of reader " in errors for pick, port in zip(picked, self.ports))
            if time.monotonic() >= deadline:
                self.stop()
                return False
            self._look()
        if self.http:
            found = HTTP_LINE.search(self.out())
            if not found:
                return False
            self.url, self.http_port = found.group(1), int(found.group(2))
        return None

    def _look(self, limit: float = LOOK_INTERVAL) -> bool:
        """Waits a moment for more output; on a terminal, reads what came. False when a terminal had
        nothing more, or has no more to give, its simulator having ended."""
        if self._leader is None:
            time.sleep(limit)
            return False
        ready, _, _ = select.select([self._leader], [], [], limit)
        try:
            chunk = os.read(self._leader, 4096) if ready else b""
        except OSError:  # the simulator has ended and closed the terminal
            return False
        self.screen += chunk.decode("utf-8", "replace")
        return bool(chunk)

    def out(self) -> str:
        """Standard output so far (on a terminal, everything shown)."""
        if self.terminal:
            return self.screen
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def err(self) -> str:
        if self.terminal:
            return self.screen
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def type(self, keys: str) -> None:
        """Writes `keys` to the console as they are."""
        if self.terminal:
            os.write(self._leader, keys.encode())
        else:
            self.process.stdin.write(keys.encode())
            self.process.stdin.flush()

    def command(self, lines: str) -> None:
        """Writes `lines` to the console, with a line end added when the last has none."""
        self.type(lines if lines.endswith("\n") else lines + "\n")

    def close_console(self) -> None:
        if self.process is not None and self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()

    def wait_for(self, found: Callable[[str], bool], what: str, limit: float | None = None) -> str:
        """The output once found(output) holds; an AssertionError naming `what` when it does not in time,
        or when the simulator has ended without it."""
        limit = self.limit if limit is None else limit
        deadline = time.monotonic() + limit
        while True:
            ended = self.process.poll() is not None
            # A terminal keeps what its ended simulator wrote until it is read.
            while self._look(0 if ended else LOOK_INTERVAL) and ended:
                pass
            if found(self.out()):
                return self.out()
            if ended:
                raise AssertionError(f"{what}: the simulator ended; its output:\n{self.out()}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what} within {limit} s; the simulator's output:\n{self.out()}")

    def wait_line(self, text: str, limit: float | None = None) -> str:
        return self.wait_for(lambda output: text in output, f"no {text!r}", limit)

    def wait(self, limit: float | None = None) -> int | None:
        """Waits for its end: its exit status, or None when it did not end in time (it is then killed)."""
        deadline = time.monotonic() + (self.limit if limit is None else limit)
        while self.process.poll() is None:
            if time.monotonic() >= deadline:
                self.process.kill()
                self.process.wait()
                return None
            self._look()
        if self._leader is not None:
            os.close(self._leader)
            self._leader = None
        return self.process.returncode

    def stop(self, limit: float | None = None) -> int | None:
        """Ends it as a service manager would, with SIGTERM, and waits as wait() does."""
        self.close_console()
        if self.process.poll() is None:
            self.process.terminate()
        return self.wait(limit)

    def quit(self, limit: float | None = None) -> int | None:
        """Ends it with quit and closes the console; waits as wait() does."""
        if self.process.poll() is None:
            self.command("quit")
        self.close_console()
        return self.wait(limit)
