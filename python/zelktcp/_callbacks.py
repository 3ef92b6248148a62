"""The library's callbacks, made once per process, and the one Readers they deliver to.

Each callback runs on a library thread, often with the library lock held: it only hands the data to the
active Readers, which records it and wakes its waiters.
"""
from __future__ import annotations

import atexit
import ctypes
import time
from typing import TYPE_CHECKING

from . import _library as L
from .events import BlockRecord, BuzzerEvent, FrameRecord, LedEvent
from .wire import RECORD_DIRECTIONS

if TYPE_CHECKING:
    from .readers import Readers

_active: "Readers | None" = None


def active() -> "Readers | None":
    """The open Readers, or None."""
    return _active


def attach(readers: "Readers") -> None:
    """From now on the callbacks deliver to `readers`."""
    global _active
    _active = readers


def detach(readers: "Readers") -> None:
    """The callbacks deliver to nothing, unless another Readers is attached."""
    global _active
    if _active is readers:
        _active = None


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
callbacks = (L.ConnectCallback(_on_connect), L.DisconnectCallback(_on_disconnect), L.LedCallback(_on_led),
             L.BuzzerCallback(_on_buzzer), L.FrameCallback(_on_frame), L.BlockCallback(_on_block),
             L.ConsoleCallback(_on_console))


@atexit.register
def _close_at_exit() -> None:
    # Before the interpreter goes away, so no library thread calls into a dying interpreter.
    if _active is not None:
        _active.close()
