"""The pytest plugin, run in inner pytest sessions (pytester), and the package's hold on the process."""
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

PACKAGE_DIR = str(Path(__file__).resolve().parents[2] / "python")

INNER_HOST = textwrap.dedent("""
    import socket

    def plain_session(port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        hello = sock.recv(8)
        sock.sendall(bytes([2, 0x50]))
        return sock, hello
""")


@pytest.fixture
def inner(pytester, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", PACKAGE_DIR)
    pytester.makepyfile(inner_host=INNER_HOST)

    def run(*arguments):
        return pytester.runpytest_subprocess("-p", "zelktcp.pytest_plugin", "-p", "no:cacheprovider", *arguments)

    return run


def test_fixtures_markers_and_options(pytester, inner):
    pytester.makepyfile(test_inner="""
        import pytest
        from inner_host import plain_session

        @pytest.mark.zelktcp(count=3)
        def test_factory(zelktcp_readers):
            readers = zelktcp_readers()
            assert len({r.port for r in readers}) == 3

        @pytest.mark.zelktcp(reader_ids=[bytes.fromhex("0A0B0C0D0E0F")])
        def test_marker(zelktcp_reader):
            sock, hello = plain_session(zelktcp_reader.port)
            assert hello == bytes.fromhex("08C00A0B0C0D0E0F")
            sock.close()

        def test_policy_option(zelktcp_readers):
            readers = zelktcp_readers(count=1)
            sock, _ = plain_session(readers[0].port)
            readers.wait_console("HELO-OK !secure")  # secure only: the plain session is refused
            sock.close()
    """)
    inner("--zelktcp-policy", "1").assert_outcomes(passed=3)


OTHER_KEY = "00112233445566778899AABBCCDDEEFF"
THIRD_KEY = "FFEEDDCCBBAA99887766554433221100"
THREE_TESTS = """
    def test_one(zelktcp_reader):
        pass

    def test_two(zelktcp_reader):
        pass

    def test_three(zelktcp_readers):
        zelktcp_readers(count=2)
"""


@pytest.mark.parametrize("arguments, env, message", [
    (["--zelktcp-policy", "9"], {}, "argument --zelktcp-policy: 9 has bits other than 1, 2 and 4"),
    (["--zelktcp-policy", "secure"], {}, "argument --zelktcp-policy: 'secure' is not a number"),
    ([], {"ZELKTCP_ADMIN_KEY": "0011223344"}, "zelktcp: ZELKTCP_ADMIN_KEY must hold 32 hex digits (16 bytes)"),
    ([], {"ZELKTCP_OPERATOR_KEY": OTHER_KEY + "00"},
     "zelktcp: ZELKTCP_OPERATOR_KEY must hold 32 hex digits (16 bytes)"),
    (["--zelktcp-operator-key-file", "missing"], {},
     "zelktcp: key file missing cannot be read: No such file or directory"),
    (["--zelktcp-operator-key-file", "fifo"], {}, "zelktcp: key file fifo cannot be read: not a regular file"),
    (["--zelktcp-admin-key-file", "short"], {}, "zelktcp: key file short must hold 32 hex digits (16 bytes)"),
    (["--zelktcp-admin-key-file", "long"], {}, "zelktcp: key file long must hold 32 hex digits (16 bytes)"),
    # No key on a command line, which every user of the machine can read.
    (["--zelktcp-operator-key", OTHER_KEY], {}, "unrecognized arguments: --zelktcp-operator-key"),
    (["-n", "2"], {"ZELKTCP_ADMIN_KEY": "zz"}, "zelktcp: ZELKTCP_ADMIN_KEY must hold 32 hex digits (16 bytes)"),
])
def test_a_bad_run_setting_is_one_usage_error(pytester, inner, monkeypatch, arguments, env, message):
    pytester.makepyfile(test_inner=THREE_TESTS)
    os.mkfifo(pytester.path / "fifo")  # a reader of it would wait for a writer: refused without waiting
    (pytester.path / "short").write_text("0011\n")
    (pytester.path / "long").write_text(OTHER_KEY * 9)
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    result = inner(*arguments)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    assert sum(message in line for line in result.outlines + result.errlines) == 1, result.errlines
    assert not any(value in line for value in env.values() for line in result.outlines + result.errlines)
    assert "test_one" not in result.stdout.str()


@pytest.mark.parametrize("source", ["variable", "file", "file readable by others"])
def test_keys_come_from_the_tools_variables_and_files(pytester, inner, monkeypatch, host_tool, source):
    # The readers take the run's administrator key: a host that holds it authenticates with key 2.
    pytester.makepyfile(test_inner="""
        import os, subprocess

        def test_key(zelktcp_reader):
            result = subprocess.run(
                [os.environ["ZELKTCP_HOST_TOOL"], "--key-number", "2", "--timeout", "1000",
                 f"127.0.0.1:{zelktcp_reader.port}", "version"], capture_output=True, text=True, timeout=20,
                env={**os.environ, "ZELKTCP_ADMIN_KEY": os.environ["THE_KEY"]})
            assert result.returncode == 0, result.stderr
    """)
    monkeypatch.setenv("ZELKTCP_HOST_TOOL", host_tool)
    monkeypatch.setenv("THE_KEY", OTHER_KEY)
    arguments = []
    if source == "variable":
        monkeypatch.setenv("ZELKTCP_ADMIN_KEY", OTHER_KEY)
    else:
        monkeypatch.setenv("ZELKTCP_ADMIN_KEY", THIRD_KEY)  # the file wins, as with the host tool
        key_file = pytester.path / "admin.key"
        key_file.write_text(":".join(OTHER_KEY[i:i + 2] for i in range(0, 32, 2)) + "\n")
        key_file.chmod(0o644 if source.endswith("others") else 0o600)
        arguments = ["--zelktcp-admin-key-file", str(key_file)]
    result = inner(*arguments)
    result.assert_outcomes(passed=1)
    warned = "is readable by other users; chmod 600 it" in result.stdout.str()
    assert warned == source.endswith("others")


def test_failed_test_reports_the_console_and_still_tears_down(pytester, inner):
    pytester.makepyfile(test_inner="""
        from inner_host import plain_session

        def test_fails(zelktcp_reader):
            sock, _ = plain_session(zelktcp_reader.port)
            zelktcp_reader.wait_host_present()
            assert False, "on purpose"

        def test_next_gets_fresh_readers(zelktcp_readers):
            zelktcp_readers(count=2)
    """)
    result = inner()
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*zelktcp console, call*", "RDR00:Connected"])


def test_parallel_workers_do_not_clash(pytester, inner):
    pytester.makepyfile(test_inner="""
        import pytest
        from inner_host import plain_session

        @pytest.mark.parametrize("n", range(8))
        def test_session(zelktcp_readers, n):
            reader = zelktcp_readers(count=8)[n]
            sock, hello = plain_session(reader.port)
            assert hello[1] == 0xC0
            reader.wait_host_present()
            sock.close()
    """)
    inner("-n", "4").assert_outcomes(passed=8)


def test_process_exits_without_close():
    # A script that never closes its readers, with a host connected, still ends at once with its status.
    script = textwrap.dedent("""
        import socket, sys
        from zelktcp import Readers
        readers = Readers(count=2)
        sock = socket.create_connection(("127.0.0.1", readers[0].port), timeout=5)
        readers[0].wait_connected()
        sys.exit(7)
    """)
    started = time.monotonic()
    env = {**os.environ, "PYTHONPATH": PACKAGE_DIR}
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert result.returncode == 7, result.stderr
    assert time.monotonic() - started < 10


def test_missing_library_says_where_it_looked():
    env = {**os.environ, "PYTHONPATH": PACKAGE_DIR, "ZELKTCP_LIBRARY": "/nonexistent/libzelktcp_rdr_simul.so"}
    result = subprocess.run([sys.executable, "-c", "import zelktcp; zelktcp.Readers(count=1)"], env=env,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert "set ZELKTCP_LIBRARY" in result.stderr and "/nonexistent/libzelktcp_rdr_simul.so" in result.stderr
