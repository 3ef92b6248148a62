"""Tags and cards: the check of a tag text by the library's one rule, and the tag text of a Wiegand card."""
from __future__ import annotations

import ctypes

from . import _library as L
from ._library import ZelkTcpError
from ._words import unknown_word
from .wire import CARD_FORMATS, TAG_BYTES_MOST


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
        return bytes(tag).hex().upper()
    if not isinstance(tag, str):
        raise TypeError(f"a tag is a text or bytes, not {type(tag).__name__}")
    if "\0" in tag:  # the library would read the text only up to it
        raise ValueError(f"tag text {tag!r} refused: it holds a NUL character")
    why = ctypes.create_string_buffer(256)
    if not L.library().ZelkTcp_CheckTagText(tag.encode(), why, len(why)):
        raise ValueError(f"tag text {tag!r} refused: {why.value.decode(errors='replace')}")
    return tag
