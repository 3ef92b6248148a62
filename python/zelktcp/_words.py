"""Names given as words (fault actions, directions, block kinds, card formats, link states): matched without
regard to letter case, and a mistyped one answered with the nearest known word, as the tools answer it."""
from __future__ import annotations

from typing import Mapping, Sequence

# Longer words are never close; a typed word begun with this many letters counts as one edit away.
LONGEST_WORD = 64
SHORTEST_PREFIX = 3


def _edit_distance(a: str, b: str) -> int:
    """Insertions, deletions, substitutions and swaps of neighbours that turn `a` into `b`."""
    before_last: list[int] = []
    last = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        row = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            row[j] = min(last[j] + 1, row[j - 1] + 1, last[j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                row[j] = min(row[j], before_last[j - 2] + 1)
        before_last, last = last, row
    return last[len(b)]


def nearest_word(typed: str, known: Sequence[str]) -> str | None:
    """The known word closest to `typed` (without regard to case), or None when none is close enough to be
    what was meant: at most one edit for words of up to four letters, two for longer ones, and fewer edits
    than the word has letters. Ties go to the word listed first."""
    if not typed or len(typed) > LONGEST_WORD:
        return None
    typed = typed.lower()
    best, best_distance = None, 0
    for word in known:
        if not word or len(word) > LONGEST_WORD:
            continue
        folded = word.lower()
        distance = _edit_distance(typed, folded)
        if SHORTEST_PREFIX <= len(typed) < len(folded) and folded.startswith(typed):
            distance = min(distance, 1)
        if distance > min(1 if len(word) <= 4 else 2, len(word) - 1):
            continue
        if best is None or distance < best_distance:
            best, best_distance = word, distance
    return best


def word_list(words: Sequence[str]) -> str:
    """"a, b or c"."""
    return ", ".join(words[:-1]) + " or " + words[-1] if len(words) > 1 else "".join(words)


def unknown_word(what: str, typed, known: Sequence[str]) -> str:
    """"fault action 'dorp' is not drop, ... or reset (did you mean drop?)"."""
    nearest = nearest_word(typed, known) if isinstance(typed, str) else None
    return f"{what} {typed!r} is not {word_list(known)}" + (f" (did you mean {nearest}?)" if nearest else "")


def value_of_word(what: str, typed, table: Mapping[str, int]) -> int:
    """The value of `typed` in `table`, letter case aside; ValueError naming the nearest word otherwise."""
    folded = {name.lower(): value for name, value in table.items()}
    if isinstance(typed, str) and typed.lower() in folded:
        return folded[typed.lower()]
    raise ValueError(unknown_word(what, typed, list(table)))
