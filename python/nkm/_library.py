"""The three C libraries through ctypes: their records, constants and
functions, declared as nkmapi.h, nkm7api.h and nkmcapture.h declare them.

The libraries are loaded on first use, so that ``import nkm`` and ``help(nkm)``
work on a machine without them. ``NKM_LIBRARY_DIR`` names a folder to load them
from (a build tree's ``lib/``); without it the loader's own search finds them
by their SONAMEs, as it finds them for any installed program.
"""

from __future__ import annotations

import ctypes
import functools
import os
from ctypes import (c_char, c_char_p, c_double, c_int32, c_uint8, c_uint16, c_uint32, c_uint64,
                    c_void_p)

LIBRARY_DIR_VARIABLE = "NKM_LIBRARY_DIR"
CRATE_LIBRARY = "libnkmapi.so.1"
MODULE_LIBRARY = "libnkm7api.so.1"
CAPTURE_LIBRARY = "libnkmcapture.so.1"

# ---- nkmapi.h -------------------------------------------------------------------
SERIAL_LENGTH = 16
MAX_CRATES = 16
SLOT_COUNT = 16
CODE_NKM7 = 0x0707
CODE_EMPTY = 0x0000

NKM_OK = 0
ERR_BAD_RECORD = -1
ERR_BAD_ARGUMENT = -2
ERR_NOT_OPEN = -3
ERR_ALREADY_OPEN = -4
ERR_CONNECT = -5
ERR_TIMEOUT = -6
ERR_CONNECTION_LOST = -7
ERR_PROTOCOL = -8
ERR_UNKNOWN_CRATE = -9
ERR_MODULE_BUSY = -10
ERR_NO_RESOURCES = -11
ERR_SERVER = -12
ERR_NOT_CRATE = -13
ERR_BAD_SETTING = -14
ERR_UNRESOLVED = -15
ERR_INHERITED = -16
ERR_BAD_SLOT = -20
ERR_NO_MODULE = -21
ERR_BAD_RATE = -22
ERR_BAD_MODE = -23
ERR_NO_STREAM = -24
ERR_MODULE_FAULT = -25
ERR_SETTINGS_IN_USE = -26
ERR_DATA_CHECK = -4046

# ---- nkm7api.h ------------------------------------------------------------------
MARK_INTERNAL = 0
MARK_INTERNAL_OUTPUT = 1
MARK_EXTERNAL = 2
MIN_STREAM_RATE = 1.0
MAX_STREAM_RATE = 20_000_000.0
MARK_COUNTER_MASK = 0x000FFFFF
MARK_CHECK_SHIFT = 20
MARK_CHECK_MASK = 0x0FF00000
MARK_START_FLAG = 0x40000000
MARK_SECOND_FLAG = 0x80000000
INT32_MAX = 2**31 - 1


class TCrateChannel(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("ServerAddress", c_uint32),
        ("ServerPort", c_uint16),
        ("CrateSerial", c_char * SERIAL_LENGTH),
        ("LibraryPrivate", c_uint8 * 14),
    ]


class TModuleRecord(ctypes.Structure):
    _fields_ = [
        ("LibraryPrivate0", c_uint8 * 32),
        ("TimeMarks", c_uint32),
        ("LibraryPrivate1", c_uint8 * 4),
        ("StreamRate", c_double),
        ("SecondMarkMode", c_int32),
        ("StartMarkMode", c_int32),
        ("LibraryPrivate2", c_uint8 * 64),
    ]


# The headers' static_asserts, for a record laid out wrongly here would be
# written past its end by the library.
assert ctypes.sizeof(TCrateChannel) == 36 and TCrateChannel.CrateSerial.offset == 6
assert ctypes.sizeof(TModuleRecord) == 120 and TModuleRecord.TimeMarks.offset == 32
assert TModuleRecord.StreamRate.offset == 40 and TModuleRecord.StartMarkMode.offset == 52

SerialTable = (c_char * SERIAL_LENGTH) * MAX_CRATES
CodeTable = c_uint16 * SLOT_COUNT

_channel_p = ctypes.POINTER(TCrateChannel)
_module_p = ctypes.POINTER(TModuleRecord)
_int32_p = ctypes.POINTER(c_int32)
_uint32_p = ctypes.POINTER(c_uint32)
_uint64_p = ctypes.POINTER(c_uint64)

# name: (result type, argument types). Data and marks go as plain addresses, so
# a NumPy array's buffer is passed without a ctypes object made for it.
_CRATE_FUNCTIONS = {
    "NKM_Init": (c_int32, [_channel_p]),
    "NKM_Open": (c_int32, [_channel_p]),
    "NKM_GetCrates": (c_int32, [_channel_p, ctypes.POINTER(SerialTable)]),
    "NKM_GetCrateModules": (c_int32, [_channel_p, ctypes.POINTER(CodeTable)]),
    "NKM_Close": (c_int32, [_channel_p]),
    "NKM_ResultName": (c_char_p, [c_int32]),
    "NKM_ResultMessage": (c_char_p, [c_int32]),
}
_MODULE_FUNCTIONS = {
    "NKM7_Init": (c_int32, [_module_p]),
    "NKM7_Open": (c_int32, [_module_p, c_uint32, c_uint16, c_char_p, c_int32]),
    "NKM7_Close": (c_int32, [_module_p]),
    "NKM7_Config": (c_int32, [_module_p]),
    "NKM7_MakeStartMark": (c_int32, [_module_p]),
    "NKM7_StartSecondMark": (c_int32, [_module_p]),
    "NKM7_StopSecondMark": (c_int32, [_module_p]),
    "NKM7_ReadPort": (c_int32, [_module_p, _uint32_p]),
    "NKM7_StartStreamRead": (c_int32, [_module_p]),
    "NKM7_StopStreamRead": (c_int32, [_module_p]),
    "NKM7_Recv": (c_int32, [_module_p, c_void_p, c_void_p, c_int32, c_int32]),
    "NKM7_ProcessData": (c_int32, [_module_p, c_void_p, c_void_p, _int32_p]),
    "NKM7_LostWords": (c_int32, [_module_p, _int32_p, _uint64_p, c_int32]),
    "NKM7_ResultName": (c_char_p, [c_int32]),
    "NKM7_ResultMessage": (c_char_p, [c_int32]),
}
# Added in later versions of the libraries (the versions in 1.1, the ring's
# losses in 1.3); an older build of the same ABI lacks them.
_OPTIONAL_FUNCTIONS = {
    "NKM_Version": (c_char_p, []),
    "NKM7_Version": (c_char_p, []),
    "NKM7_LostWordsInRing": (c_int32, [_module_p, _uint64_p, c_int32]),
}


# ---- nkmcapture.h ----------------------------------------------------------------
NKMC_OK = 0
NKMC_DONE = 1
NKMC_RUNNING = 2
NKMC_ERR_BAD_SESSION = -1
NKMC_ERR_BAD_ARGUMENT = -2
NKMC_ERR_USAGE = -3
NKMC_ERR_BAD_TRIGGER = -4
NKMC_ERR_BAD_FORMAT = -5
NKMC_ERR_STATE = -6
NKMC_ERR_OPEN = -7
NKMC_ERR_WRITE = -8
NKMC_ERR_OUTPUT_CLOSED = -9
NKMC_ERR_MODULE = -10
NKMC_ERR_NO_MEMORY = -11
NKMC_ERR_NOT_REPAIRABLE = -12
NKMC_ERR_NOT_IN_STEP = -13

NKMC_ON_ERROR_STOP = 0
NKMC_ON_ERROR_CONTINUE = 1

NKMC_END_COMPLETE = 0
NKMC_END_STOPPED_AT_FAULT = 1
NKMC_END_STOPPED = 2
NKMC_END_ERROR = 3
NKMC_END_OUTPUT_CLOSED = 4
NKMC_END_TRIGGER_TIMEOUT = 5

NKMC_PLACES_SHORT_PACKETS = 0
NKMC_PLACES_CHECK_FAILURES = 1
NKMC_PLACES_CLIENT_BEHIND = 2
NKMC_HISTOGRAM_BINS = 64
UINT64_MAX = 2**64 - 1
INT64_MAX = 2**63 - 1
MAX_MODULES_IN_STEP = 16


class NKMC_Progress(ctypes.Structure):
    _fields_ = [
        ("Words", c_uint64),
        ("WordsAsked", c_uint64),
        ("Events", c_uint64),
        ("Seconds", c_double),
        ("Rate", c_double),
        ("FaultsSeen", c_int32),
        ("Finishing", c_int32),
        ("File", c_char * 256),
    ]


class NKMC_Event(ctypes.Structure):
    _fields_ = [
        ("Number", c_uint64),
        ("TriggerWord", c_uint64),
        ("FirstWord", c_uint64),
        ("Words", c_uint64),
        ("TriggerIndex", c_uint64),
        ("Data", ctypes.POINTER(c_uint32)),
        ("Marks", ctypes.POINTER(c_uint32)),
        ("PreShort", c_int32),
        ("PostShort", c_int32),
        ("File", c_char_p),
        ("FileWord", c_uint64),
        ("Modules", c_int32),
        ("Reserved", c_int32),
        ("Stride", c_uint64),
    ]


class NKMC_Summary(ctypes.Structure):
    _fields_ = [
        ("Size", c_uint32),
        ("End", c_int32),
        ("Signal", c_int32),
        ("Continuous", c_int32),
        ("Rate", c_double),
        ("WordsAsked", c_uint64),
        ("Words", c_uint64),
        ("Packets", c_uint64),
        ("Seconds", c_double),
        ("RateHeld", c_double),
        ("ShortPackets", c_uint64),
        ("CheckFailures", c_uint64),
        ("WordsLost", c_uint64),
        ("ClientBehind", c_uint64),
        ("Events", c_uint64),
        ("FilesWritten", c_uint64),
        ("FileCompleteSeconds", c_double),
        ("Modules", c_int32),
        ("Reserved", c_int32),
        ("OutOfStep", c_uint64),
    ]


class NKMC_ModuleSummary(ctypes.Structure):
    _fields_ = [
        ("Size", c_uint32),
        ("Slot", c_int32),
        ("MarkSource", c_int32),
        ("Reserved", c_int32),
        ("Words", c_uint64),
        ("ShortPackets", c_uint64),
        ("CheckFailures", c_uint64),
        ("WordsLost", c_uint64),
        ("ClientBehind", c_uint64),
        ("SecondMarks", c_uint64),
        ("OutOfStep", c_uint64),
        ("FirstOutOfStepWord", c_uint64),
        ("FirstOutOfStepOffset", ctypes.c_int64),
    ]


class NKMC_Words(ctypes.Structure):
    _fields_ = [
        ("FirstWord", c_uint64),
        ("Count", c_uint64),
        ("Stride", c_uint64),
        ("Modules", c_int32),
        ("Reserved", c_int32),
        ("Data", ctypes.POINTER(c_uint32)),
        ("Marks", ctypes.POINTER(c_uint32)),
    ]


# The callbacks: ctypes takes the GIL for each call, on whichever thread the
# library makes it.
ProgressFn = ctypes.CFUNCTYPE(None, c_void_p, ctypes.POINTER(NKMC_Progress))
NoticeFn = ctypes.CFUNCTYPE(None, c_void_p, c_char_p)
EventFn = ctypes.CFUNCTYPE(c_int32, c_void_p, ctypes.POINTER(NKMC_Event))
WordsFn = ctypes.CFUNCTYPE(c_int32, c_void_p, ctypes.POINTER(NKMC_Words))

_session_p = c_void_p
_size_t = ctypes.c_size_t
_CAPTURE_FUNCTIONS = {
    "NKMC_ResultName": (c_char_p, [c_int32]),
    "NKMC_ResultMessage": (c_char_p, [c_int32]),
    "NKMC_Version": (c_char_p, []),
    "NKMC_FormatCount": (c_int32, []),
    "NKMC_FormatName": (c_char_p, [c_int32]),
    "NKMC_CheckTrigger": (c_int32, [c_char_p, c_char_p, _size_t]),
    "NKMC_RepairSr": (c_int32, [c_char_p, c_char_p, c_char_p, _size_t]),
    "NKMC_New": (c_int32, [ctypes.POINTER(_session_p)]),
    "NKMC_Free": (None, [_session_p]),
    "NKMC_SetModule": (c_int32, [_session_p, _module_p, c_char_p, c_int32]),
    "NKMC_SetRate": (c_int32, [_session_p, c_double]),
    "NKMC_SetOutput": (c_int32, [_session_p, c_char_p, c_char_p]),
    "NKMC_SetWords": (c_int32, [_session_p, c_uint64]),
    "NKMC_SetSeconds": (c_int32, [_session_p, c_double]),
    "NKMC_SetContinuous": (c_int32, [_session_p, c_int32]),
    "NKMC_SetPacket": (c_int32, [_session_p, c_int32, c_int32]),
    "NKMC_SetOnError": (c_int32, [_session_p, c_int32]),
    "NKMC_SetSplit": (c_int32, [_session_p, c_uint64, c_double, c_uint64]),
    "NKMC_SetTrigger": (c_int32, [_session_p, c_char_p, c_uint64, c_uint64, c_uint64, c_double]),
    "NKMC_SetGtkw": (c_int32, [_session_p, c_int32]),
    "NKMC_SetProgress": (c_int32, [_session_p, ProgressFn, c_void_p, c_int32]),
    "NKMC_SetNotice": (c_int32, [_session_p, NoticeFn, c_void_p]),
    "NKMC_SetEventSink": (c_int32, [_session_p, EventFn, c_void_p]),
    "NKMC_Run": (c_int32, [_session_p]),
    "NKMC_Start": (c_int32, [_session_p]),
    "NKMC_Wait": (c_int32, [_session_p, c_int32]),
    "NKMC_Stop": (c_int32, [_session_p, c_int32]),
    "NKMC_EndAfterWrites": (c_int32, [c_int32]),
    "NKMC_Begin": (c_int32, [_session_p]),
    "NKMC_Feed": (c_int32, [_session_p, c_void_p, c_void_p, _size_t]),
    "NKMC_FeedFault": (c_int32, [_session_p, c_uint64, c_int32]),
    "NKMC_End": (c_int32, [_session_p]),
    "NKMC_GetSummary": (c_int32, [_session_p, ctypes.POINTER(NKMC_Summary)]),
    "NKMC_GetPlaces": (c_int32, [_session_p, c_int32, _uint64_p, _uint64_p, c_int32]),
    "NKMC_GetProgress": (c_int32, [_session_p, ctypes.POINTER(NKMC_Progress)]),
    "NKMC_SummaryJson": (c_int32, [_session_p, c_char_p, _size_t]),
    "NKMC_SummaryText": (c_int32, [_session_p, c_char_p, _size_t]),
    "NKMC_ErrorText": (c_int32, [_session_p, c_char_p, _size_t]),
    "NKMC_ModuleResult": (c_int32, [_session_p]),
}
# Modules recorded in step came with a later capture library: an older one
# records one module, and a recording of several says what it lacks
# (in_step_function).
IN_STEP_FUNCTIONS = {
    "NKMC_AddModule": (c_int32, [_session_p, _module_p, c_char_p, c_int32]),
    "NKMC_SetMarkSource": (c_int32, [_session_p, c_int32]),
    "NKMC_ModuleCount": (c_int32, [_session_p]),
    "NKMC_GetModuleSummary": (c_int32, [_session_p, c_int32,
                                        ctypes.POINTER(NKMC_ModuleSummary)]),
    "NKMC_SetWordSink": (c_int32, [_session_p, WordsFn, c_void_p]),
}
_OPTIONAL_FUNCTIONS.update(IN_STEP_FUNCTIONS)
# Since 1.2: the h5 format's compression.
_OPTIONAL_FUNCTIONS["NKMC_SetCompression"] = (c_int32, [_session_p, c_char_p])
# Line measurements came with 1.2: measure() from an older library says what
# it lacks (measure_function).
MEASURE_FUNCTIONS = {
    "NKMC_SetMeasure": (c_int32, [_session_p, c_uint32, c_uint64, c_int32]),
    "NKMC_MeasurementJson": (c_int32, [_session_p, c_char_p, _size_t]),
}
_OPTIONAL_FUNCTIONS.update(MEASURE_FUNCTIONS)


class LibraryNotFoundError(OSError):
    """A device library, or a function the package needs from it, is missing."""


def _load(soname: str, functions: dict) -> ctypes.CDLL:
    folder = os.environ.get(LIBRARY_DIR_VARIABLE)
    path = os.path.join(folder, soname) if folder else soname
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        where = (f"in {folder} ({LIBRARY_DIR_VARIABLE})" if folder else
                 f"on the loader's path (install its package, or name its folder in "
                 f"{LIBRARY_DIR_VARIABLE})")
        raise LibraryNotFoundError(f"{soname} cannot be loaded {where}: {error}") from None
    for name, (result, arguments) in functions.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise LibraryNotFoundError(f"{path} has no function {name}") from None
        function.restype = result
        function.argtypes = arguments
    for name, (result, arguments) in _OPTIONAL_FUNCTIONS.items():
        function = getattr(library, name, None)
        if function is not None:
            function.restype = result
            function.argtypes = arguments
    return library


@functools.lru_cache(maxsize=None)
def crate_library() -> ctypes.CDLL:
    """libnkmapi.so.1, its functions declared."""
    return _load(CRATE_LIBRARY, _CRATE_FUNCTIONS)


@functools.lru_cache(maxsize=None)
def module_library() -> ctypes.CDLL:
    """libnkm7api.so.1, its functions declared."""
    return _load(MODULE_LIBRARY, _MODULE_FUNCTIONS)


@functools.lru_cache(maxsize=None)
def capture_library() -> ctypes.CDLL:
    """libnkmcapture.so.1, its functions declared. The module library is loaded
    first, from the same place: the capture library then uses that one, whose
    records the package's Nkm7 objects hold."""
    module_library()
    return _load(CAPTURE_LIBRARY, _CAPTURE_FUNCTIONS)


def newer_function(name: str, lacking: str):
    """A function of the capture library that came after 1.0; raises
    LibraryNotFoundError, saying what the older library cannot (`lacking`),
    when it has none."""
    function = getattr(capture_library(), name, None)
    if function is None:
        raise LibraryNotFoundError(
            f"{CAPTURE_LIBRARY} (version {version(capture_library(), 'NKMC_Version')}) has no "
            f"function {name}: {lacking}")
    return function


def in_step_function(name: str):
    """A function of the capture library's modules in step."""
    return newer_function(name, "it records one module at a time, not several in step")


def compression_function():
    """NKMC_SetCompression, of the h5 format's compression."""
    return newer_function("NKMC_SetCompression", "it writes h5 files uncompressed only")


def measure_function(name: str):
    """A function of the capture library's line measurements."""
    return newer_function(name, "it measures no lines")


def text(raw: bytes | None) -> str:
    return raw.decode("utf-8", "replace") if raw is not None else ""


def version(library: ctypes.CDLL, name: str) -> str | None:
    function = getattr(library, name, None)
    return text(function()) if function is not None else None
