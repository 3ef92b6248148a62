"""Reader: one simulated reader of a running Readers, its records, its waits and its test control.

The waits look at the records the callbacks append under `Readers._cond`; the status is read outside it
(see readers.py).
"""
from __future__ import annotations

import ctypes
import time
import warnings
from typing import TYPE_CHECKING

from . import _library as L
from ._library import ZelkTcpError
from ._words import value_of_word
from .cards import check_tag_text, format_card
from .events import BlockRecord, BuzzerEvent, Counters, FrameRecord, LedEvent, Status
from .faults import Fault, fault_values, why_fault_refused
from .tlv import parse_tlvs, tag_value
from .wire import DATA_KINDS, LINK_STATES

if TYPE_CHECKING:
    from .readers import Readers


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
        values, description = fault_values(action, direction, count, permille, kind, delay_ms)
        if not self._owner._lib.ZelkTcp_AddReaderFault(self.index, ctypes.byref(values)):
            raise ZelkTcpError(f"AddReaderFault refused for reader {self.index} ({description}): "
                               + why_fault_refused(values, len(self._faults)))
        fault = Fault(self, values, description)
        self._faults.append(fault)
        return fault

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
