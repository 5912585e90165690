"""A capture session of libnkmcapture: the handle, its settings' errors as the
package's exceptions, and what the session tells (its summary, its progress).
Nkm7.record() runs one on a module; Nkm7.events() feeds one the words of the
package's own stream."""

from __future__ import annotations

import ctypes
import dataclasses
import json
import operator
import os
from typing import Any, Callable

from . import _library as lib
from .errors import CaptureFileError, NkmError, NotInStepError, error_for

# What a setting refuses a value with: the caller's mistake, told in the
# library's words.
_USAGE_CODES = (lib.NKMC_ERR_BAD_ARGUMENT, lib.NKMC_ERR_USAGE, lib.NKMC_ERR_BAD_TRIGGER,
                lib.NKMC_ERR_BAD_FORMAT)
_FILE_CODES = (lib.NKMC_ERR_OPEN, lib.NKMC_ERR_WRITE, lib.NKMC_ERR_OUTPUT_CLOSED)


def _text_of(call: Callable[[Any, int], int]) -> str:
    """A text that the library writes as snprintf does: asked for its length,
    then written whole."""
    length = call(None, 0)
    if length <= 0:
        return ""
    buffer = ctypes.create_string_buffer(length + 1)
    call(buffer, length + 1)
    return lib.text(buffer.value)


def check_trigger(condition: str) -> None:
    """Raises ValueError with the library's reason, which names the part, for
    a condition that does not parse; TypeError for one that is no str."""
    if not isinstance(condition, str):
        raise TypeError(f"a trigger is a str such as \"in3=r\", not {type(condition).__name__}")
    library = lib.capture_library()
    message = ctypes.create_string_buffer(512)
    result = library.NKMC_CheckTrigger(condition.encode(), message, len(message))
    if result < 0:
        raise ValueError(lib.text(message.value) or lib.text(library.NKMC_ResultMessage(result)))


def count(value: int | None, what: str) -> int:
    """A number of words, files or windows, as the library's uint64_t takes it:
    ctypes would wrap a negative one round silently."""
    if value is None:
        return 0
    number = operator.index(value)
    if not 0 <= number <= lib.UINT64_MAX:
        raise ValueError(f"{what} is 0 or more, not {number}")
    return number


def seconds_or_none(value: float | None) -> float:
    """Seconds as the library takes them, 0 for none."""
    return 0.0 if value is None else float(value)


@dataclasses.dataclass(frozen=True)
class Progress:
    """What a capture did so far, as Nkm7.record() hands it to ``progress``."""

    words: int
    """Words recorded so far."""
    words_asked: int | None
    """The capture's length in words; None when it has none."""
    events: int
    """Trigger words so far."""
    seconds: float
    """Since the stream started."""
    rate: float
    """Words a second so far."""
    faults_seen: bool
    """A check failure or a short packet came."""
    finishing: bool
    """The stream stopped; the files are being finished."""
    file: str
    """The newest file of a split capture, else ""."""


@dataclasses.dataclass(frozen=True)
class ModuleSummary:
    """How one module of a capture did: each of several recorded in step, or
    the one."""

    slot: int
    mark_source: bool
    """The module drove the start and second marks of the others."""
    words: int
    """Recorded, from its start-marked word, which is word 0 of the capture."""
    short_packets: int
    check_failures: int
    words_lost: int
    client_behind: int
    second_marks: int
    """Second marks in its words."""
    out_of_step: int
    """The mark source's second marks that this module had on another word,
    or not at all."""
    first_out_of_step_word: int | None
    """The capture's word of the mark source's first such mark; None for none."""
    first_out_of_step_offset: int | None
    """How many words later this module's own mark came there (negative:
    earlier); None for none, or when it had no mark near."""


def module_summary_of(raw: lib.NKMC_ModuleSummary) -> ModuleSummary:
    return ModuleSummary(
        slot=raw.Slot, mark_source=bool(raw.MarkSource), words=raw.Words,
        short_packets=raw.ShortPackets, check_failures=raw.CheckFailures,
        words_lost=raw.WordsLost, client_behind=raw.ClientBehind, second_marks=raw.SecondMarks,
        out_of_step=raw.OutOfStep,
        first_out_of_step_word=None if raw.FirstOutOfStepWord == lib.UINT64_MAX else
        raw.FirstOutOfStepWord,
        first_out_of_step_offset=None if raw.FirstOutOfStepWord == lib.UINT64_MAX or
        raw.FirstOutOfStepOffset == lib.INT64_MAX else raw.FirstOutOfStepOffset)


@dataclasses.dataclass(frozen=True)
class Summary:
    """What a capture did, with the keys of ``nkm stream --json`` as fields
    (None where that summary leaves a key out); ``json`` holds the whole
    object, keys this package does not know included."""

    end: str
    """"complete", "stopped at fault", "interrupted", "error", "output closed"
    or "trigger timeout"."""
    module: str | None = None
    rate: float | None = None
    words_asked: int | None = None
    words: int = 0
    packets: int = 0
    seconds: float = 0.0
    rate_held: float | None = None
    short_packets: int = 0
    short_packet_positions: tuple[int, ...] = ()
    check_failures: int = 0
    check_failure_positions: tuple[int, ...] = ()
    words_lost: int = 0
    check_failure_lost: tuple[int, ...] = ()
    client_behind: tuple[int, ...] = ()
    """The stream words where this process fell behind the stream: the
    module library's own ring had no room for what the server sent."""
    file_complete_seconds: float | None = None
    """From the stream's stop to the file complete."""
    files: dict | None = None
    """A split capture's: ``written``, ``first_kept``, ``last_kept``."""
    error: str | None = None
    signal: str | None = None
    trigger: dict | None = None
    """A triggered capture's: ``condition``, ``pre``, ``post``, ``repeat``,
    ``events``, ``event_list`` and ``timeout_seconds``."""
    out_of_step: int = 0
    """Modules in step: the second marks at which some module was out of
    step."""
    out_of_step_positions: tuple[int, ...] = ()
    """The capture's words of those marks (the first 1000)."""
    modules: tuple[ModuleSummary, ...] = ()
    """Each module's own ModuleSummary, in the capture's order (of slots);
    empty for words fed."""
    notices: tuple[str, ...] = ()
    """The library's lines for the person who started the capture: the rate
    the module runs at when it differs from the one asked, earlier numbered
    files of the same name that the capture leaves alone."""
    json: dict = dataclasses.field(default_factory=dict, repr=False, compare=False)

    @classmethod
    def from_json(cls, text: str) -> Summary:
        whole = json.loads(text)
        # The modules' summaries come from the library's records of them.
        known = {field.name for field in dataclasses.fields(cls)} - {"json", "modules"}
        values = {key: tuple(value) if isinstance(value, list) else value
                  for key, value in whole.items() if key in known}
        values.setdefault("end", "error")
        if values.get("words_asked") == lib.UINT64_MAX:
            values["words_asked"] = None
        return cls(**values, json=whole)


class Session:
    """One libnkmcapture session: NKMC_New to NKMC_Free."""

    def __init__(self) -> None:
        self._library = lib.capture_library()
        self._handle = ctypes.c_void_p()
        # The callbacks must outlive every call that may make them.
        self._callbacks: list = []
        result = self._library.NKMC_New(ctypes.byref(self._handle))
        if result < 0:
            raise MemoryError(lib.text(self._library.NKMC_ResultMessage(result)))

    # ---- settings -----------------------------------------------------------------
    def set(self, function: str, *arguments, what: str | None = None) -> int:
        """Calls a function of the session; raises for its error. ``what``
        names the caller's argument beside the library's reason for a value it
        refuses (NKMC_ERR_BAD_ARGUMENT)."""
        result = getattr(self._library, function)(self._handle, *arguments)
        if result == lib.NKMC_ERR_BAD_ARGUMENT and what:
            why = self.error_text()
            raise ValueError(f"{what} is out of range" + (f": {why}" if why else ""))
        if result < 0:
            raise self.error(result, function)
        return result

    def set_output(self, path: str | os.PathLike | None, format: str | None) -> None:
        raw_path = None if path is None else os.fsencode(path)
        if format is not None and not isinstance(format, str):
            raise TypeError(f"format is a str such as \"sr\", not {type(format).__name__}")
        self.set("NKMC_SetOutput", raw_path, None if format is None else format.encode())

    def keep(self, callback: Any) -> Any:
        self._callbacks.append(callback)
        return callback

    # ---- what it tells ------------------------------------------------------------
    def error_text(self) -> str:
        return _text_of(lambda buffer, size: self._library.NKMC_ErrorText(self._handle, buffer,
                                                                          size))

    def summary(self) -> Summary:
        whole = Summary.from_json(_text_of(
            lambda buffer, size: self._library.NKMC_SummaryJson(self._handle, buffer, size)))
        modules = self.module_summaries()
        return dataclasses.replace(whole, modules=modules) if modules else whole

    def measurement_json(self) -> str:
        """NKMC_MeasurementJson once the session ended."""
        length = self._library.NKMC_MeasurementJson(self._handle, None, 0)
        if length < 0:
            raise self.error(length, "NKMC_MeasurementJson")
        return _text_of(lambda buffer, size: self._library.NKMC_MeasurementJson(
            self._handle, buffer, size))

    def end(self) -> int:
        """The summary's End (NKMC_END_...)."""
        summary = lib.NKMC_Summary(Size=ctypes.sizeof(lib.NKMC_Summary))
        self.set("NKMC_GetSummary", ctypes.byref(summary))
        return summary.End

    def module_summaries(self) -> tuple[ModuleSummary, ...]:
        """Each module's summary; none from a library older than them."""
        if getattr(self._library, "NKMC_ModuleCount", None) is None:
            return ()
        modules = []
        for index in range(self._library.NKMC_ModuleCount(self._handle)):
            raw = lib.NKMC_ModuleSummary(Size=ctypes.sizeof(lib.NKMC_ModuleSummary))
            self.set("NKMC_GetModuleSummary", index, ctypes.byref(raw))
            modules.append(module_summary_of(raw))
        return tuple(modules)

    def places(self, kind: int) -> tuple[tuple[int, int], ...]:
        """(stream word, words lost there) of each place of one kind."""
        kept = self.set("NKMC_GetPlaces", kind, None, None, 0)
        if kept <= 0:
            return ()
        words = (ctypes.c_uint64 * kept)()
        lost = (ctypes.c_uint64 * kept)()
        kept = min(kept, self.set("NKMC_GetPlaces", kind, words, lost, kept))
        return tuple((words[i], lost[i]) for i in range(kept))

    def progress(self) -> Progress:
        now = lib.NKMC_Progress()
        self.set("NKMC_GetProgress", ctypes.byref(now))
        return progress_of(now)

    def error(self, code: int, function: str, summary: Summary | None = None) -> Exception:
        """The exception for an error code of the session's function: the
        caller's mistakes as ValueError, in the library's words; a module
        library's failure as the package's NkmError for its code."""
        text = self.error_text() or lib.text(self._library.NKMC_ResultMessage(code))
        if code in _USAGE_CODES:
            return ValueError(text)
        if code == lib.NKMC_ERR_MODULE:
            module_code = self._library.NKMC_ModuleResult(self._handle)
            if module_code < 0:
                module_error = error_for(module_code, function, texts_of="NKM7_")
                module_error.summary = summary
                return module_error
        if code == lib.NKMC_ERR_NO_MEMORY:
            return MemoryError(text)
        name = lib.text(self._library.NKMC_ResultName(code))
        if code == lib.NKMC_ERR_NOT_IN_STEP:
            return NotInStepError(code, name, text, function, summary=summary)
        if code in _FILE_CODES:
            return CaptureFileError(code, name, text, function, summary=summary)
        error = NkmError(code, name, text, function)
        error.summary = summary
        return error

    # ---- the end ------------------------------------------------------------------
    def close(self) -> None:
        """Stops a session that still records, has its files finished, frees it."""
        handle, self._handle = self._handle, ctypes.c_void_p()
        if handle:
            self._library.NKMC_Free(handle)

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()


def progress_of(now: lib.NKMC_Progress) -> Progress:
    return Progress(words=now.Words,
                    words_asked=None if now.WordsAsked == lib.UINT64_MAX else now.WordsAsked,
                    events=now.Events, seconds=now.Seconds, rate=now.Rate,
                    faults_seen=bool(now.FaultsSeen), finishing=bool(now.Finishing),
                    file=lib.text(now.File))
