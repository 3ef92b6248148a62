"""A small host for the tests: raw frames on a TCP socket (length byte, type byte, payload) and the plain
session. Every wait has a deadline (the socket's time-out)."""
from __future__ import annotations

import socket


class PlainHost:
    def __init__(self, port: int, timeout: float = 5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read(self, size: int) -> bytes:
        while len(self.buffer) < size:
            chunk = self.sock.recv(256)
            if not chunk:
                raise ConnectionError("the reader closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def frame(self) -> tuple[int, bytes]:
        """The next frame from the reader: (type byte, payload)."""
        length = self._read(1)[0]
        rest = self._read(length - 1)
        return rest[0], rest[1:]

    def send(self, block_type: int, payload: bytes = b"") -> None:
        self.sock.sendall(bytes([len(payload) + 2, block_type]) + payload)

    def open(self) -> bytes:
        """Reads the HELO, opens the plain session; returns the reader ID."""
        block_type, reader_id = self.frame()
        assert block_type == 0xC0, f"expected a HELO, got type {block_type:02X}"
        self.send(0x50)
        return reader_id

    def request(self, tlvs: bytes) -> bytes:
        """Sends one I-Block and returns the payload of the reader's next data block."""
        self.send(0x00, tlvs)
        block_type, payload = self.frame()
        assert block_type == 0x80, f"expected an I-Block, got type {block_type:02X}"
        return payload

    def closed_by_reader(self) -> bool:
        """True once the reader has ended the connection (FIN or RST) within the time-out."""
        try:
            while True:
                if not self.sock.recv(256):
                    return True
        except ConnectionResetError:
            return True
