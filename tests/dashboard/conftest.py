"""The dashboard in a real browser: the built zelktcp-sim serving its HTTP API on 127.0.0.1, headless
Chromium driven by chromedriver, and raw-socket plain hosts as the readers' peers."""
from __future__ import annotations

import importlib.util
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

SIM = os.environ.get("ZELKTCP_SIM", "")
ARTEFACTS = Path(os.environ.get("ZELKTCP_ARTEFACTS") or tempfile.gettempdir())
# Sanitized builds run the simulator several times slower.
SLOWDOWN = 5 if os.environ.get("ZELKTCP_SANITIZED") else 1
WAIT = 20 * SLOWDOWN
START_WAIT = 30 * SLOWDOWN
SKIP_PREFIX = "dashboard browser tests skipped: "

# Below the kernel's ephemeral range, so that no client socket of a test running in parallel takes a port
# between this probe and the reader's bind (as tests/support/free_port.cpp does).
FIRST_PORT, LAST_PORT = 20000, 32000
_next_port = random.randrange(LAST_PORT - FIRST_PORT)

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


def free_port() -> int:
    global _next_port
    while True:
        port = FIRST_PORT + _next_port % (LAST_PORT - FIRST_PORT)
        _next_port += 1
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port


def browser_missing() -> str | None:
    """Why the browser tests cannot run here, or None."""
    if importlib.util.find_spec("selenium") is None:
        return "python3-selenium is not installed (apt-get install python3-selenium)"
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if shutil.which(program) is None:
            return f"{program} is not installed (apt-get install {package})"
    return None


class Simulator:
    """zelktcp-sim with readers 0..count-1 on free ports and the HTTP API on `http` (port 0: a free one)."""

    def __init__(self, directory: Path, count: int, http: str = "127.0.0.1:0", token: str | None = None,
                 ports: list[int] | None = None):
        self.directory = directory
        self.ports = ports or [free_port() for _ in range(count)]
        self.token = token
        config = directory / "readers.toml"
        config.write_text("".join(f"[[readers]]\nindex = {index}\nport = {port}\n\n"
                                  for index, port in enumerate(self.ports)))
        environment = dict(os.environ)
        environment.pop("ZELKTCP_HTTP_TOKEN", None)
        if token:
            environment["ZELKTCP_HTTP_TOKEN"] = token
        self.stdout_path = directory / "sim.out"
        self.stderr_path = directory / "sim.err"
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.process = subprocess.Popen(
                [SIM, "--config", str(config), "--http", http, "--no-console", "--detail", "1"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment)
        self.url = self._wait_url()

    def _wait_url(self) -> str:
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            found = re.search(r"^sim http (http://\S+/)$", self.stdout_path.read_text(), re.MULTILINE)
            if found:
                return found.group(1)
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        pytest.fail(f"zelktcp-sim printed no 'sim http' line:\n{self.stdout_path.read_text()}\n"
                    f"{self.stderr_path.read_text()}")

    @property
    def http_address(self) -> str:
        return self.url.removeprefix("http://").rstrip("/")

    def stop(self) -> int | None:
        """Ends the simulator as a service manager would: its exit status, or None when it was killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        return self.process.returncode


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
    failed = [(sim, status) for sim in started if (status := sim.stop()) != 0]
    assert not failed, "".join(f"zelktcp-sim ended with status {status}:\n{sim.stderr_path.read_text()}\n"
                               for sim, status in failed)


@pytest.fixture
def browser(tmp_path, request):
    """open(width, height) starts headless Chromium with a viewport of that size."""
    missing = browser_missing()
    if missing:
        pytest.skip(SKIP_PREFIX + missing)
    from selenium import webdriver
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
        service = Service(executable_path=shutil.which("chromedriver"),
                          log_path=str(ARTEFACTS / f"{request.node.name}-chromedriver{len(drivers)}.log"))
        driver = webdriver.Chrome(service=service, options=options)
        drivers.append(driver)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        driver.set_script_timeout(WAIT)
        return driver

    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    yield open_browser
    for driver in drivers:
        driver.quit()
