"""pytest fixtures for the simulated readers.

Registered as the pytest11 entry point "zelktcp.pytest_plugin" when the package is installed; in a source
tree load it with `-p zelktcp.pytest_plugin`.

    def test_door(zelktcp_reader):            # one reader, plain settings
        ...
    def test_many(zelktcp_readers):
        readers = zelktcp_readers(count=8, policy=1)

Settings come, later ones winning, from the run (the keys from the variables ZELKTCP_OPERATOR_KEY and
ZELKTCP_ADMIN_KEY or from the files of --zelktcp-operator-key-file and --zelktcp-admin-key-file, as the
tools take them; --zelktcp-policy, --zelktcp-trace-detail), the `zelktcp` marker
(@pytest.mark.zelktcp(policy=1, ...)) and the factory's arguments. A bad run setting is one usage error
before any test runs. The console lines of the readers are added to the report of a failed test.
"""
from __future__ import annotations

import argparse
import os
import stat

import pytest

from .readers import Readers

_STASH_KEY = pytest.StashKey[list]()
_SETTINGS_KEY = pytest.StashKey[dict]()
KEY_FILE_LIMIT = 256  # bytes read from a key file at most, as the host tool reads
# Each key: its setting, the option naming its file and the variable the tools read.
KEYS = (("operator_key", "--zelktcp-operator-key-file", "ZELKTCP_OPERATOR_KEY"),
        ("admin_key", "--zelktcp-admin-key-file", "ZELKTCP_ADMIN_KEY"))


def _policy(text: str) -> int:
    try:
        policy = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= policy <= 7:
        raise argparse.ArgumentTypeError(f"{policy} has bits other than 1, 2 and 4")
    return policy


def pytest_addoption(parser):
    group = parser.getgroup("zelktcp", "simulated card readers")
    group.addoption("--zelktcp-operator-key-file", metavar="FILE",
                    help="file holding the readers' operator key (32 hex digits); default: the variable "
                         "ZELKTCP_OPERATOR_KEY, else the library's default key")
    group.addoption("--zelktcp-admin-key-file", metavar="FILE",
                    help="file holding the readers' administrator key (32 hex digits); default: the variable "
                         "ZELKTCP_ADMIN_KEY, else the library's default key")
    group.addoption("--zelktcp-policy", metavar="N", type=_policy,
                    help="security policy bits: 1 secure only, 2 no operator key, 4 no administrator key")
    group.addoption("--zelktcp-trace-detail", metavar="N", type=int, choices=(0, 1, 2),
                    help="console detail: 2 every line, 1 no bytes or secrets (default), 0 none")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "zelktcp(**settings): settings of the zelktcp_readers and zelktcp_reader fixtures "
                   "(count, operator_key, admin_key, policy, registers, reader_ids, trace_detail, fault_seed)")


def _key_from_text(text: str, source: str) -> bytes:
    """32 hex digits, blanks or colons between byte pairs, blanks and line ends around the whole. The
    message names the source, never the text."""
    try:
        key = bytes.fromhex(text.strip().replace(":", " "))
    except ValueError:
        key = b""
    if len(key) != 16:
        raise pytest.UsageError(f"zelktcp: {source} must hold 32 hex digits (16 bytes)")
    return key


def _read_key_file(config, path: str) -> bytes:
    """Only a regular file, opened without waiting so that a FIFO named by mistake is refused at once."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise pytest.UsageError(f"zelktcp: key file {path} cannot be read: {error.strerror}") from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise pytest.UsageError(f"zelktcp: key file {path} cannot be read: not a regular file")
        data = os.read(fd, KEY_FILE_LIMIT + 1)  # one byte past the limit: a longer file is refused, not cut
    finally:
        os.close(fd)
    if status.st_mode & (stat.S_IRGRP | stat.S_IROTH) and not hasattr(config, "workerinput"):  # not per worker
        config.issue_config_time_warning(pytest.PytestConfigWarning(
            f"zelktcp: key file {path!r} is readable by other users; chmod 600 it"), stacklevel=2)
    if len(data) > KEY_FILE_LIMIT:
        raise pytest.UsageError(f"zelktcp: key file {path} must hold 32 hex digits (16 bytes)")
    return _key_from_text(data.decode("latin-1"), f"key file {path}")


def _run_settings(config) -> dict:
    """The settings of the whole run: keys from their files or variables, then the options."""
    settings = {}
    for name, option, variable in KEYS:
        path = config.getoption(option)
        if path:
            settings[name] = _read_key_file(config, path)
        elif os.environ.get(variable) is not None:
            settings[name] = _key_from_text(os.environ[variable], variable)
    for name, option in (("policy", "--zelktcp-policy"), ("trace_detail", "--zelktcp-trace-detail")):
        value = config.getoption(option)
        if value is not None:
            settings[name] = value
    return settings


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    # Once per run, before any test: a bad key is one usage error, not an error in every test.
    session.config.stash[_SETTINGS_KEY] = _run_settings(session.config)


def _settings(request) -> dict:
    settings = dict(request.config.stash[_SETTINGS_KEY])
    for marker in reversed(list(request.node.iter_markers("zelktcp"))):  # closest marker last, so it wins
        settings.update(marker.kwargs)
    return settings


@pytest.fixture
def zelktcp_readers(request):
    """A factory: zelktcp_readers(count=4, **settings) starts the readers (see zelktcp.Readers); they are
    shut down when the test ends, passed or failed. One set of readers at a time."""
    opened: list[Readers] = []
    request.node.stash[_STASH_KEY] = opened
    defaults = _settings(request)

    default_count = defaults.pop("count", 4)

    def factory(count: int | None = None, **settings) -> Readers:
        readers = Readers(default_count if count is None else count, **{**defaults, **settings})
        opened.append(readers)
        return readers

    try:
        yield factory
    finally:
        for readers in opened:
            readers.close()


@pytest.fixture
def zelktcp_reader(zelktcp_readers):
    """One reader with the settings of the run and the marker."""
    return zelktcp_readers(count=1)[0]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    opened = item.stash.get(_STASH_KEY, None)
    if report.failed and opened:
        for number, readers in enumerate(opened):
            text = readers.console_text()
            title = "zelktcp console" + (f" ({number + 1})" if len(opened) > 1 else "")
            report.sections.append((f"{title}, {report.when}", text or "(no lines)"))
