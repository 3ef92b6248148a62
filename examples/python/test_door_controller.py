"""The door controller against a simulated reader: the pytest fixtures as a user would use them.

Run with the package installed (docs/PYTHON.md, Install), which registers the plugin:
    /usr/bin/python3 -m pytest examples/python
or in the source tree:
    PYTHONPATH=python /usr/bin/python3 -m pytest -p zelktcp.pytest_plugin examples/python
"""
import pytest

from door_controller import DoorController
from zelktcp import format_card

ALLOWED = format_card("w26", 100, 12345)
GREEN_CODE, RED_CODE = 0x002, 0x006


@pytest.fixture
def door(zelktcp_reader):
    controller = DoorController("127.0.0.1", zelktcp_reader.port, allowed={ALLOWED})
    controller.start()
    zelktcp_reader.wait_session()
    yield controller
    controller.stop()


@pytest.mark.parametrize("card, code", [((100, 12345), GREEN_CODE), ((100, 12346), RED_CODE),
                                        ((101, 12345), RED_CODE)])
def test_card_sets_the_leds(zelktcp_reader, door, card, code):
    presented = zelktcp_reader.present_card("w26", *card)
    event = zelktcp_reader.wait_led(code=code)
    assert event.time_ms == 0  # shown until the next command
    assert door.decisions == [(presented, code == GREEN_CODE)]


def test_led_command_on_the_wire(zelktcp_reader, door):
    zelktcp_reader.present(ALLOWED)
    assert zelktcp_reader.wait_command(b"\xd0\x00") == bytes([0x02, 0x00])


def test_a_lost_tag_event_opens_nothing(zelktcp_reader, door):
    # The reader's first event to the controller is lost on the way; the next card still gets an answer.
    with zelktcp_reader.fault("drop", direction="to-host", kind="I", count=1):
        zelktcp_reader.present(ALLOWED)
        zelktcp_reader.wait_console("Fault drop H>R")
    zelktcp_reader.present(ALLOWED)
    zelktcp_reader.wait_led(code=GREEN_CODE)
    assert door.decisions == [(ALLOWED, True)]


@pytest.mark.zelktcp(registers={0x60: b"\x00\x80"})
def test_removal_is_not_a_card(zelktcp_reader, door):
    zelktcp_reader.present(ALLOWED)
    zelktcp_reader.remove()
    zelktcp_reader.present("04A1B2C3")
    zelktcp_reader.wait_led(code=RED_CODE)
    assert door.decisions == [(ALLOWED, True), ("04A1B2C3", False)]


def test_controller_notices_a_reset_connection(zelktcp_reader, door):
    with zelktcp_reader.fault("reset", direction="to-host", count=1):
        zelktcp_reader.present(ALLOWED)
        zelktcp_reader.wait_disconnected()
    assert door.join(timeout=5)
    assert isinstance(door.error, ConnectionError)
