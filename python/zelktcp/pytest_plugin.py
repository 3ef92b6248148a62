"""pytest fixtures for the simulated readers.

Registered as the pytest11 entry point "zelktcp.pytest_plugin" when the package is installed; in a source
tree load it with `-p zelktcp.pytest_plugin`.

    def test_door(zelktcp_reader):            # one reader, plain settings
        ...
    def test_many(zelktcp_readers):
        readers = zelktcp_readers(count=8, policy=1)

Settings come, later ones winning, from the command line (--zelktcp-operator-key, --zelktcp-admin-key,
--zelktcp-policy, --zelktcp-trace-detail), the `zelktcp` marker (@pytest.mark.zelktcp(policy=1, ...)) and
the factory's arguments. The console lines of the readers are added to the report of a failed test.
"""
from __future__ import annotations

import pytest

from .readers import Readers

_STASH_KEY = pytest.StashKey[list]()


def pytest_addoption(parser):
    group = parser.getgroup("zelktcp", "simulated card readers")
    group.addoption("--zelktcp-operator-key", metavar="HEX", help="operator key (32 hex digits) of the readers")
    group.addoption("--zelktcp-admin-key", metavar="HEX", help="administrator key (32 hex digits) of the readers")
    group.addoption("--zelktcp-policy", metavar="N", type=lambda text: int(text, 0),
                    help="security policy bits: 1 secure only, 2 no operator key, 4 no administrator key")
    group.addoption("--zelktcp-trace-detail", metavar="N", type=int, choices=(0, 1, 2),
                    help="console detail: 2 every line, 1 no bytes or secrets (default), 0 none")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "zelktcp(**settings): settings of the zelktcp_readers and zelktcp_reader fixtures "
                   "(count, operator_key, admin_key, policy, registers, reader_ids, trace_detail, fault_seed)")


def _settings(request) -> dict:
    options = {"operator_key": "--zelktcp-operator-key", "admin_key": "--zelktcp-admin-key",
               "policy": "--zelktcp-policy", "trace_detail": "--zelktcp-trace-detail"}
    settings = {}
    for name, option in options.items():
        value = request.config.getoption(option)
        if value is not None:
            settings[name] = value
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
    """One reader with the settings of the options and the marker."""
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
