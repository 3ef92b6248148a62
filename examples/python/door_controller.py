"""A toy door controller: the host end of one reader's link, in a plain session.

It connects to the reader, opens the session, and answers every card the reader reports: an allowed card
switches the reader's LEDs to green, any other card to red. A keep-alive goes out whenever the link has been
quiet for a while, so the reader keeps counting the controller as present.

    controller = DoorController("127.0.0.1", 4001, allowed={"02C86073"})
    controller.start()            # serves on a thread of its own
    ...
    controller.stop()
"""
from __future__ import annotations

import socket
import threading

GREEN = (0x02, 0x00)  # LED states (first, second) this controller calls green: LED code 0x002
RED = (0x06, 0x00)  # and red: LED code 0x006
KEEP_ALIVE_SECONDS = 20  # well inside the reader's 60 s host deadline
TAG_EVENTS = (0xB000, 0xB100)  # presented (removal: B1 00 with an empty value)


class DoorController:
    def __init__(self, address: str, port: int, allowed: set[str]):
        self.address = (address, port)
        self.allowed = {card.upper() for card in allowed}
        self.decisions: list[tuple[str, bool]] = []  # (card, allowed), in the order decided
        self._sock: socket.socket | None = None
        self._buffer = b""
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()
        self.error: BaseException | None = None

    def start(self) -> None:
        """Connects and opens the plain session, then serves on a thread."""
        self._sock = socket.create_connection(self.address, timeout=5)
        block_type, reader_id = self._frame()
        if block_type != 0xC0 or len(reader_id) != 6:
            raise ConnectionError(f"expected the reader's HELO, got type {block_type:02X}")
        self.reader_id = reader_id
        self._send(0x50)  # HELO-OK: the plain session
        self._sock.settimeout(KEEP_ALIVE_SECONDS)
        self._thread = threading.Thread(target=self._serve, name="door-controller", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stopping.set()
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._sock is not None:
            self._sock.close()

    def join(self, timeout: float | None = None) -> bool:
        """Waits for the serving thread to end (the reader closed the link, or stop()); True if it has."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _serve(self) -> None:
        try:
            while not self._stopping.is_set():
                try:
                    block_type, payload = self._frame()
                except socket.timeout:
                    self._send(0x00)  # keep-alive
                    continue
                if block_type == 0x80:
                    self._handle(payload)
        except (ConnectionError, OSError) as error:
            if not self._stopping.is_set():
                self.error = error

    def _handle(self, payload: bytes) -> None:
        offset = 0
        while offset + 3 <= len(payload):
            tag = int.from_bytes(payload[offset:offset + 2], "big") if payload[offset] & 0x80 else payload[offset]
            offset += 2 if payload[offset] & 0x80 else 1
            length = payload[offset]
            value = payload[offset + 1:offset + 1 + length]
            offset += 1 + length
            if tag in TAG_EVENTS and value:
                card = value.hex().upper()
                allowed = card in self.allowed
                self.decisions.append((card, allowed))
                first, second = GREEN if allowed else RED
                self._send(0x00, bytes([0xD0, 0x00, 0x02, first, second]))  # LED command D0 00

    def _frame(self) -> tuple[int, bytes]:
        while len(self._buffer) < 1 or len(self._buffer) < self._buffer[0]:
            chunk = self._sock.recv(256)
            if not chunk:
                raise ConnectionError("the reader closed the connection")
            self._buffer += chunk
        length = self._buffer[0]
        if length < 2:
            raise ConnectionError(f"broken frame length {length}")
        frame, self._buffer = self._buffer[:length], self._buffer[length:]
        return frame[1], frame[2:]

    def _send(self, block_type: int, payload: bytes = b"") -> None:
        self._sock.sendall(bytes([len(payload) + 2, block_type]) + payload)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="A toy door controller for one reader")
    parser.add_argument("port", type=int)
    parser.add_argument("allowed", nargs="*", help="allowed cards as tag hex, e.g. 02C86073")
    arguments = parser.parse_args()
    controller = DoorController("127.0.0.1", arguments.port, set(arguments.allowed))
    controller.start()
    try:
        controller.join()
    except KeyboardInterrupt:
        controller.stop()
