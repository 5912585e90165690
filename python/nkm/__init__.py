"""nkm: the NKM crate system from Python, over its C libraries.

The crates a server knows, and one NKM7 32-bit digital-input module: its
input port, start and second marks with their counters, and streamed
acquisition read straight into NumPy arrays with the library's data check::

    import numpy as np
    import nkm

    print(nkm.crates())
    with nkm.Nkm7("NKM-0001", 3) as module:
        print(hex(module.read_port()))
        data = np.empty(200_001, np.uint32)
        marks = np.empty_like(data)
        with module.stream(20_000_000) as stream:
            count = stream.read_into(data, marks)
            stream.check(data, marks, count)

Nkm7.record() writes the stream into a raw, csv, vcd, sr or h5 file (split files,
triggered windows), as ``nkm stream`` does, and returns its Summary::

    with nkm.Nkm7("NKM-0001", 3) as module:
        summary = module.record("capture.sr", words=1_000_000)

Nkm7.measure() gives the timing of each line (edges, period, duty cycle,
pulse widths, glitches), as ``nkm measure`` does::

    with nkm.Nkm7("NKM-0001", 3) as module:
        measured = module.measure(rate=100_000, words=100_000)
        print(measured[3].period_min_words)   # 16

Crate.capture() records the modules of several slots of a crate in step, into
arrays of shape (modules, words) whose columns are the same instant in every
module, and Crate.record() into one file::

    with nkm.Crate("NKM-0001") as crate:
        taken = crate.capture([3, 4, 8], rate=1_000_000, words=2_000_000)
        summary = crate.record("crate.sr", "all", rate=1_000_000, seconds=2)

The package calls libnkmapi.so.1 and libnkm7api.so.1 through ctypes, and the
capture library libnkmcapture.so.1 for records and triggers, and needs
nothing else of them than their C ABI (nkmapi.h, nkm7api.h, nkmcapture.h).
It loads them from the folder that NKM_LIBRARY_DIR names, else through the loader's own search (an
installed package, LD_LIBRARY_PATH). The libraries find the crate server
through NKM_SERVER_ADDRESS and NKM_SERVER_PORT (default 127.0.0.1:7707) and wait
NKM_TIMEOUT_MS for each answer (default 3000); they read these when a crate or
module is opened, so a change of os.environ counts from the next open.

Errors: every negative result raises NkmError with the code and the library's
name and message for it; the subclasses NotOpenError, ModuleBusyError,
SettingsInUseError, NkmTimeoutError (also a TimeoutError), NkmConnectionError
(also a ConnectionError), DataCheckError, NotInStepError and OutOfStepError
name the meanings a caller acts on.
Arrays that the library cannot take are refused with TypeError or ValueError
before it is called.

Threads, as nkmapi.h and nkm7api.h state them: every function of the two
libraries may be called from any thread, and ctypes lets go of the GIL for each
call, so calls on different crates and modules run at once. Calls on one Crate
take turns. Calls on one Nkm7 may come from several threads: its requests (all
but read_into() and check()) take turns on the module's connection, each after
the one before, but read_into() and check(), which take turns with each other,
run beside them: another thread may read the port, make marks or read
time_marks while one waits in read_into(), and stopping the stream or closing
the module from another thread ends that wait with the words that came before.
A call that meets a close on another thread raises NotOpenError or
NkmConnectionError. The data check follows the order of its calls, so one
thread should read and check a stream. configure() writes the settings into
the module's record and sends them under the object's own lock, so that no
other configure() writes them meanwhile. While record() runs, the module's
stream is the capture library's: configure() raises RuntimeError, and
read_into() and check() of the same module would take its words; a close()
on another thread ends the record with NotOpenError or NkmConnectionError.
"""

from __future__ import annotations

try:
    import numpy as _numpy  # noqa: F401  (the streams' arrays)
except ImportError as _missing:
    # Debian's python3-numpy serves Debian's own interpreter only: another
    # python3 earlier on PATH, a pyenv one say, has no NumPy of its own.
    raise ImportError(
        "nkm needs NumPy: install python3-numpy and run Debian's /usr/bin/python3, or install "
        "numpy into this interpreter's environment") from _missing

from . import _library as _lib
from ._library import LibraryNotFoundError
from .crate import Crate, CrateInfo, crates
from .errors import (CaptureFileError, DataCheckError, ModuleBusyError, ModuleBusyWarning,
                     NkmConnectionError, NkmError, NkmTimeoutError, NotInStepError,
                     NotOpenError, OutOfStepError, SettingsInUseError)
from .module import MarkMode, Nkm7, Packet, Stream, TimeMarks
from .in_step import Capture
from .measure import LineMeasurement
from .session import ModuleSummary, Progress, Summary
from .trigger import Event, TriggerCondition, TriggerTimeoutError, parse_trigger

__version__ = "0.1.0"

SLOT_COUNT = _lib.SLOT_COUNT
CODE_NKM7 = _lib.CODE_NKM7
CODE_EMPTY = _lib.CODE_EMPTY
MIN_STREAM_RATE = _lib.MIN_STREAM_RATE
MAX_STREAM_RATE = _lib.MAX_STREAM_RATE
MARK_COUNTER_MASK = _lib.MARK_COUNTER_MASK
MARK_CHECK_SHIFT = _lib.MARK_CHECK_SHIFT
MARK_CHECK_MASK = _lib.MARK_CHECK_MASK
MARK_START_FLAG = _lib.MARK_START_FLAG
MARK_SECOND_FLAG = _lib.MARK_SECOND_FLAG


def library_versions() -> dict[str, str | None]:
    """The libraries' versions ("1.3.0"), by file name: the two device
    libraries and the capture library; None for a device library older than
    the version functions."""
    return {
        _lib.CRATE_LIBRARY: _lib.version(_lib.crate_library(), "NKM_Version"),
        _lib.MODULE_LIBRARY: _lib.version(_lib.module_library(), "NKM7_Version"),
        _lib.CAPTURE_LIBRARY: _lib.version(_lib.capture_library(), "NKMC_Version"),
    }


__all__ = [
    "CODE_EMPTY", "CODE_NKM7", "Crate", "CrateInfo", "DataCheckError", "LibraryNotFoundError",
    "MARK_CHECK_MASK", "MARK_CHECK_SHIFT", "MARK_COUNTER_MASK", "MARK_SECOND_FLAG",
    "MARK_START_FLAG", "MAX_STREAM_RATE", "MIN_STREAM_RATE", "MarkMode", "ModuleBusyError",
    "ModuleBusyWarning", "Nkm7", "NkmConnectionError", "NkmError", "NkmTimeoutError",
    "NotOpenError", "Packet", "SLOT_COUNT", "SettingsInUseError", "Stream", "TimeMarks", "crates", "library_versions",
    "Event", "TriggerCondition", "TriggerTimeoutError", "parse_trigger",
    "CaptureFileError", "Progress", "Summary",
    "Capture", "ModuleSummary", "NotInStepError", "OutOfStepError",
    "LineMeasurement",
]
