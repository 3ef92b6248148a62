"""Faults on a reader's frames: the fault command's words made into the library's fault, the reasons of a
refusal, and the Fault a test holds until it clears it."""
from __future__ import annotations

from typing import TYPE_CHECKING, Mapping

from . import _library as L
from ._words import value_of_word
from .wire import (FAULT_ACTIONS, FAULT_DELAY_MS_LEAST, FAULT_DELAY_MS_MOST, FAULT_DIRECTIONS, FAULT_KINDS,
                   FAULT_PERMILLE_MOST, FAULT_SLICE_GAP_MS_MOST, FAULTS_MOST, KIND_ANY, OLD_FAULT_DIRECTIONS, TO_HOST)

if TYPE_CHECKING:
    from .reader import Reader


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


def fault_values(action: str, direction: str, count: int, permille: int, kind: int | str | None,
                 delay_ms: int) -> tuple[L.Fault, str]:
    """The library's fault for the words of the simulator's fault command, and its description. A word
    that is none of the known ones, or a fault that would act on nothing, raises ValueError."""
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
    return L.Fault(direction=direction_value, action=action_value, permille=permille, count=count,
                   param_ms=delay_ms, block_kind=kind_value), description


def why_fault_refused(values: L.Fault, faults_held: int) -> str:
    """Why the library refused `values` on a reader that holds `faults_held` faults."""
    if faults_held >= FAULTS_MOST:
        return f"the reader has {FAULTS_MOST} faults already"
    if not 1 <= values.permille <= FAULT_PERMILLE_MOST:
        return f"permille {values.permille} is not 1..{FAULT_PERMILLE_MOST}"
    if values.count < 0:
        return f"count {values.count} is negative"
    delay = values.param_ms
    if values.action == FAULT_ACTIONS["delay"] and not FAULT_DELAY_MS_LEAST <= delay <= FAULT_DELAY_MS_MOST:
        return f"a delay needs delay_ms {FAULT_DELAY_MS_LEAST}..{FAULT_DELAY_MS_MOST}, not {delay}"
    if values.action == FAULT_ACTIONS["slice"] and values.direction != TO_HOST:
        return "slice acts only to-host"
    if values.action == FAULT_ACTIONS["slice"] and not 0 <= delay <= FAULT_SLICE_GAP_MS_MOST:
        return f"a slice needs delay_ms 0..{FAULT_SLICE_GAP_MS_MOST} (the gap), not {delay}"
    return "a value is out of range"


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
