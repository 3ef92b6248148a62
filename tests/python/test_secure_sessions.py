"""Authenticated sessions, keys and policy, with the project's zelktcp-host tool as the host."""
import os
import subprocess

import pytest

OTHER_KEY = "00112233445566778899AABBCCDDEEFF"


def run_tool(host_tool, reader, *arguments, env=None, timeout=20):
    return subprocess.run([host_tool, "--timeout", "1000", f"127.0.0.1:{reader.port}", *arguments],
                          capture_output=True, text=True, env={**os.environ, **(env or {})}, timeout=timeout)


@pytest.mark.parametrize("settings, tool_arguments, tool_env, status", [
    ({}, ["--key-number", "1"], {}, 0),
    ({}, ["--key-number", "2"], {}, 0),
    ({"admin_key": OTHER_KEY}, ["--key-number", "2"], {"ZELKTCP_ADMIN_KEY": OTHER_KEY}, 0),
    ({"operator_key": bytes.fromhex(OTHER_KEY)}, ["--key-number", "1"], {}, 5),  # the tool's default key
    ({"policy": 0x02}, ["--key-number", "1"], {}, 5),  # no operator key
    ({"policy": 0x04}, ["--key-number", "2"], {}, 5),  # no administrator key
    ({"policy": 0x01}, [], {}, 3),                      # secure only: the plain session ends
    ({"policy": 0x01}, ["--key-number", "2"], {}, 0),
])
def test_keys_and_policy(zelktcp_readers, host_tool, settings, tool_arguments, tool_env, status):
    reader = zelktcp_readers(count=1, **settings)[0]
    result = run_tool(host_tool, reader, *tool_arguments, "version", env=tool_env)
    assert result.returncode == status, result.stderr
    if status == 0:
        assert "version: 01 00 00" in result.stdout
        assert reader.counters().auth_ok == (1 if tool_arguments else 0)
    elif status == 5:
        assert reader.counters().auth_failed >= 1


def test_secured_commands_are_seen_in_the_clear(zelktcp_reader, host_tool):
    result = run_tool(host_tool, zelktcp_reader, "--key-number", "2", "led", "1", "2", "buzzer", "2",
                      "write-register", "0x64", "80")
    assert result.returncode == 0, result.stderr
    assert zelktcp_reader.wait_command(0xD000) == b"\x01\x02"
    assert zelktcp_reader.wait_command(0x0D) == b"\x64\x80"
    assert zelktcp_reader.wait_led(code=0x021).time_ms == 0
    assert zelktcp_reader.wait_buzzer().duration_ms == 200
    assert {f.type for f in zelktcp_reader.frames if f.direction == "to_reader"} >= {0x72, 0x50, 0x20}
    assert all(b.type & 0x70 == 0x20 for b in zelktcp_reader.blocks
               if b.direction == "to_reader" and b.type & 0x70 in (0x00, 0x20))


def test_a_host_is_present_before_its_session_is_open(zelktcp_reader, plain_host):
    # HELO-Auth step 1 alone makes the host present; a tag presented then leaves as a plain I-Block, the
    # reader's own behaviour, which wait_session() waits past.
    host = plain_host(zelktcp_reader.port, open_session=False)
    assert host.frame()[0] == 0xC0
    host.send(0x71)
    assert host.frame()[0] == 0xF0
    assert zelktcp_reader.wait_host_present().link_state_name == "challenged"
    with pytest.raises(TimeoutError, match="opened no session within 0.2 s .link state challenged"):
        zelktcp_reader.wait_session(timeout=0.2)
    zelktcp_reader.present("04A1B2C3")
    assert host.frame() == (0x80, bytes.fromhex("B000 04 04A1B2C3"))


def test_tag_presented_once_the_session_is_open_leaves_secured(zelktcp_reader, host_tool):
    tool = subprocess.Popen([host_tool, "--key-number", "1", f"127.0.0.1:{zelktcp_reader.port}", "listen"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert zelktcp_reader.wait_session().link_state_name == "secure"
        zelktcp_reader.present("04A1B2C3")
        assert tool.stdout.readline() == "tag presented: 04 A1 B2 C3\n"
        # Before the session only the HELO and the authentication answers went out: every data frame to the
        # host is the tag event (or an echo), and each left as an Is-Block.
        data_frames = [f.type for f in zelktcp_reader.frames if f.direction == "to_host" and f.type & 0x70 in (0, 0x20)]
        assert data_frames and set(data_frames) == {0xA0}
    finally:
        tool.kill()
        tool.wait(timeout=10)
        tool.stdout.close()
        tool.stderr.close()
