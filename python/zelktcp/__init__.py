"""Simulated networked card readers in this process, for testing host software from Python.

    from zelktcp import Readers
    with Readers(count=4) as readers:
        reader = readers[0]          # listening on reader.port
        reader.wait_session()        # the host has opened its session
        reader.present("04A1B2C3")
"""
from ._library import ZelkTcpError
from .cards import check_tag_text, format_card
from .events import BlockRecord, BuzzerEvent, Counters, FrameRecord, LedEvent, Status
from .faults import Fault
from .reader import Reader
from .readers import Readers
from .tlv import encode_tlv, parse_tlvs, tag_value
from .wire import LINK_STATES

__all__ = ["BlockRecord", "BuzzerEvent", "Counters", "Fault", "FrameRecord", "LedEvent", "LINK_STATES", "Reader",
           "Readers", "Status", "ZelkTcpError", "check_tag_text", "format_card", "encode_tlv", "parse_tlvs",
           "tag_value"]
__version__ = "2.0.0"
