"""Readers: the simulated readers of one process, driven from Python.

Threading rules. The library calls back on its own threads; on_led, on_buzzer, the taps and the console run
with the library lock held. Every callback here only records an event under `Readers._cond` and wakes the
waiters: none calls back into the library, which would refuse (or wait for itself). Python code never calls
an export while it holds `_cond`, so a callback waiting for `_cond` never waits on the library.
"""
from __future__ import annotations

import ctypes
import errno
import socket
import threading
from typing import Mapping, Sequence

from . import _callbacks
from . import _library as L
from ._library import ZelkTcpError
from .reader import Reader


def _key(value, name: str) -> bytes:
    if isinstance(value, str):
        value = bytes.fromhex(value.replace(":", " "))
    value = bytes(value)
    if len(value) != 16:
        raise ValueError(f"{name} must be 16 bytes (or 32 hex digits), not {len(value)} bytes")
    return value


def _port_in_use(port: int) -> str | None:
    """Why a listening socket on `port` would fail, found the way the library binds (any address, reuse)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("0.0.0.0", port))
        probe.listen(1)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            return f"port {port} is in use"
        if error.errno == errno.EACCES:
            return f"port {port} needs privileges to bind"
        return f"port {port}: {error.strerror}"
    finally:
        probe.close()
    return None


class Readers:
    """The library's readers in this process: configured and started on construction, shut down by close()
    (or the end of the `with` block, or the process's exit). One at a time per process.

    count readers, indexes 0..count-1, each on a free port unless `ports` names them; reader_ids default to
    00 00 00 00 00 01 and up; `registers` maps register number to bytes for every reader, or is a sequence
    of such maps, one per reader."""

    def __init__(self, count: int = 4, *, operator_key=None, admin_key=None, policy: int = 0,
                 registers: Mapping[int, bytes] | Sequence[Mapping[int, bytes]] | None = None,
                 reader_ids: Sequence[bytes] | None = None, ports: Sequence[int] | None = None,
                 trace_detail: int = 1, fault_seed: int = 0, start: bool = True):
        if not 1 <= count <= L.MAX_READERS:
            raise ValueError(f"count must be 1..{L.MAX_READERS}, not {count}")
        if ports is not None and len(ports) != count:
            raise ValueError(f"ports names {len(ports)} ports for {count} readers")
        if ports is not None and not all(1 <= port <= 65535 for port in ports):
            raise ValueError(f"ports must be 1..65535: {list(ports)}")
        if reader_ids is not None and len(reader_ids) != count:
            raise ValueError(f"reader_ids holds {len(reader_ids)} IDs for {count} readers")
        if trace_detail not in (0, 1, 2):
            raise ValueError(f"trace_detail must be 0, 1 or 2, not {trace_detail}")
        if _callbacks.active() is not None:
            raise ZelkTcpError("the library serves one Readers per process and one is open already "
                               f"({_callbacks.active()!r}); close it (or leave its with block) first")
        self._lib = L.library()
        self._cond = threading.Condition()
        self._events = 0  # every recorded callback counts one: waits notice any change
        self.console_lines: list[str] = []
        self.closed = False
        self.started = False
        self._readers = [Reader(self, index) for index in range(count)]
        self.count = count
        self._ports = list(ports) if ports is not None else None
        _callbacks.attach(self)
        try:
            self._configure(operator_key, admin_key, policy, registers, reader_ids, ports, trace_detail,
                            fault_seed)
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    def _configure(self, operator_key, admin_key, policy, registers, reader_ids, ports, trace_detail,
                   fault_seed) -> None:
        self._call("InitReaderLibrary")
        self._call("SetReaderCallbacks", *_callbacks.callbacks[:4])
        self._call("SetTapCallbacks", *_callbacks.callbacks[4:6])
        self._call("SetConsoleCallback", _callbacks.callbacks[6])
        if not 0 <= policy <= 7:
            raise ValueError(f"policy {policy} has bits other than 1, 2 and 4")
        # The keys outlive init: always set both, so one run's keys never reach the next.
        self._call("SetSecuritySettings", _key(operator_key or L.DEFAULT_OPERATOR_KEY, "operator_key"),
                   _key(admin_key or L.DEFAULT_ADMIN_KEY, "admin_key"), policy)
        self._call("SetTraceDetail", trace_detail)
        self._call("SetFaultSeed", fault_seed)
        per_reader = registers if isinstance(registers, Sequence) else [registers or {}] * self.count
        if len(per_reader) != self.count:
            raise ValueError(f"registers holds {len(per_reader)} maps for {self.count} readers")
        for index in range(self.count):
            if ports is None:
                self._call("EnableReaderOnFreePort", index)
            elif not self._lib.ZelkTcp_EnableReader(index, ports[index]):
                raise ZelkTcpError(f"EnableReader refused for reader {index} on port {ports[index]}: "
                                   + ("another reader has that port" if ports[index] in ports[:index] else
                                      "the library is in the wrong state"))
            reader_id = bytes(reader_ids[index]) if reader_ids else (index + 1).to_bytes(6, "big")
            if len(reader_id) != 6:
                raise ValueError(f"reader ID of reader {index} must be 6 bytes, not {len(reader_id)}")
            self._call("SetReaderId", index, reader_id)
            for register, value in sorted(per_reader[index].items()):
                value = bytes(value)
                if not 0 <= register <= 0xFE or len(value) > 255:
                    raise ValueError(f"register {register:#x} with {len(value)} bytes: registers are 0x00..0xFE "
                                     "and take at most 255 bytes")
                self._call("ReaderPushConfig", index, register, value, len(value))

    def __repr__(self) -> str:
        state = "closed" if self.closed else "started" if self.started else "stopped"
        return f"Readers(count={self.count}, {state})"

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, index: int) -> Reader:
        return self._readers[index]

    def __iter__(self):
        return iter(self._readers)

    def __enter__(self) -> "Readers":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        """Starts every reader (after construction with start=False, or after stop())."""
        if not self._lib.ZelkTcp_ReadersStart():
            raise ZelkTcpError("ReadersStart refused: " + self._why_start_refused())
        self.started = True
        for reader in self._readers:
            status = L.ReaderStatus()
            self._call("GetReaderStatus", reader.index, ctypes.byref(status))
            reader._port = status.port

    def _why_start_refused(self) -> str:
        if self.closed:
            return "these readers are closed"
        if self.started:
            return "the readers are started already"
        for reader in self._readers:
            # A reader on a free port keeps it across a stop; the library takes another if it is gone.
            port = self._ports[reader.index] if self._ports is not None else reader._port
            reason = _port_in_use(port) if port else None
            if reason:
                return f"{reason} (reader {reader.index})"
        return "a listening socket could not be opened or a thread could not be created"

    def stop(self) -> None:
        """Ends every host connection; the on_disconnect events may follow after this returns."""
        self._call("ReadersStop")
        self.started = False

    def close(self) -> None:
        """Shuts the library down: every library thread has ended and every callback arrived on return."""
        if self.closed:
            return
        self.closed = True
        self.started = False
        try:
            self._lib.ZelkTcp_ShutdownReaderLibrary()
        finally:
            _callbacks.detach(self)

    def _call(self, name: str, *arguments) -> None:
        if self.closed and name != "ShutdownReaderLibrary":
            raise ZelkTcpError(f"{name} refused: these readers are closed")
        if not getattr(self._lib, "ZelkTcp_" + name)(*arguments):
            numbers = ", ".join(str(a) for a in arguments if isinstance(a, int))
            raise ZelkTcpError(f"{name}({numbers}) refused: {self._state_reason(name)}")

    def _state_reason(self, name: str) -> str:
        if name in ("SetReaderCallbacks", "EnableReader", "EnableReaderOnFreePort", "DisableReader",
                    "ReaderPushConfig", "SetSecuritySettings", "SetReaderId") and self.started:
            return "allowed only while the readers are stopped (stop() first)"
        if name == "ReadersStop" and not self.started:
            return "the readers are stopped already"
        return "a value is out of range or the library is in the wrong state"

    def _wait(self, find, timeout: float, message):
        """What `find` returns once it is not None (an empty value counts as found). `message` is the
        TimeoutError's text, or a function that makes it when the time is out."""
        result = []

        def found() -> bool:
            value = find()
            if value is not None:
                result.append(value)
            return value is not None

        with self._cond:
            if not self._cond.wait_for(found, timeout):
                raise TimeoutError(message() if callable(message) else message)
        return result[0]

    def console_text(self) -> str:
        with self._cond:
            return "".join(self.console_lines)

    def wait_console(self, text: str, timeout: float = 5) -> str:
        """The first console line holding `text` since the start."""
        return self._wait(lambda: next((line for line in self.console_lines if text in line), None), timeout,
                          f"no console line with {text!r} within {timeout} s")

    # Callbacks: library threads, often with the library lock held. Record, wake the waiters, return.
    def _record(self, index: int, attribute: str, record) -> None:
        if 0 <= index < self.count:
            with self._cond:
                getattr(self._readers[index], attribute).append(record)
                self._events += 1
                self._cond.notify_all()

    def _on_connection(self, index: int, connected: bool) -> None:
        if 0 <= index < self.count:
            with self._cond:
                reader = self._readers[index]
                if connected:
                    reader.connects += 1
                else:
                    reader.disconnects += 1
                self._events += 1
                self._cond.notify_all()

    def _on_console(self, line: str) -> None:
        with self._cond:
            self.console_lines.append(line)
            self._events += 1
            self._cond.notify_all()
