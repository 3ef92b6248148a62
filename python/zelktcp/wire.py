"""The words and numbers of the wire and the library's exports that the package names: link states, fault
actions, directions and kinds, the blocks that carry TLVs, card formats and the size of a tag."""

TO_HOST = 1
TO_READER = 2
LINK_STATES = ("closed", "announced", "challenged", "authenticated", "plain", "secure")
FAULT_ACTIONS = {"drop": 1, "delay": 2, "corrupt": 3, "duplicate": 4, "slice": 5, "close": 6, "reset": 7}
FAULT_DIRECTIONS = {"to-host": TO_HOST, "to-reader": TO_READER}
OLD_FAULT_DIRECTIONS = {"to_host": "to-host", "to_reader": "to-reader"}  # the package's first spelling
FAULT_KINDS = {"I": 0x00, "IS": 0x20, "HELO": 0x40, "HELO-OK": 0x50, "AUTH": 0x70}  # type byte AND 0x70
KIND_ANY = -1
RECORD_DIRECTIONS = {TO_HOST: "to_host", TO_READER: "to_reader"}
DATA_KINDS = (0x00, 0x20)  # I-Block and Is-Block: the blocks that carry TLVs
CARD_FORMATS = {"w26": (8, 16), "w34": (16, 16), "w35": (12, 20), "w37": (16, 19)}
TAG_BYTES_MOST = 32  # what a tag event holds
FAULTS_MOST = 8  # a reader's faults at once
FAULT_PERMILLE_MOST = 1000  # every frame
FAULT_DELAY_MS_LEAST = 1
FAULT_DELAY_MS_MOST = 60000
FAULT_SLICE_GAP_MS_MOST = 1000
