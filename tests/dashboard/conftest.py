"""The dashboard in a real browser: the built zelktcp-sim serving its HTTP API on 127.0.0.1, headless
Chromium driven by chromedriver, and raw-socket plain hosts as the readers' peers. tests/python and
tests/support are on PYTHONPATH."""
from __future__ import annotations

import importlib.util
import os
import shutil
import tempfile
from pathlib import Path

import pytest
from sim_run import SimReader, SimRun, free_port  # noqa: F401 (free_port is the tests' too)

SIM = os.environ.get("ZELKTCP_SIM", "")
ARTEFACTS = Path(os.environ.get("ZELKTCP_ARTEFACTS") or tempfile.gettempdir())
# Sanitized builds run the simulator several times slower.
SLOWDOWN = 5 if os.environ.get("ZELKTCP_SANITIZED") else 1
WAIT = 20 * SLOWDOWN
START_WAIT = 30 * SLOWDOWN
SKIP_PREFIX = "dashboard browser tests skipped: "
DRIVER_STARTS = 3

# Keeps the browser off every network but the loopback simulator.
CHROMIUM_FLAGS = [
    "--headless=new",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-default-apps",
    "--disable-extensions",
    "--metrics-recording-only",
    "--disable-client-side-phishing-detection",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--disable-gpu",
    "--disable-dev-shm-usage",
]


def browser_missing() -> str | None:
    """Why the browser tests cannot run here, or None."""
    if importlib.util.find_spec("selenium") is None:
        return "python3-selenium is not installed (apt-get install python3-selenium)"
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if shutil.which(program) is None:
            return f"{program} is not installed (apt-get install {package})"
    return None


class Simulator(SimRun):
    """zelktcp-sim with readers 0..count-1 (on free ports, unless `ports` names them) and the HTTP API on
    `http` (port 0: a free one), without a console; `token` is the one it asks for, if any."""

    def __init__(self, directory: Path, count: int, http: str = "127.0.0.1:0", token: str | None = None,
                 ports: list[int] | None = None):
        self.token = token
        super().__init__(SIM, directory, readers=[SimReader(index, port) for index, port in
                                                  enumerate(ports or [0] * count)],
                         http=http, arguments=["--no-console", "--detail", "1"], console=False,
                         environment={"ZELKTCP_HTTP_TOKEN": token} if token else None, limit=START_WAIT)


@pytest.fixture
def simulators(tmp_path):
    """start(count, ...) runs a simulator; every one still running is stopped at the end of the test."""
    started = []

    def start(count: int, **settings) -> Simulator:
        directory = tmp_path / f"sim{len(started)}"
        directory.mkdir()
        sim = Simulator(directory, count, **settings)
        started.append(sim)
        return sim

    yield start
    # A clean exit also means that a sanitized build found nothing.
    failed = [(sim, status) for sim in started if (status := sim.stop(WAIT)) != 0]
    assert not failed, "".join(f"zelktcp-sim ended with status {status}:\n{sim.stderr_path.read_text()}\n"
                               for sim, status in failed)


@pytest.fixture
def browser(tmp_path, request):
    """open(width, height) starts headless Chromium with a viewport of that size."""
    missing = browser_missing()
    if missing:
        pytest.skip(SKIP_PREFIX + missing)
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    drivers = []

    def open_browser(width: int = 1366, height: int = 768):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        profile = tmp_path / f"profile{len(drivers)}"
        options.add_argument(f"--user-data-dir={profile}")
        options.add_argument(f"--window-size={width},{height}")
        # ChromeDriver is handed a port that was free a moment before; another program may take it first,
        # and ChromeDriver then ends at once ("bind() failed"): start it again on a new port.
        for attempt in range(DRIVER_STARTS):
            service = Service(executable_path=shutil.which("chromedriver"),
                              log_path=str(ARTEFACTS / f"{request.node.name}-chromedriver{len(drivers)}.log"))
            try:
                driver = webdriver.Chrome(service=service, options=options)
                break
            except WebDriverException as error:
                if attempt == DRIVER_STARTS - 1 or "unexpectedly exited" not in str(error):
                    raise
        drivers.append(driver)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        driver.set_script_timeout(WAIT)
        return driver

    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    yield open_browser
    for driver in drivers:
        driver.quit()
