"""TLVs of the application protocol: a tag of 1 byte (00-7F) or 2 bytes (first byte 80-FF), a length byte,
the value."""
from __future__ import annotations

from typing import Iterator


def tag_value(tag: int | bytes) -> int:
    """A tag as one number: 0x01 for tag 01, 0xD000 for the two-byte tag D0 00."""
    if isinstance(tag, (bytes, bytearray)):
        if len(tag) == 1 and tag[0] < 0x80 or len(tag) == 2 and tag[0] >= 0x80:
            return int.from_bytes(tag, "big")
        raise ValueError(f"tag {bytes(tag).hex()} is neither one byte 00-7F nor two bytes from 80")
    if 0 <= tag < 0x80 or 0x8000 <= tag <= 0xFFFF:
        return tag
    raise ValueError(f"tag {tag:#x} is neither 00-7F nor a two-byte 8000-FFFF")


def parse_tlvs(payload: bytes) -> Iterator[tuple[int, bytes]]:
    """(tag, value) of each TLV; stops silently at a TLV cut short, as the reader does."""
    offset = 0
    while offset < len(payload):
        if payload[offset] & 0x80:
            if offset + 2 > len(payload):
                return
            tag, offset = int.from_bytes(payload[offset:offset + 2], "big"), offset + 2
        else:
            tag, offset = payload[offset], offset + 1
        if offset >= len(payload):
            return
        length, offset = payload[offset], offset + 1
        if offset + length > len(payload):
            return
        yield tag, bytes(payload[offset:offset + length])
        offset += length


def encode_tlv(tag: int | bytes, value: bytes = b"") -> bytes:
    """One TLV's bytes."""
    tag = tag_value(tag)
    if len(value) > 255:
        raise ValueError(f"a TLV value holds at most 255 bytes, not {len(value)}")
    return (tag.to_bytes(2 if tag >= 0x80 else 1, "big")) + bytes([len(value)]) + bytes(value)
