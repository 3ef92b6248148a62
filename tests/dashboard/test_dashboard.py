"""The dashboard page served at GET /, in headless Chromium against the real simulator: the tiles follow the
hosts, the LEDs follow the host's commands and their times, a click presents a card that the host receives,
faults, busy and start/stop show, the frame log filters and pauses, errors show the API's reason, the page
comes back after the simulator went away, and 64 readers fit a laptop screen."""
from __future__ import annotations

import json
import time
import urllib.error
import urllib.request

import pytest
from conftest import ARTEFACTS, WAIT, free_port
from plain_host import PlainHost

pytest.importorskip("selenium", reason="dashboard browser tests skipped: python3-selenium is not installed")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402
from selenium.webdriver.support.wait import WebDriverWait  # noqa: E402

LED_GREEN_UNLIMITED = bytes.fromhex("D000 02 0100")   # first LED 1, no time limit: code 0x001
LED_RED_ONE_SECOND = bytes.fromhex("D000 04 0200 0001")  # first LED 2 for one second: code 0x002
BUZZER_FIVE_SECONDS = bytes.fromhex("D100 01 01")
TAG_EVENT = 0xB0


def wait_until(driver, condition, what: str, timeout: float = WAIT):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda _: condition(), message=what)


def tile_part(driver, reader: int, part: str):
    return driver.find_element(By.CSS_SELECTOR, f'.tile[data-reader="{reader}"] .{part}')


def led_colours(driver, reader: int) -> list[str]:
    return [light.get_attribute("data-colour")
            for light in driver.find_elements(By.CSS_SELECTOR, f'.tile[data-reader="{reader}"] .led')]


def host_present(driver, reader: int) -> bool:
    return tile_part(driver, reader, "presence").get_attribute("data-present") == "true"


def badge_shown(driver, reader: int, badge: str) -> bool:
    return tile_part(driver, reader, badge).get_attribute("hidden") is None


def api_get(sim, path: str):
    request = urllib.request.Request(sim.url.rstrip("/") + path)
    if sim.token:
        request.add_header("Authorization", "Bearer " + sim.token)
    with urllib.request.urlopen(request, timeout=WAIT) as response:
        return json.load(response)


def api_error(sim, path: str, body: dict | None = None, token: str | None = None) -> str:
    """The "error" text of a request that the API refuses: a POST of `body`, or a GET without one."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(sim.url.rstrip("/") + path, data=data,
                                     headers={"Content-Type": "application/json"})
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=WAIT)
    return json.load(refused.value)["error"]


def tag_received(host: PlainHost) -> bytes:
    """The payload of the next tag event the host receives, past any other block."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        block_type, payload = host.frame()
        if block_type == 0x80 and payload[:1] == bytes([TAG_EVENT]):
            return payload
    raise AssertionError("the host received no tag event")


def run_state(driver) -> str:
    return driver.find_element(By.ID, "run-state").text


def stream_state(driver) -> str:
    return driver.find_element(By.ID, "stream-status").get_attribute("data-state")


def open_page(driver, sim, fragment: str = ""):
    driver.get(sim.url + fragment)
    wait_until(driver, lambda: stream_state(driver) == "live", "the event stream did not come up")


def toast_shown(driver, text: str) -> bool:
    return any(text in toast.text for toast in driver.find_elements(By.CSS_SELECTOR, ".toast"))


def test_tiles_follow_a_host_and_the_page_drives_the_reader(simulators, browser):
    sim = simulators(4)
    driver = browser()
    open_page(driver, sim)
    assert len(driver.find_elements(By.CSS_SELECTOR, ".tile")) == 4
    assert tile_part(driver, 2, "port").text == f":{sim.ports[2]}"
    assert tile_part(driver, 0, "host").text == "no host"

    host = PlainHost(sim.ports[0], timeout=WAIT)
    try:
        host.open()
        address = "127.0.0.1:%d" % host.sock.getsockname()[1]
        wait_until(driver, lambda: tile_part(driver, 0, "host").text == address, "the tile shows no host")
        wait_until(driver, lambda: tile_part(driver, 0, "link").text == "plain", "the link is not plain")
        wait_until(driver, lambda: host_present(driver, 0), "the host is not present")
        # The host-present indication is timed: three seconds of LED 1 and 2 in state 1, then the idle code.
        wait_until(driver, lambda: led_colours(driver, 0) == ["off", "off", "blue"],
                   "the LEDs did not go idle")

        host.send(0x00, LED_GREEN_UNLIMITED)
        wait_until(driver, lambda: led_colours(driver, 0)[0] == "green",
                   "the host's command did not turn it green")
        host.send(0x00, LED_RED_ONE_SECOND)
        wait_until(driver, lambda: led_colours(driver, 0)[0] == "red", "the timed command did not show red")
        wait_until(driver, lambda: led_colours(driver, 0)[0] == "green", "the timed display did not end")

        host.send(0x00, BUZZER_FIVE_SECONDS)
        wait_until(driver, lambda: "sounding" in tile_part(driver, 0, "buzzer").get_attribute("class"),
                   "the buzzer does not sound")

        # A card format from the picker, presented from the panel of the selected reader.
        tile_part(driver, 0, "index").click()
        Select(driver.find_element(By.ID, "card-format")).select_by_value("w26")
        for field, value in (("card-facility", "100"), ("card-number", "12345")):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(value)
        driver.find_element(By.ID, "present").click()
        assert tag_received(host) == bytes.fromhex("B000 04 02C86073")
        wait_until(driver, lambda: tile_part(driver, 0, "note").text == "tag 02C86073",
                   "the tile shows no tag")
        # Hex text, presented with the tile's own button.
        Select(driver.find_element(By.ID, "card-format")).select_by_value("")
        driver.find_element(By.ID, "tag-text").clear()
        driver.find_element(By.ID, "tag-text").send_keys("04A1B2C3")
        tile_part(driver, 0, "present-card").click()
        assert tag_received(host) == bytes.fromhex("B000 04 04A1B2C3")

        driver.find_element(By.ID, "fault-drop_to_host").click()
        wait_until(driver, lambda: badge_shown(driver, 0, "faults"), "the fault does not show in the tile")
        assert tile_part(driver, 0, "faults").text == "drop to host"
        assert api_get(sim, "/api/readers/0")["faults"] == 1
        driver.find_element(By.ID, "fault-drop_to_host").click()
        wait_until(driver, lambda: not badge_shown(driver, 0, "faults"), "the fault toggle did not clear")

        driver.find_element(By.ID, "busy").click()
        wait_until(driver, lambda: badge_shown(driver, 0, "busy"), "busy does not show in the tile")
        assert driver.find_element(By.ID, "busy").get_attribute("aria-pressed") == "true"

        # A refused request shows the API's own reason: reader 1 has no host.
        refusal = api_error(sim, "/api/readers/1/tag", {"text": "04A1B2C3"})
        tile_part(driver, 1, "present-card").click()
        wait_until(driver, lambda: toast_shown(driver, refusal),
                   f"no message with the API's reason: {refusal}")

        driver.find_element(By.ID, "run-toggle").click()
        wait_until(driver, lambda: run_state(driver) == "stopped", "stop did not show")
        wait_until(driver, lambda: tile_part(driver, 0, "host").text == "stopped",
                   "the host stayed connected")
        driver.find_element(By.ID, "run-toggle").click()
        wait_until(driver, lambda: run_state(driver) == "running", "start did not show")
    finally:
        host.close()


def test_token_from_the_fragment_goes_with_every_request(simulators, browser):
    token = "dashboard-secret"
    sim = simulators(2, token=token)
    driver = browser()
    # Without the token the page is refused and says why, with the API's words and where the token goes;
    # it does not claim that the readers run.
    refusal = api_error(sim, "/api/events")
    driver.get(sim.url)
    wait_until(driver, lambda: stream_state(driver) == "refused", "the refused stream does not show")
    assert "#token=" in driver.find_element(By.ID, "stream-status").text
    wait_until(driver, lambda: toast_shown(driver, refusal) and toast_shown(driver, "#token=TOKEN"),
               f"no message with the API's reason and #token=: {refusal}")
    assert run_state(driver) == "readers not known"
    # With it in the fragment, the stream, the formats and a change all pass.
    driver.get("about:blank")
    open_page(driver, sim, "#token=" + token)
    assert len(driver.find_elements(By.CSS_SELECTOR, ".tile")) == 2
    wait_until(driver, lambda: "w26" in [o.get_attribute("value") for o in
                                             Select(driver.find_element(By.ID, "card-format")).options],
               "the card formats were not loaded")
    no_host = api_error(sim, "/api/readers/1/tag", {"text": "04A1B2C3"}, token=token)
    tile_part(driver, 1, "present-card").click()
    wait_until(driver, lambda: toast_shown(driver, no_host), f"no message with the API's reason: {no_host}")


def log_lines(driver) -> list[str]:
    return [line.text for line in driver.find_elements(By.CSS_SELECTOR, "#log-lines div")]


def test_frame_log_filters_and_pauses(simulators, browser):
    sim = simulators(2)
    driver = browser()
    open_page(driver, sim)
    with PlainHost(sim.ports[1], timeout=WAIT) as host:
        host.open()
        # The reader's HELO, then the host's HELO-OK: the last frames until the host sends again.
        opening = ["RDR01 to host 08 C0 00 00 00 00 00 02", "RDR01 to reader 02 50"]
        wait_until(driver, lambda: [line.split(" ", 1)[1] for line in log_lines(driver)][-2:] == opening,
                   "the log shows no session opening")
        Select(driver.find_element(By.ID, "log-reader")).select_by_value("0")
        assert log_lines(driver) == []
        Select(driver.find_element(By.ID, "log-reader")).select_by_value("1")
        shown = len(log_lines(driver))

        driver.find_element(By.ID, "log-pause").click()
        host.send(0x00, LED_GREEN_UNLIMITED)
        wait_until(driver, lambda: driver.find_element(By.ID, "log-count").text not in ("paused, 0 new", ""),
                   "the paused log does not count the new frame")
        assert driver.find_element(By.ID, "log-count").text.startswith("paused, ")
        assert len(log_lines(driver)) == shown
        driver.find_element(By.ID, "log-pause").click()
        wait_until(driver, lambda: log_lines(driver)[-1].endswith("RDR01 to reader 07 00 D0 00 02 01 00"),
                   "the frame did not show after resuming")


def test_page_shows_the_simulator_away_and_comes_back(simulators, browser):
    # A port outside the ephemeral range, which no client socket takes while the simulator is away.
    first = simulators(1, http=f"127.0.0.1:{free_port()}")
    driver = browser()
    open_page(driver, first)
    first.stop()
    wait_until(driver, lambda: stream_state(driver) == "disconnected",
               "the page does not show the lost stream")
    assert driver.find_element(By.ID, "stream-status").text.startswith("disconnected, retry in ")
    assert "offline" in driver.find_element(By.TAG_NAME, "body").get_attribute("class")
    again = simulators(1, http=first.http_address, ports=first.ports)
    with PlainHost(again.ports[0], timeout=WAIT) as host:
        host.open()
        wait_until(driver, lambda: stream_state(driver) == "live", "the page did not reconnect")
        address = "127.0.0.1:%d" % host.sock.getsockname()[1]
        wait_until(driver, lambda: tile_part(driver, 0, "host").text == address,
                   "the new state does not show")


def test_state_survives_a_reload(simulators, browser):
    sim = simulators(2)
    driver = browser()
    with PlainHost(sim.ports[0], timeout=WAIT) as host:
        host.open()
        open_page(driver, sim)
        wait_until(driver, lambda: led_colours(driver, 0) == ["off", "off", "blue"], "the LEDs did not go idle")
        host.send(0x00, LED_GREEN_UNLIMITED)
        wait_until(driver, lambda: led_colours(driver, 0)[0] == "green", "the LEDs did not turn green")
        tile_part(driver, 0, "present-card").click()
        assert tag_received(host) == bytes.fromhex("B000 04 04A1B2C3")
        # A timed display, then a page opened while it holds (or just after): it shows what holds now, and
        # after it the display before it, never an old display for its whole time or "not known".
        host.send(0x00, LED_RED_ONE_SECOND)
        driver.refresh()
        wait_until(driver, lambda: stream_state(driver) == "live", "the event stream did not come up again")
        assert led_colours(driver, 0)[0] in ("red", "green")
        assert tile_part(driver, 0, "note").text == "tag 04A1B2C3", "the last tag did not stay"
        wait_until(driver, lambda: led_colours(driver, 0) == ["green", "off", "off"],
                   "the display before the timed one did not come back")
        driver.refresh()
        wait_until(driver, lambda: stream_state(driver) == "live", "the event stream did not come up again")
        assert led_colours(driver, 0) == ["green", "off", "off"]


# Every tile and the whole side panel, its legend too, in sight at once, without scrolling the page, the
# grid or the panel.
FITS_SCRIPT = """
    const grid = document.getElementById('grid');
    const box = grid.getBoundingClientRect();
    const tiles = [...grid.querySelectorAll('.tile')].map((t) => t.getBoundingClientRect());
    const aside = document.querySelector('aside');
    const legend = document.getElementById('legend').getBoundingClientRect();
    return document.documentElement.scrollWidth <= innerWidth &&
        document.documentElement.scrollHeight <= innerHeight &&
        grid.scrollHeight <= grid.clientHeight &&
        aside.scrollHeight <= aside.clientHeight && legend.bottom <= innerHeight &&
        tiles.every((t) => t.left >= box.left && t.right <= box.right && t.bottom <= box.bottom);
"""

# A narrow window: the page and the panel still fit, the controls are in sight, and the grid scrolls.
USABLE_SCRIPT = """
    const aside = document.querySelector('aside');
    const controls = [...document.querySelectorAll('header button, aside button, aside select, #log button')];
    return document.documentElement.scrollWidth <= innerWidth &&
        document.documentElement.scrollHeight <= innerHeight &&
        aside.scrollHeight <= aside.clientHeight &&
        controls.every((c) => { const r = c.getBoundingClientRect();
                                return r.width > 0 && r.left >= 0 && r.right <= innerWidth; });
"""

# A real 1366x768 screen leaves about 1366x625 to the page, under the browser's bars.
LAPTOP = (1366, 625)
NARROW = (800, 600)


def test_sixty_four_readers_fit_a_laptop_screen(simulators, browser):
    sim = simulators(64)
    screens = [(size, browser(*size)) for size in (LAPTOP, (1920, 1080), NARROW)]
    for size, driver in screens:
        open_page(driver, sim)
        assert len(driver.find_elements(By.CSS_SELECTOR, ".tile")) == 64
        script = USABLE_SCRIPT if size == NARROW else FITS_SCRIPT
        assert driver.execute_script(script), "the page does not fit %dx%d" % size
    hosts = []
    try:
        for index in range(64):
            host = PlainHost(sim.ports[index], timeout=WAIT)
            hosts.append((index, host))
            host.open()
        driver = screens[0][1]
        for index, _ in hosts:
            wait_until(driver, lambda: host_present(driver, index), f"reader {index} shows no host")
        # A few indications, so that the picture shows what the page can show.
        for index, host in hosts[:30:5]:
            host.send(0x00, LED_GREEN_UNLIMITED if index % 2 == 0 else bytes.fromhex("D000 02 0200"))
        hosts[30][1].send(0x00, BUZZER_FIVE_SECONDS)
        tile_part(driver, 10, "index").click()
        driver.find_element(By.ID, "busy").click()
        tile_part(driver, 25, "index").click()
        driver.find_element(By.ID, "fault-drop_to_host").click()
        tile_part(driver, 5, "present-card").click()
        # A page opened now, with 64 hosts connected, shows their LEDs too.
        late = browser(*LAPTOP)
        open_page(late, sim)
        screens.append((LAPTOP, late))
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        for number, ((width, height), driver) in enumerate(screens):
            wait_until(driver, lambda: tile_part(driver, 5, "note").text == "tag 04A1B2C3",
                       "the tag does not show")
            wait_until(driver, lambda: badge_shown(driver, 25, "faults") and badge_shown(driver, 10, "busy"),
                       "busy and the fault do not show")
            wait_until(driver, lambda: led_colours(driver, 0)[0] == "green", "reader 0 is not green")
            wait_until(driver, lambda: led_colours(driver, 5)[0] == "red", "reader 5 is not red")
            wait_until(driver, lambda: all(led_colours(driver, index) == ["off", "off", "blue"]
                                           for index in range(31, 64)),
                       "the host-present displays did not end in the idle display")
            script = USABLE_SCRIPT if (width, height) == NARROW else FITS_SCRIPT
            assert driver.execute_script(script), f"the page does not fit {width}x{height} any more"
            name = f"dashboard-64-{width}x{height}" + ("-opened-later" if number == len(screens) - 1 else "")
            assert driver.save_screenshot(str(ARTEFACTS / f"{name}.png"))
    finally:
        for _, host in hosts:
            host.close()
