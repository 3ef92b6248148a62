"""The library's C exports through ctypes, where the library is found, and the error of an export that
refuses.

ctypes releases the GIL for the length of every foreign call, which the library needs: its threads call back
into Python (taking the GIL) while an export of ours may be waiting for those very threads.
"""
from __future__ import annotations

import ctypes
import os
from pathlib import Path

LIBRARY_NAME = "libzelktcp_rdr_simul.so"
MAX_READERS = 64
ALL_READERS = 255
DEFAULT_OPERATOR_KEY = bytes(range(0x00, 0x10))
DEFAULT_ADMIN_KEY = bytes(range(0xF0, 0x100))


class ZelkTcpError(RuntimeError):
    """An export refused: the message says which, and the likely reason."""


class ReaderStatus(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_ushort),
        ("connected", ctypes.c_int),
        ("client_address", ctypes.c_ubyte * 4),
        ("client_port", ctypes.c_ushort),
        ("link_state", ctypes.c_int),
        ("host_present", ctypes.c_int),
    ]


class Fault(ctypes.Structure):
    _fields_ = [
        ("direction", ctypes.c_int),
        ("action", ctypes.c_int),
        ("permille", ctypes.c_int),
        ("count", ctypes.c_int),
        ("param_ms", ctypes.c_int),
        ("block_kind", ctypes.c_int),
    ]


COUNTER_NAMES = (
    "connections", "connections_refused", "frames_from_host", "frames_to_host", "bytes_from_host",
    "bytes_to_host", "frames_refused", "auth_ok", "auth_failed", "commands", "admin_refused", "tags_sent",
    "tags_dropped", "idle_timeouts", "faults_applied",
)


class ReaderCounters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_ulonglong) for name in COUNTER_NAMES]


ConnectCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)
DisconnectCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)
LedCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int)
BuzzerCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int)
# The byte arguments are raw pointers: the bytes are valid during the call only and are copied at once.
FrameCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
BlockCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
ConsoleCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int)

_u8 = ctypes.c_ubyte
_pu8 = ctypes.c_char_p
_PROTOTYPES = {
    "ZelkTcp_InitReaderLibrary": (),
    "ZelkTcp_SetReaderCallbacks": (ConnectCallback, DisconnectCallback, LedCallback, BuzzerCallback),
    "ZelkTcp_EnableReader": (_u8, ctypes.c_ushort),
    "ZelkTcp_EnableReaderOnFreePort": (_u8,),
    "ZelkTcp_DisableReader": (_u8,),
    "ZelkTcp_ReaderPushConfig": (_u8, _u8, _pu8, _u8),
    "ZelkTcp_ReaderSendTag": (_u8, ctypes.c_char_p),
    "ZelkTcp_ReaderSendTagRemoved": (_u8,),
    "ZelkTcp_ReadersStart": (),
    "ZelkTcp_ReadersStop": (),
    "ZelkTcp_SetSecuritySettings": (_pu8, _pu8, _u8),
    "ZelkTcp_SetReaderId": (_u8, _pu8),
    "ZelkTcp_GetReaderStatus": (_u8, ctypes.POINTER(ReaderStatus)),
    "ZelkTcp_AddReaderFault": (_u8, ctypes.POINTER(Fault)),
    "ZelkTcp_ClearReaderFaults": (_u8,),
    "ZelkTcp_SetFaultSeed": (ctypes.c_uint,),
    "ZelkTcp_SetReaderBusy": (_u8, ctypes.c_int),
    "ZelkTcp_GetReaderCounters": (_u8, ctypes.POINTER(ReaderCounters)),
    "ZelkTcp_ResetReaderCounters": (_u8,),
    "ZelkTcp_SetTapCallbacks": (FrameCallback, BlockCallback),
    "ZelkTcp_SetConsoleCallback": (ConsoleCallback,),
    "ZelkTcp_SetTraceDetail": (ctypes.c_int,),
    "ZelkTcp_FormatCard": (ctypes.c_char_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int),
    "ZelkTcp_CheckTagText": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int),
    "ZelkTcp_ShutdownReaderLibrary": (),
}


def installed_path() -> str | None:
    """The library the install put beside this package (cmake --install writes its path, relative to the
    package, into library-path), or None for a package that was not installed so."""
    package = Path(__file__).resolve().parent
    try:
        written = (package / "library-path").read_text().strip()
    except FileNotFoundError:
        return None
    return os.path.normpath(package / written)


def candidate_paths() -> list[str]:
    """Where the library is looked for, in order: ZELKTCP_LIBRARY, the library installed with this package,
    the build tree beside this package's folder (python/../build/src), then the loader's own search."""
    explicit = os.environ.get("ZELKTCP_LIBRARY")
    if explicit:
        return [explicit]
    found = []
    installed = installed_path()
    if installed:
        found.append(installed)
    source_root = Path(__file__).resolve().parent.parent.parent
    for build in ("build", "build-release", "build-debug"):
        path = source_root / build / "src" / LIBRARY_NAME
        if path.exists():
            found.append(str(path))
    found += [LIBRARY_NAME + ".1", LIBRARY_NAME]
    return found


def load() -> ctypes.CDLL:
    """Loads the library once per process and declares every export's prototype."""
    errors = []
    for path in candidate_paths():
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            errors.append(f"{path}: {error}")
            continue
        for name, arguments in _PROTOTYPES.items():
            function = getattr(lib, name)
            function.argtypes = arguments
            function.restype = ctypes.c_int
        return lib
    raise OSError(
        "libzelktcp_rdr_simul.so not found; set ZELKTCP_LIBRARY to its path, build it in ../build beside "
        "the package, or install it with the package (cmake --install). Tried: " + "; ".join(errors))


_lib: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    global _lib
    if _lib is None:
        _lib = load()
    return _lib
