"""The Readers API against real sockets on 127.0.0.1, with the raw-socket plain host as the peer."""
import socket

import pytest

from conftest import VERSION_REPLY, VERSION_REQUEST
from zelktcp import Readers, ZelkTcpError, encode_tlv, format_card, parse_tlvs, tag_value


def test_plain_session_status_and_records(zelktcp_readers, plain_host):
    readers = zelktcp_readers(count=3)
    assert len({r.port for r in readers}) == 3 and all(r.port for r in readers)
    reader = readers[1]
    assert reader.status().connected is False
    host = plain_host(reader.port, open_session=False)
    assert host.open() == bytes([0, 0, 0, 0, 0, 2])
    status = reader.wait_host_present()
    assert (status.connected, status.host_address, status.link_state_name) == (True, "127.0.0.1", "plain")
    assert host.sock.getsockname()[1] == status.host_port
    assert reader.wait_session(secure=False) == reader.wait_session()
    with pytest.raises(TimeoutError, match="reader 1: the host opened no secure session within 0.05 s"):
        reader.wait_session(secure=True, timeout=0.05)
    assert host.request(VERSION_REQUEST) == VERSION_REPLY
    assert reader.wait_command(0x02, timeout=1) == b""  # an empty value is found, not waited past
    assert [(f.direction, f.type) for f in reader.frames[:3]] == [
        ("to_host", 0xC0), ("to_reader", 0x50), ("to_reader", 0x00)]
    assert [b.payload for b in reader.blocks if b.direction == "to_host" and b.type & 0x70 == 0] == [VERSION_REPLY]
    counters = reader.counters()
    assert (counters.connections, counters.commands) == (1, 1)
    reader.reset_counters()
    assert reader.counters().commands == 0
    reader.clear_records()
    assert reader.frames == [] and reader.leds == []
    host.close()
    reader.wait_disconnected()
    assert readers[0].connects == 0


@pytest.mark.zelktcp(reader_ids=[bytes.fromhex("123456789ABC")])
def test_marker_sets_reader_ids(zelktcp_reader, plain_host):
    assert plain_host(zelktcp_reader.port, open_session=False).open() == bytes.fromhex("123456789ABC")


@pytest.mark.parametrize("tag, register_60, sent", [
    ("04A1B2C3", b"\x00\x00", "B000 04 04A1B2C3"),
    (b"\x04\xa1", b"\x00\x80", "B100 02 04A1"),
    ("@AB1", b"\x00\x00", "B000 03 414231"),
    (("w26", 100, 12345), b"\x00\x00", "B000 04 02C86073"),
])
def test_present_reaches_the_host(zelktcp_readers, plain_host, tag, register_60, sent):
    reader = zelktcp_readers(count=1, registers={0x60: register_60})[0]
    host = plain_host(reader.port)
    reader.wait_host_present()
    if isinstance(tag, tuple):
        assert reader.present_card(*tag) == "02C86073"
    else:
        reader.present(tag)
    assert host.frame() == (0x80, bytes.fromhex(sent))


FORM = r"\(a tag is hex pairs such as 04A1B2C3, 04 A1 B2 or 04:a1:b2, or @ and characters\)"


@pytest.mark.parametrize("tag, message", [
    ("04A1B2C", "tag text '04A1B2C' refused: '04A1B2C' has an odd number of hex digits " + FORM),
    ("0x04A1", "tag text '0x04A1' refused: 'x' is not a hex digit " + FORM),
    ("04G1", "tag text '04G1' refused: 'G' is not a hex digit " + FORM),
    ("04-A1", "tag text '04-A1' refused: '-' is not a hex digit " + FORM),
    ("04 A1 B", "tag text '04 A1 B' refused: 'B' is a single hex digit " + FORM),
    ("", "tag text '' refused: the text is empty " + FORM),
    ("@", "tag text '@' refused: @ must be followed by the tag's characters"),
    ("04\0A1", r"tag text '04\\x00A1' refused: it holds a NUL character"),
    ("A1" * 33, "the text gives 33 bytes, more than the 32 a tag holds"),
    pytest.param(b"", r"tag b'' refused: a tag is 1 to 32 bytes, not 0", id="no bytes"),
    pytest.param(bytes(33), "a tag is 1 to 32 bytes, not 33", id="33 bytes"),
])
def test_a_text_that_is_no_tag_is_refused_and_nothing_is_sent(zelktcp_reader, plain_host, tag, message):
    host = plain_host(zelktcp_reader.port)
    zelktcp_reader.wait_session()
    with pytest.raises(ValueError, match=message):
        zelktcp_reader.present(tag)
    assert zelktcp_reader.counters().tags_sent == 0
    zelktcp_reader.present("04A1")
    assert host.frame() == (0x80, bytes.fromhex("B000 02 04A1"))


def test_removal_is_reported_with_register_60(zelktcp_readers, plain_host):
    reader = zelktcp_readers(count=1, registers=[{0x60: b"\x00\x80"}])[0]
    host = plain_host(reader.port)
    reader.wait_host_present()
    reader.remove()
    assert host.frame() == (0x80, bytes.fromhex("B10000"))


@pytest.mark.parametrize("command, expected", [
    ("D000 02 0102", ("led", 0x021, 0, 0x300)),
    ("D000 04 0203 0005", ("led", 0x042, 5000, 0x300)),
    ("D100 01 01", ("buzzer", 5000)),
    ("D100 01 02", ("buzzer", 200)),
])
def test_indications(zelktcp_reader, plain_host, command, expected):
    host = plain_host(zelktcp_reader.port)
    zelktcp_reader.wait_host_present()
    host.send(0x00, bytes.fromhex(command) + VERSION_REQUEST)
    assert host.frame() == (0x80, VERSION_REPLY)
    if expected[0] == "led":
        event = zelktcp_reader.wait_led(code=expected[1])
        assert (event.code, event.time_ms, event.second_code) == expected[1:]
    else:
        assert zelktcp_reader.wait_buzzer().duration_ms == expected[1]
    assert zelktcp_reader.wait_command(bytes.fromhex(command[:4])) == bytes.fromhex(command[7:])


def test_host_lost_indication_without_a_host(zelktcp_reader):
    assert zelktcp_reader.wait_led(code=0x074).time_ms == 0


def test_led_time_out_lists_what_arrived_during_the_wait(zelktcp_reader, plain_host):
    zelktcp_reader.wait_led(code=0x074)  # the reader's own host-lost indication, before the wait
    # The host's HELO-OK is handled 300 ms late, well inside the wait: its host-present indication arrives then.
    zelktcp_reader.fault("delay", direction="to-reader", kind="HELO-OK", delay_ms=300)
    plain_host(zelktcp_reader.port)
    with pytest.raises(TimeoutError, match=r"^reader 0: no LED event with code 0x999 within 1 s "
                                           r"\(during the wait: [^;]*0x011; before it: [^;]*0x074\)$") as raised:
        zelktcp_reader.wait_led(code=0x999, timeout=1)
    assert "0x011" not in str(raised.value).split("before it")[1]


def test_stop_start_keeps_the_free_port(zelktcp_readers, plain_host):
    readers = zelktcp_readers(count=2)
    ports = [r.port for r in readers]
    host = plain_host(ports[0])
    readers[0].wait_host_present()
    readers.stop()
    with pytest.raises(ZelkTcpError, match=r"ReadersStop\(\) refused: the readers are stopped already"):
        readers.stop()
    readers[0].wait_disconnected()
    assert host.closed_by_reader()
    readers.start()
    assert [r.port for r in readers] == ports
    plain_host(ports[0])
    assert readers[0].wait_host_present().link_state == 4


def test_busy_reader_closes_connections(zelktcp_reader, plain_host):
    zelktcp_reader.busy = True
    assert zelktcp_reader.busy
    host = plain_host(zelktcp_reader.port, open_session=False)
    assert host.closed_by_reader()
    assert zelktcp_reader.counters().connections_refused == 1
    zelktcp_reader.busy = False
    plain_host(zelktcp_reader.port)
    zelktcp_reader.wait_host_present()


@pytest.mark.parametrize("detail, has_connected, has_bytes", [(2, True, True), (1, True, False), (0, False, False)])
def test_console_lines_follow_trace_detail(zelktcp_readers, plain_host, detail, has_connected, has_bytes):
    readers = zelktcp_readers(count=1, trace_detail=detail)
    plain_host(readers[0].port)
    readers[0].wait_host_present()
    if detail:
        readers.wait_console("HELO-OK -> connected")
    text = readers.console_text()
    assert ("RDR00:Connected" in text) == has_connected
    assert ("RDR00:R<H 0250" in text) == has_bytes


def test_a_second_readers_is_refused(zelktcp_readers):
    zelktcp_readers(count=1)
    with pytest.raises(ZelkTcpError, match="one Readers per process"):
        Readers(count=1)


def test_port_in_use_is_named():
    with socket.socket() as blocker:
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        with pytest.raises(ZelkTcpError, match=f"ReadersStart refused: port {port} is in use"):
            Readers(count=1, ports=[port])
    with Readers(count=1, ports=[port]) as readers:  # refused start left nothing behind
        assert readers[0].port == port


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.present("04"), ZelkTcpError, "ReaderSendTag refused for reader 0: no host is connected"),
    (lambda r: r.remove(), ZelkTcpError, "ReaderSendTagRemoved refused for reader 0: no host"),
    (lambda r: r.fault("explode"), ValueError,
     r"^fault action 'explode' is not drop, delay, corrupt, duplicate, slice, close or reset$"),
    (lambda r: r.fault("dorp"), ValueError, r"fault action 'dorp' is not drop, .* or reset \(did you mean drop\?\)$"),
    (lambda r: r.fault("drop", direction="sideways"), ValueError,
     r"^fault direction 'sideways' is not to-host or to-reader$"),
    (lambda r: r.fault("drop", direction="to-hots"), ValueError, r"\(did you mean to-host\?\)"),
    (lambda r: r.fault("drop", kind="HELOOK"), ValueError,
     r"^fault kind 'HELOOK' is not I, IS, HELO, HELO-OK or AUTH \(did you mean HELO-OK\?\)$"),
    (lambda r: r.fault("drop", kind=0x100), ValueError, "fault kind 0x100 is not a type byte"),
    (lambda r: r.fault("drop", kind="I", block_type=0), ValueError, "kind= or block_type=, not both"),
    (lambda r: r.fault("drop", kind="helo", direction="to-reader"), ValueError,
     r"^fault drop to-reader count=0 permille=1000 kind=HELO refused: kind HELO is sent only to-host$"),
    (lambda r: r.fault("drop", kind="HELO-OK"), ValueError, "kind HELO-OK is sent only to-reader"),
    (lambda r: r.fault("drop", delay_ms=5), ValueError, "delay_ms goes only with delay and slice"),
    (lambda r: r.fault("drop", permille=0), ZelkTcpError, "permille 0 is not 1..1000"),
    (lambda r: r.fault("delay"), ZelkTcpError, r"^AddReaderFault refused for reader 0 \(delay to-host count=0 "
                                               r"permille=1000\): a delay needs delay_ms 1..60000, not 0$"),
    (lambda r: r.fault("slice", direction="to_reader"), ZelkTcpError, "slice acts only to-host"),
    (lambda r: r.wait_link_state("secrue", timeout=0), ValueError, r"link state 'secrue' .*did you mean secure\?"),
    (lambda r: r.present_card("w62", 1, 1), ZelkTcpError,
     r"^FormatCard refused: card format 'w62' is not w26, w34, w35 or w37 \(did you mean w26\?\)$"),
    (lambda r: [r.fault("drop", permille=1) for _ in range(9)], ZelkTcpError, "8 faults already"),
    (lambda r: r.wait_command(0x02, timeout=0.05), TimeoutError, "the host sent no TLV 02"),
    (lambda r: r.wait_buzzer(timeout=0.05), TimeoutError, "no buzzer event"),
    (lambda r: r.wait_command(0x90, timeout=0), ValueError, "neither 00-7F"),
])
def test_refusals_say_why(zelktcp_reader, call, error, message):
    with pytest.raises(error, match=message):
        call(zelktcp_reader)


@pytest.mark.parametrize("settings, message", [
    ({"count": 0}, "count must be 1..64"),
    ({"count": 65}, "count must be 1..64"),
    ({"count": 2, "ports": [4001]}, "names 1 ports for 2 readers"),
    ({"count": 2, "ports": [0, 4001]}, "ports must be 1..65535"),
    ({"count": 1, "ports": [70000]}, "ports must be 1..65535"),
    ({"count": 2, "ports": [4001, 4001]}, "reader 1 on port 4001: another reader has that port"),
    ({"count": 1, "registers": {0xFF: b"\x00"}}, "registers are 0x00..0xFE"),
    ({"count": 2, "registers": [{}]}, "holds 1 maps for 2 readers"),
    ({"count": 1, "admin_key": b"short"}, "admin_key must be 16 bytes"),
    ({"count": 1, "policy": 8}, "policy 8"),
    ({"count": 1, "trace_detail": 3}, "trace_detail must be 0, 1 or 2"),
    ({"count": 1, "reader_ids": [b"\x01"]}, "must be 6 bytes"),
])
def test_bad_settings_are_refused_and_leave_no_readers(settings, message):
    with pytest.raises((ValueError, ZelkTcpError), match=message):
        Readers(**settings)
    Readers(count=1).close()


def test_closed_readers_refuse_calls():
    readers = Readers(count=1)
    readers.close()
    with pytest.raises(ZelkTcpError, match="closed"):
        readers[0].status()


@pytest.mark.parametrize("card_format, facility, number, text", [
    ("w26", 100, 12345, "02C86073"),
    ("w26", 0, 0, "00000001"),
    ("W26", 100, 12345, "02C86073"),
    ("w34", 65535, 1, None),
])
def test_format_card(card_format, facility, number, text):
    result = format_card(card_format, facility, number)
    assert result == text if text else len(result) == 10


@pytest.mark.parametrize("arguments, message", [
    (("w99", 1, 1), "card format 'w99' is not w26, w34, w35 or w37$"),
    (("w26", 256, 1), "facility 256 does not fit in 8 bits"),
    (("w37", 1, 1 << 19), "number 524288 does not fit in 19 bits"),
])
def test_format_card_refusals(arguments, message):
    with pytest.raises(ZelkTcpError, match=message):
        format_card(*arguments)


@pytest.mark.parametrize("payload, tlvs", [
    ("0100 0200", [(0x01, b""), (0x02, b"")]),
    ("D00002 0102 0B025AA5", [(0xD000, b"\x01\x02"), (0x0B, b"\x5a\xa5")]),
    ("0100 D0", [(0x01, b"")]),                 # two-byte tag without its second byte
    ("0100 0203 0100", [(0x01, b"")]),          # value runs past the end
    ("", []),
])
def test_parse_tlvs(payload, tlvs):
    assert list(parse_tlvs(bytes.fromhex(payload))) == tlvs


def test_encode_tlv_round_trip():
    data = encode_tlv(b"\xd0\x00", b"\x01\x02") + encode_tlv(0x02)
    assert data == bytes.fromhex("D000020102 0200")
    assert list(parse_tlvs(data)) == [(tag_value(0xD000), b"\x01\x02"), (2, b"")]
