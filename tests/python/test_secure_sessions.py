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


def test_tag_reaches_a_listening_secure_host(zelktcp_reader, host_tool):
    tool = subprocess.Popen([host_tool, "--key-number", "1", f"127.0.0.1:{zelktcp_reader.port}", "listen"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        zelktcp_reader.wait_link_state("secure")
        zelktcp_reader.present("04A1B2C3")
        assert tool.stdout.readline() == "tag presented: 04 A1 B2 C3\n"
    finally:
        tool.kill()
        tool.wait(timeout=10)
        tool.stdout.close()
        tool.stderr.close()
