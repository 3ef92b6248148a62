"""Faults through Reader.fault(): what the host meets, and that clearing one fault keeps the others."""
import time
import warnings

import pytest

from conftest import VERSION_REPLY, VERSION_REQUEST


@pytest.fixture
def session(zelktcp_reader, plain_host):
    host = plain_host(zelktcp_reader.port)
    zelktcp_reader.wait_host_present()
    return zelktcp_reader, host


@pytest.mark.parametrize("action, settings", [
    ("drop", {"direction": "to-host", "kind": "I"}),
    ("DROP", {"direction": "TO-HOST", "kind": "i"}),
    ("drop", {"kind": 0x8F}),  # a type byte: AND 0x70 leaves 0x00, the kind of an I-Block
    ("drop", {"direction": "to_host", "block_type": 0x00}),  # the first spellings, still taken
])
def test_dropped_reply_then_cleared(session, action, settings):
    reader, host = session
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        fault = reader.fault(action, **settings)
    assert [str(w.message) for w in warned] == (
        ["fault(block_type=...) is deprecated; use kind="] if "block_type" in settings else [])
    assert fault.description == "drop to-host count=0 permille=1000 kind=I"
    with fault:
        host.send(0x00, VERSION_REQUEST)
        reader.wait_console("RDR00:Fault drop H>R")
        assert reader.counters().faults_applied == 1
    assert not fault.active and reader.faults == []
    assert host.request(VERSION_REQUEST) == VERSION_REPLY


def test_count_ends_a_fault_by_itself(session):
    reader, host = session
    reader.fault("drop", direction="to-reader", kind="I", count=1)
    host.send(0x00, bytes.fromhex("0100"))  # dropped: never handled
    reader.wait_console("RDR00:Fault drop R<H")
    assert host.request(VERSION_REQUEST) == VERSION_REPLY


def test_clearing_one_fault_keeps_the_others(session):
    reader, host = session
    duplicate = reader.fault("duplicate", direction="to-reader", kind="I")
    drop = reader.fault("drop", direction="to-host", kind="I")
    host.send(0x00, VERSION_REQUEST)
    reader.wait_console("RDR00:Fault drop H>R")
    drop.clear()
    assert reader.faults == [duplicate]
    host.send(0x00, VERSION_REQUEST)
    assert [host.frame(), host.frame()] == [(0x80, VERSION_REPLY)] * 2  # handled twice: still duplicated
    duplicate.clear()
    assert host.request(VERSION_REQUEST) == VERSION_REPLY


@pytest.mark.parametrize("action", ["close", "reset"])
def test_connection_ending_faults(session, action):
    reader, host = session
    reader.fault(action, direction="to-host", count=1)
    host.send(0x00, VERSION_REQUEST)
    assert host.closed_by_reader()
    reader.wait_disconnected()


def test_corrupt_inverts_the_last_byte(session):
    reader, host = session
    reader.fault("corrupt", direction="to-host", count=1)
    reply = host.request(VERSION_REQUEST)
    assert reply == VERSION_REPLY[:-1] + bytes([VERSION_REPLY[-1] ^ 0xFF])


@pytest.mark.parametrize("action, delay_ms", [("delay", 300), ("slice", 40)])
def test_late_replies_arrive_whole(session, action, delay_ms):
    reader, host = session
    reader.fault(action, direction="to-host", count=1, delay_ms=delay_ms)
    started = time.monotonic()
    assert host.request(VERSION_REQUEST) == VERSION_REPLY
    # A delay holds the frame that long; a slice writes its 7 bytes delay_ms apart.
    assert time.monotonic() - started >= delay_ms / 1000


def test_faults_are_cleared_at_close(zelktcp_readers):
    readers = zelktcp_readers(count=1)
    fault = readers[0].fault("drop")
    readers.close()
    fault.clear()  # nothing left to clear: no error
    assert not fault.active
