"""What the readers record and report: LED and buzzer events, the taps' frames and blocks, a reader's status
and its counters."""
from __future__ import annotations

from dataclasses import dataclass

from .wire import LINK_STATES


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
