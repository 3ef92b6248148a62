"""Readers, Reader and Fault: the simulated readers of one process, driven from Python.

Threading rules. The library calls back on its own threads; on_led, on_buzzer, the taps and the console run
with the library lock held. Every callback here only records an event under `Readers._cond` and wakes the
waiters: none calls back into the library, which would refuse (or wait for itself). Python code never calls
an export while it holds `_cond`, so a callback waiting for `_cond` never waits on the library.
"""
from __future__ import annotations

import atexit
import ctypes
import errno
import socket
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Mapping, Sequence

from . import _library as L
from ._words import unknown_word, value_of_word
from .tlv import parse_tlvs, tag_value

LINK_STATES = ("closed", "announced", "challenged", "authenticated", "plain", "secure")
FAULT_ACTIONS = {"drop": 1, "delay": 2, "corrupt": 3, "duplicate": 4, "slice": 5, "close": 6, "reset": 7}
FAULT_DIRECTIONS = {"to-host": L.TO_HOST, "to-reader": L.TO_READER}
OLD_FAULT_DIRECTIONS = {"to_host": "to-host", "to_reader": "to-reader"}  # the package's first spelling
FAULT_KINDS = {"I": 0x00, "IS": 0x20, "HELO": 0x40, "HELO-OK": 0x50, "AUTH": 0x70}  # type byte AND 0x70
KIND_ANY = -1
RECORD_DIRECTIONS = {L.TO_HOST: "to_host", L.TO_READER: "to_reader"}
DATA_KINDS = (0x00, 0x20)  # I-Block and Is-Block: the blocks that carry TLVs
CARD_FORMATS = {"w26": (8, 16), "w34": (16, 16), "w35": (12, 20), "w37": (16, 19)}
TAG_BYTES_MOST = 32  # what a tag event holds
FAULTS_MOST = 8  # a reader's faults at once
FAULT_PERMILLE_MOST = 1000  # every frame
FAULT_DELAY_MS_LEAST = 1
FAULT_DELAY_MS_MOST = 60000
FAULT_SLICE_GAP_MS_MOST = 1000


class ZelkTcpError(RuntimeError):
    """An export refused: the message says which, and the likely reason."""


@dataclass(frozen=True)
class LedEvent:
    code: int
    time_ms: int
    second_code: int
    t: float  # time.monotonic() when the library called


@dataclass(frozen=True)
class BuzzerEvent:
    duration_ms: int
    t: float


@dataclass(frozen=True)
class FrameRecord:
    direction: str  # "to_host" or "to_reader"
    type: int  # the type byte (-1 for a frame too short to have one)
    data: bytes  # the whole frame: length byte, type byte, payload
    t: float


@dataclass(frozen=True)
class BlockRecord:
    direction: str
    type: int
    payload: bytes  # in the clear, also for a secured block
    t: float


@dataclass(frozen=True)
class Status:
    port: int
    connected: bool
    host_address: str | None  # "a.b.c.d" while connected
    host_port: int | None
    link_state: int  # 0 closed .. 5 secure (LINK_STATES)
    host_present: bool

    @property
    def link_state_name(self) -> str:
        return LINK_STATES[self.link_state] if 0 <= self.link_state < len(LINK_STATES) else "unknown"


@dataclass(frozen=True)
class Counters:
    connections: int
    connections_refused: int
    frames_from_host: int
    frames_to_host: int
    bytes_from_host: int
    bytes_to_host: int
    frames_refused: int
    auth_ok: int
    auth_failed: int
    commands: int
    admin_refused: int
    tags_sent: int
    tags_dropped: int
    idle_timeouts: int
    faults_applied: int


def _hex(data: bytes) -> str:
    return data.hex().upper()


def _key(value, name: str) -> bytes:
    if isinstance(value, str):
        value = bytes.fromhex(value.replace(":", " "))
    value = bytes(value)
    if len(value) != 16:
        raise ValueError(f"{name} must be 16 bytes (or 32 hex digits), not {len(value)} bytes")
    return value


def format_card(card_format: str, facility: int, number: int) -> str:
    """The tag text (upper-case hex) of card `number` of `facility` in a Wiegand format: w26, w34, w35 or w37,
    in any letter case."""
    name = card_format.lower() if isinstance(card_format, str) else card_format
    if name not in CARD_FORMATS:
        raise ZelkTcpError("FormatCard refused: " + unknown_word("card format", card_format, list(CARD_FORMATS)))
    text = ctypes.create_string_buffer(16)
    if L.library().ZelkTcp_FormatCard(name.encode(), facility, number, text, len(text)):
        return text.value.decode()
    facility_bits, number_bits = CARD_FORMATS[name]
    if not 0 <= facility < 1 << facility_bits:
        why = f"facility {facility} does not fit in {facility_bits} bits"
    elif not 0 <= number < 1 << number_bits:
        why = f"number {number} does not fit in {number_bits} bits"
    else:
        why = "the library refused it"
    raise ZelkTcpError(f"FormatCard refused: {why}")


def check_tag_text(tag: str | bytes) -> str:
    """The text the reader is given for `tag`: a text that is a tag by the library's one rule (hex pairs,
    blanks, tabs or colons between them, or @ and characters; 1 to 32 bytes), or the hex of 1 to 32 bytes.
    Anything else raises ValueError naming the text and what is wrong: the reader itself reads any text,
    and would turn a typo into another card."""
    if isinstance(tag, (bytes, bytearray)):
        if not 1 <= len(tag) <= TAG_BYTES_MOST:
            raise ValueError(f"tag {bytes(tag)!r} refused: a tag is 1 to {TAG_BYTES_MOST} bytes, not {len(tag)}")
        return _hex(tag)
    if not isinstance(tag, str):
        raise TypeError(f"a tag is a text or bytes, not {type(tag).__name__}")
    if "\0" in tag:  # the library would read the text only up to it
        raise ValueError(f"tag text {tag!r} refused: it holds a NUL character")
    why = ctypes.create_string_buffer(256)
    if not L.library().ZelkTcp_CheckTagText(tag.encode(), why, len(why)):
        raise ValueError(f"tag text {tag!r} refused: {why.value.decode(errors='replace')}")
    return tag


def _name_of(table: Mapping[str, int], value: int) -> str:
    return next((name for name, known in table.items() if known == value), "")


def _fault_kind(kind: int | str | None) -> int:
    """The block kind of a fault's kind argument: KIND_ANY for None, a number AND 0x70, or a name's value."""
    if kind is None:
        return KIND_ANY
    if isinstance(kind, int) and not isinstance(kind, bool):
        if not 0 <= kind <= 0xFF:
            raise ValueError(f"fault kind {kind:#x} is not a type byte (0x00..0xFF) AND 0x70")
        return kind & 0x70
    return value_of_word("fault kind", kind, FAULT_KINDS)


def _fault_mistake(action: str, direction: str, kind: int, delay_ms: int) -> str:
    """What the simulator's fault command refuses in a fault that the library would take but that would act
    on nothing, or not as meant: "" for none."""
    if delay_ms and action not in ("delay", "slice"):
        return "delay_ms goes only with delay and slice"
    if kind == FAULT_KINDS["HELO"] and direction != "to-host":
        return "kind HELO is sent only to-host"
    if kind == FAULT_KINDS["HELO-OK"] and direction != "to-reader":
        return "kind HELO-OK is sent only to-reader"
    return ""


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


class Fault:
    """A fault on one reader's frames, cleared by clear() or at the end of its `with` block.

    The library clears only all faults of a reader at once, so clearing one clears them all and adds the
    others again, with their full count (the library does not say how much of a count is left)."""

    def __init__(self, reader: "Reader", values: L.Fault, description: str):
        self._reader = reader
        self._values = values
        self.description = description
        self.active = True

    def clear(self) -> None:
        if self.active:
            self.active = False
            self._reader._remove_fault(self)

    def __enter__(self) -> "Fault":
        return self

    def __exit__(self, *exc) -> None:
        self.clear()

    def __repr__(self) -> str:
        return f"Fault({self.description}, active={self.active})"


class Reader:
    """One simulated reader of a running `Readers`."""

    def __init__(self, owner: "Readers", index: int):
        self._owner = owner
        self.index = index
        self.leds: list[LedEvent] = []
        self.buzzes: list[BuzzerEvent] = []
        self.frames: list[FrameRecord] = []
        self.blocks: list[BlockRecord] = []
        self.connects = 0
        self.disconnects = 0
        self._faults: list[Fault] = []
        self._busy = False
        self._port = 0

    def __repr__(self) -> str:
        return f"Reader({self.index}, port={self._port})"

    @property
    def port(self) -> int:
        """The TCP port, known from the start on (a free port the system chose, unless ports= named it)."""
        return self._port

    @property
    def address(self) -> tuple[str, int]:
        return ("127.0.0.1", self._port)

    def status(self) -> Status:
        status = L.ReaderStatus()
        self._owner._call("GetReaderStatus", self.index, ctypes.byref(status))
        connected = bool(status.connected)
        return Status(
            port=status.port, connected=connected,
            host_address=".".join(str(b) for b in status.client_address) if connected else None,
            host_port=status.client_port if connected else None,
            link_state=status.link_state, host_present=bool(status.host_present))

    def counters(self) -> Counters:
        counters = L.ReaderCounters()
        self._owner._call("GetReaderCounters", self.index, ctypes.byref(counters))
        return Counters(**{name: getattr(counters, name) for name in L.COUNTER_NAMES})

    def reset_counters(self) -> None:
        self._owner._call("ResetReaderCounters", self.index)

    def clear_records(self) -> None:
        """Forgets the LED, buzzer, frame and block records so far: the waits look at what follows."""
        with self._owner._cond:
            self.leds.clear()
            self.buzzes.clear()
            self.frames.clear()
            self.blocks.clear()

    @property
    def console_lines(self) -> list[str]:
        """This reader's runtime lines (those starting RDRnn:); trace lines carry no reader number."""
        prefix = f"RDR{self.index:02d}:"
        with self._owner._cond:
            return [line for line in self._owner.console_lines if line.startswith(prefix)]

    def wait_console(self, text: str, timeout: float = 5) -> str:
        """The first of this reader's runtime lines holding `text` since the start."""
        prefix = f"RDR{self.index:02d}:"
        return self._owner._wait(
            lambda: next((line for line in self._owner.console_lines if line.startswith(prefix) and text in line),
                         None), timeout, f"reader {self.index}: no console line with {text!r} within {timeout} s")

    # Tags.
    def present(self, tag: str | bytes) -> None:
        """Presents a tag: a text ("04A1B2C3", "04 A1 B2 C3", "@AB1") or its bytes; a text that is no tag
        raises ValueError (check_tag_text)."""
        text = check_tag_text(tag)
        if not self._owner._lib.ZelkTcp_ReaderSendTag(self.index, text.encode()):
            raise ZelkTcpError(f"ReaderSendTag refused for reader {self.index}: {self._why_no_tag()}")

    def present_card(self, card_format: str, facility: int, number: int) -> str:
        text = format_card(card_format, facility, number)
        self.present(text)
        return text

    def remove(self) -> None:
        if not self._owner._lib.ZelkTcp_ReaderSendTagRemoved(self.index):
            raise ZelkTcpError(f"ReaderSendTagRemoved refused for reader {self.index}: {self._why_no_tag()}")

    def _why_no_tag(self) -> str:
        if not self._owner.started:
            return "the readers are stopped"
        return "no host is connected to it (wait_connected() first)"

    # Waits: each looks at the records since the start (or clear_records) and waits for more up to timeout.
    def wait_connected(self, timeout: float = 5) -> Status:
        self._owner._wait(lambda: True if self.connects > self.disconnects else None, timeout,
                          f"reader {self.index}: no host connected within {timeout} s")
        return self.status()

    def wait_disconnected(self, timeout: float = 5) -> None:
        self._owner._wait(lambda: True if self.connects and self.connects == self.disconnects else None, timeout,
                          f"reader {self.index}: the host connection did not end within {timeout} s")

    def wait_host_present(self, timeout: float = 5) -> Status:
        """Waits until the reader counts the host as present: from the first block it accepts, which may be
        HELO-Auth step 1, so before a session is open. To present a tag once a session is open, use
        wait_session()."""
        return self.wait_status(lambda status: status.host_present, timeout, "the host did not become present")

    def wait_session(self, secure: bool | None = None, timeout: float = 5) -> Status:
        """Waits until the host has opened a session: plain (link state 4) or secure (5); secure=True waits
        for a secure one only, secure=False for a plain one only. A tag presented after this leaves in the
        session's kind of block: an Is-Block in a secure session."""
        if secure is None:
            states, what = (4, 5), "the host opened no session"
        elif secure:
            states, what = (5,), "the host opened no secure session"
        else:
            states, what = (4,), "the host opened no plain session"
        return self.wait_status(lambda status: status.link_state in states, timeout, what)

    def wait_link_state(self, state: int | str, timeout: float = 5) -> Status:
        """Waits for link state `state` (a number or a LINK_STATES name in any letter case, e.g. "secure")."""
        number = state if isinstance(state, int) else \
            value_of_word("link state", state, {name: number for number, name in enumerate(LINK_STATES)})
        if not 0 <= number < len(LINK_STATES):
            raise ValueError(f"link state {number} is not 0..{len(LINK_STATES) - 1}")
        return self.wait_status(lambda status: status.link_state == number, timeout,
                                f"the link did not reach state {LINK_STATES[number]}")

    def wait_status(self, condition, timeout: float = 5, what: str = "the status condition did not hold") -> Status:
        """Reads the status until condition(status) holds. The library reports no event for the link state
        or presence themselves, but they change only with traffic, which the taps record: the status is read
        again after each recorded event (and at least every 100 ms)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._owner._cond:
                seen = self._owner._events
            status = self.status()  # never under _cond: a callback holding the library lock may want it
            if condition(status):
                return status
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"reader {self.index}: {what} within {timeout} s "
                                   f"(link state {status.link_state_name}, host present {status.host_present})")
            with self._owner._cond:
                self._owner._cond.wait_for(lambda: self._owner._events != seen, min(remaining, 0.1))

    def wait_led(self, code: int | None = None, timeout: float = 5) -> LedEvent:
        """The first LED event (of that code) recorded since the start or clear_records. On a time-out the
        message lists the codes that arrived during the wait, and those recorded before it."""
        started = time.monotonic()

        def message() -> str:  # built at the time-out, under the lock the records are appended under
            def codes(events) -> str:
                return ", ".join(f"{e.code:#05x}" for e in events) or "none"
            return (f"reader {self.index}: no LED event{'' if code is None else f' with code {code:#05x}'} "
                    f"within {timeout} s (during the wait: {codes(e for e in self.leds if e.t >= started)}; "
                    f"before it: {codes(e for e in self.leds if e.t < started)})")

        return self._owner._wait(lambda: next((e for e in self.leds if code is None or e.code == code), None),
                                 timeout, message)

    def wait_buzzer(self, timeout: float = 5) -> BuzzerEvent:
        return self._owner._wait(lambda: self.buzzes[0] if self.buzzes else None, timeout,
                                 f"reader {self.index}: no buzzer event within {timeout} s")

    def wait_command(self, tlv_type: int | bytes, timeout: float = 5) -> bytes:
        """The value of the first TLV of `tlv_type` the host sent in a data block since the start or
        clear_records. A two-byte tag is given as bytes (b"\\xd0\\x00") or as a number (0xD000)."""
        wanted = tag_value(tlv_type)

        def find():
            for block in self.blocks:
                if block.direction == "to_reader" and block.type & 0x70 in DATA_KINDS:
                    for tag, value in parse_tlvs(block.payload):
                        if tag == wanted:
                            return value
            return None

        return self._owner._wait(find, timeout,
                                 f"reader {self.index}: the host sent no TLV {wanted:02X} within {timeout} s")

    # Test control.
    def fault(self, action: str, direction: str = "to-host", count: int = 0, permille: int = 1000,
              kind: int | str | None = None, delay_ms: int = 0, *, block_type: int | None = None) -> Fault:
        """Adds a fault, in the words of the simulator's fault command: action drop, delay, corrupt,
        duplicate, slice, close or reset; direction to-host or to-reader (to_host and to_reader still do);
        kind limits it to frames of that kind, a name (I, IS, HELO, HELO-OK, AUTH) or a number (type byte
        AND 0x70); delay_ms is the delay, or the gap between slices. Names in any letter case. block_type=
        is the old name of kind=."""
        if block_type is not None:
            if kind is not None:
                raise ValueError("fault takes kind= or block_type=, not both")
            warnings.warn("fault(block_type=...) is deprecated; use kind=", DeprecationWarning, stacklevel=2)
            kind = block_type
        action_value = value_of_word("fault action", action, FAULT_ACTIONS)
        if isinstance(direction, str):
            direction = OLD_FAULT_DIRECTIONS.get(direction.lower(), direction)
        direction_value = value_of_word("fault direction", direction, FAULT_DIRECTIONS)
        kind_value = _fault_kind(kind)
        action_name = _name_of(FAULT_ACTIONS, action_value)
        direction_name = _name_of(FAULT_DIRECTIONS, direction_value)
        kind_name = (_name_of(FAULT_KINDS, kind_value) or f"{kind_value:#04x}") if kind is not None else ""
        description = (f"{action_name} {direction_name} count={count} permille={permille}"
                       + (f" kind={kind_name}" if kind_name else "")
                       + (f" delay_ms={delay_ms}" if delay_ms else ""))
        why = _fault_mistake(action_name, direction_name, kind_value, delay_ms)
        if why:
            raise ValueError(f"fault {description} refused: {why}")
        values = L.Fault(direction=direction_value, action=action_value, permille=permille, count=count,
                         param_ms=delay_ms, block_kind=kind_value)
        if not self._owner._lib.ZelkTcp_AddReaderFault(self.index, ctypes.byref(values)):
            raise ZelkTcpError(f"AddReaderFault refused for reader {self.index} ({description}): "
                               + self._why_fault_refused(values))
        fault = Fault(self, values, description)
        self._faults.append(fault)
        return fault

    def _why_fault_refused(self, values: L.Fault) -> str:
        if len(self._faults) >= FAULTS_MOST:
            return f"the reader has {FAULTS_MOST} faults already"
        if not 1 <= values.permille <= FAULT_PERMILLE_MOST:
            return f"permille {values.permille} is not 1..{FAULT_PERMILLE_MOST}"
        if values.count < 0:
            return f"count {values.count} is negative"
        delay = values.param_ms
        if values.action == FAULT_ACTIONS["delay"] and not FAULT_DELAY_MS_LEAST <= delay <= FAULT_DELAY_MS_MOST:
            return f"a delay needs delay_ms {FAULT_DELAY_MS_LEAST}..{FAULT_DELAY_MS_MOST}, not {delay}"
        if values.action == FAULT_ACTIONS["slice"] and values.direction != L.TO_HOST:
            return "slice acts only to-host"
        if values.action == FAULT_ACTIONS["slice"] and not 0 <= values.param_ms <= FAULT_SLICE_GAP_MS_MOST:
            return f"a slice needs delay_ms 0..{FAULT_SLICE_GAP_MS_MOST} (the gap), not {values.param_ms}"
        return "a value is out of range"

    def _remove_fault(self, fault: Fault) -> None:
        if fault in self._faults:
            self._faults.remove(fault)
        if not self._owner.closed:
            self._owner._call("ClearReaderFaults", self.index)
            for other in self._faults:
                self._owner._call("AddReaderFault", self.index, ctypes.byref(other._values))

    def clear_faults(self) -> None:
        for fault in list(self._faults):
            fault.active = False
        self._faults.clear()
        self._owner._call("ClearReaderFaults", self.index)

    @property
    def faults(self) -> list[Fault]:
        return list(self._faults)

    @property
    def busy(self) -> bool:
        return self._busy

    @busy.setter
    def busy(self, value: bool) -> None:
        self._owner._call("SetReaderBusy", self.index, 1 if value else 0)
        self._busy = bool(value)


_active: "Readers | None" = None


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
        global _active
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
        if _active is not None:
            raise ZelkTcpError("the library serves one Readers per process and one is open already "
                               f"({_active!r}); close it (or leave its with block) first")
        self._lib = L.library()
        self._cond = threading.Condition()
        self._events = 0  # every recorded callback counts one: waits notice any change
        self.console_lines: list[str] = []
        self.closed = False
        self.started = False
        self._readers = [Reader(self, index) for index in range(count)]
        self.count = count
        self._ports = list(ports) if ports is not None else None
        _active = self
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
        self._call("SetReaderCallbacks", *_callbacks[:4])
        self._call("SetTapCallbacks", *_callbacks[4:6])
        self._call("SetConsoleCallback", _callbacks[6])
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
        global _active
        if self.closed:
            return
        self.closed = True
        self.started = False
        try:
            self._lib.ZelkTcp_ShutdownReaderLibrary()
        finally:
            if _active is self:
                _active = None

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



def _on_connect(reader: int) -> None:
    owner = _active
    if owner is not None:
        owner._on_connection(reader, True)


def _on_disconnect(reader: int) -> None:
    owner = _active
    if owner is not None:
        owner._on_connection(reader, False)


def _on_led(reader: int, code: int, time_ms: int, second_code: int) -> None:
    owner = _active
    if owner is not None:
        owner._record(reader, "leds", LedEvent(code, time_ms, second_code, time.monotonic()))


def _on_buzzer(reader: int, duration_ms: int) -> None:
    owner = _active
    if owner is not None:
        owner._record(reader, "buzzes", BuzzerEvent(duration_ms, time.monotonic()))


def _on_frame(reader: int, direction: int, frame, length: int) -> None:
    owner = _active
    if owner is not None:
        data = ctypes.string_at(frame, length) if length > 0 else b""
        owner._record(reader, "frames", FrameRecord(RECORD_DIRECTIONS.get(direction, str(direction)),
                                                    data[1] if len(data) > 1 else -1, data, time.monotonic()))


def _on_block(reader: int, direction: int, block_type: int, payload, length: int) -> None:
    owner = _active
    if owner is not None:
        data = ctypes.string_at(payload, length) if length > 0 else b""
        owner._record(reader, "blocks", BlockRecord(RECORD_DIRECTIONS.get(direction, str(direction)), block_type,
                                                    data, time.monotonic()))


def _on_console(line, length: int) -> None:
    owner = _active
    if owner is not None:
        owner._on_console(ctypes.string_at(line, length).decode("latin-1"))


# Made once and kept for the life of the process: a library thread may still call one while a Readers
# closes, and a collected ctypes callback would be a jump into freed memory.
_callbacks = (L.ConnectCallback(_on_connect), L.DisconnectCallback(_on_disconnect), L.LedCallback(_on_led),
              L.BuzzerCallback(_on_buzzer), L.FrameCallback(_on_frame), L.BlockCallback(_on_block),
              L.ConsoleCallback(_on_console))


@atexit.register
def _close_at_exit() -> None:
    # Before the interpreter goes away, so no library thread calls into a dying interpreter.
    if _active is not None:
        _active.close()
