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
