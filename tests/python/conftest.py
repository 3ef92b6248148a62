import os
from pathlib import Path

import pytest

from plain_host import PlainHost

SOURCE_ROOT = Path(__file__).resolve().parents[2]
VERSION_REQUEST = bytes([0x02, 0x00])
VERSION_REPLY = bytes([0x02, 0x03, 0x01, 0x00, 0x00])


@pytest.fixture
def plain_host(request):
    """connect(port) opens a plain session to a reader; every host is closed at the end of the test."""
    hosts = []

    def connect(port: int, open_session: bool = True) -> PlainHost:
        host = PlainHost(port)
        hosts.append(host)
        if open_session:
            host.open()
        return host

    yield connect
    for host in hosts:
        host.close()


@pytest.fixture(scope="session")
def host_tool() -> str:
    path = os.environ.get("ZELKTCP_HOST_TOOL") or str(SOURCE_ROOT / "build" / "tools" / "host" / "zelktcp-host")
    if not os.access(path, os.X_OK):
        pytest.skip(f"zelktcp-host not found at {path} (set ZELKTCP_HOST_TOOL)")
    return path
