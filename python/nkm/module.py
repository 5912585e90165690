"""An NKM7 digital-input module through libnkm7api: the input port, marks and
their counters, and the stream read into caller-owned NumPy arrays."""

from __future__ import annotations

import contextlib
import ctypes
import enum
import operator
import os
import threading
import time
import warnings
from types import TracebackType
from typing import Callable, Iterable, Iterator, NamedTuple

import numpy as np

from . import _library as lib
from .crate import decode_serial, encode_serial, server_endpoint
from . import measure as _measure
from . import record as _record
from . import trigger as _trigger
from .session import Progress, Summary
from .errors import ModuleBusyWarning, NkmError, check, error_for

_UINT32 = np.dtype(np.uint32)
_WORD_BYTES = _UINT32.itemsize
# A long receive waits in slices of this many milliseconds: Python runs its
# signal handlers only between them, so a Ctrl-C is seen within one slice.
_RECEIVE_SLICE_MS = 100


class MarkMode(enum.IntEnum):
    """Where a module's start or second marks come from."""

    INTERNAL = lib.MARK_INTERNAL
    """The module makes the marks."""
    INTERNAL_OUTPUT = lib.MARK_INTERNAL_OUTPUT
    """The module makes them and passes them on to its output."""
    EXTERNAL = lib.MARK_EXTERNAL
    """Marks come from the module's input only."""


class TimeMarks(NamedTuple):
    """The module's mark counters since the open, each wrapping at 65536."""

    start: int
    second: int


class Packet(NamedTuple):
    """One packet of a stream: each data word and its time-mark word at the
    same index (``nkm.MARK_COUNTER_MASK`` and the flags take the mark word
    apart)."""

    data: np.ndarray
    marks: np.ndarray


def _int32(value: int, what: str) -> int:
    number = operator.index(value)
    if not -2**31 <= number <= lib.INT32_MAX:
        raise ValueError(f"{what} {number} does not fit a 32-bit signed integer")
    return number


def _stream_arrays(data: np.ndarray, marks: np.ndarray, writable: bool) -> int:
    """The number of words the two arrays hold; refuses arrays the library
    cannot take as they are, before it is called."""
    for name, array in (("data", data), ("marks", marks)):
        if not isinstance(array, np.ndarray):
            raise TypeError(f"{name} must be a numpy.ndarray of uint32, not {type(array).__name__}")
        if array.dtype != _UINT32:
            raise TypeError(f"{name} must have dtype uint32 in native byte order, "
                            f"not {array.dtype.str}")
        if array.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
        flags = array.flags
        if not flags.c_contiguous:
            raise ValueError(f"{name} must be contiguous (a slice with a step is not; "
                             f"numpy.ascontiguousarray makes a copy that is)")
        if writable and not flags.writeable:
            raise ValueError(f"{name} is read-only; the stream's words are written into it")
    if data.shape != marks.shape:
        raise ValueError(f"data and marks must have the same length, not {data.shape[0]} "
                         f"and {marks.shape[0]}")
    if data.shape[0] > lib.INT32_MAX:
        raise ValueError(f"at most {lib.INT32_MAX} words a call, not {data.shape[0]}")
    return data.shape[0]


def _buffers(data: np.ndarray, marks: np.ndarray, writable: bool) -> tuple[int, int | None,
                                                                        int | None]:
    """The number of words and the two buffers' addresses, taken from the
    arrays at each call and never kept: an array's buffer can be replaced or
    moved between two calls. Refuses, as _stream_arrays does, arrays the library
    cannot take."""
    count = 0
    if (type(data) is np.ndarray and type(marks) is np.ndarray and data.dtype is _UINT32
            and marks.dtype is _UINT32 and data.ndim == 1 and data.shape == marks.shape
            and 0 < data.shape[0] <= lib.INT32_MAX):
        # The common case at the least cost: ctypes takes only a writable,
        # contiguous buffer, so a failure here is told apart below.
        try:
            data_address = ctypes.addressof(ctypes.c_char.from_buffer(data))
            marks_address = ctypes.addressof(ctypes.c_char.from_buffer(marks))
            count = data.shape[0]
        except (TypeError, ValueError, BufferError):
            pass
    if not count:
        count = _stream_arrays(data, marks, writable)
        if not count:
            return 0, None, None
        data_address, marks_address = data.ctypes.data, marks.ctypes.data
    if writable and abs(data_address - marks_address) < count * _WORD_BYTES:
        raise ValueError("data and marks must not share memory")
    return count, data_address, marks_address


class Nkm7:
    """An open NKM7 module: ``with nkm.Nkm7("NKM-0001", 3) as module:``.

    The module opens when the object is made, through its own connection to
    the server named by NKM_SERVER_ADDRESS and NKM_SERVER_PORT (default
    127.0.0.1:7707), and closes on ``close()``, at the end of the ``with``
    block (also on an exception), or when the object is collected; closing
    stops a running stream.

    When another client holds the module too, the library opens it all the
    same (``NKM7_ERR_MODULE_BUSY``): the object is open and usable, ``busy`` is
    True and a ModuleBusyWarning is issued. With ``allow_busy=False`` such an
    open closes the module again and raises ModuleBusyError. Any other failure
    raises NkmError and leaves nothing open.

    Args:
        serial: the crate's serial, 1 to 16 bytes.
        slot: the slot, 1 to 16.
        allow_busy: whether a module another client holds counts as opened.
    """

    def __init__(self, serial: str | bytes, slot: int, *, allow_busy: bool = True) -> None:
        raw = encode_serial(serial)
        self.serial: str = decode_serial(raw)
        self.slot: int = _int32(slot, "slot")
        self.busy: bool = False
        self._library = lib.module_library()
        self._record = lib.TModuleRecord()
        self._pointer = ctypes.byref(self._record)
        self._open = False
        self._recording = False
        self._state_lock = threading.Lock()
        check(self._library.NKM7_Init(self._pointer), "NKM7_Init")
        address, port = server_endpoint()
        opened = self._library.NKM7_Open(self._pointer, address, port,
                                         ctypes.create_string_buffer(raw, lib.SERIAL_LENGTH + 1),
                                         self.slot)
        if opened != lib.ERR_MODULE_BUSY:
            check(opened, "NKM7_Open")
            self._open = True
            return
        self._open = True
        self.busy = True
        if not allow_busy:
            self.close()
            raise error_for(opened, "NKM7_Open")
        try:
            warnings.warn(ModuleBusyWarning(
                f"{self.serial} slot {self.slot} is held by another client too; it is open"),
                stacklevel=2)
        except BaseException:
            # The warning was made an error: nobody gets the object to close.
            self.close()
            raise

    # ---- calls ------------------------------------------------------------------
    def _call(self, name: str, *arguments) -> int:
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, name)
        return check(getattr(self._library, name)(self._pointer, *arguments), name)

    def read_port(self) -> int:
        """Reads the 32-bit input port once: port 1 in bits 0..7 up to port 4 in
        bits 24..31."""
        value = ctypes.c_uint32()
        self._call("NKM7_ReadPort", ctypes.byref(value))
        return value.value

    def configure(self, rate: float | None = None, second_mark_mode: int | None = None,
                  start_mark_mode: int | None = None) -> float:
        """Sends the stream rate (words per second, 1 to 20,000,000) and the
        mark modes (MarkMode) to the module; what is not given stays as last
        configured (at first 1000 words/s, both modes internal). Returns the
        rate the module then runs at: the rate rounded to whole words per
        second. Raises NkmError (NKM7_ERR_BAD_RATE, NKM7_ERR_BAD_MODE, ...),
        leaving the settings as they were; SettingsInUseError while another
        client streams the module at other settings."""
        with self._state_lock:
            if self._recording:
                raise RuntimeError(f"{self!r} records: configure() once record() has ended")
            record = self._record
            before = (record.StreamRate, record.SecondMarkMode, record.StartMarkMode)
            if rate is not None:
                record.StreamRate = float(rate)
            if second_mark_mode is not None:
                record.SecondMarkMode = _int32(second_mark_mode, "second_mark_mode")
            if start_mark_mode is not None:
                record.StartMarkMode = _int32(start_mark_mode, "start_mark_mode")
            try:
                self._call("NKM7_Config")
            except BaseException:
                record.StreamRate, record.SecondMarkMode, record.StartMarkMode = before
                raise
            return record.StreamRate

    @property
    def rate(self) -> float:
        """The stream rate the module runs at, as the last configure() set it."""
        return self._record.StreamRate

    @property
    def second_mark_mode(self) -> MarkMode:
        """Where the second marks come from, as the last configure() set it."""
        return MarkMode(self._record.SecondMarkMode)

    @property
    def start_mark_mode(self) -> MarkMode:
        """Where the start marks come from, as the last configure() set it."""
        return MarkMode(self._record.StartMarkMode)

    def start_mark(self) -> None:
        """Has the module make one start mark (counted in time_marks.start
        unless the start-mark mode is external)."""
        self._call("NKM7_MakeStartMark")

    def second_marks(self, on: bool) -> None:
        """Switches the module's second marks on or off; with an internal source
        one mark a second is counted in time_marks.second."""
        self._call("NKM7_StartSecondMark" if on else "NKM7_StopSecondMark")

    @property
    def time_marks(self) -> TimeMarks:
        """The start and second marks counted since the open. The library keeps
        the counters current from its own thread; this reads them at once, as
        one 32-bit word, without a request. Raises NotOpenError on a closed
        module, whose record the library no longer keeps current."""
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, "NKM7_Open")
        word = self._record.TimeMarks
        return TimeMarks(word >> 16, word & 0xFFFF)

    # ---- the stream -------------------------------------------------------------
    def stream(self, rate: float | None = None) -> Stream:
        """Starts streamed acquisition, at ``rate`` when given (configure()
        first), else at the configured rate; the check counter starts at 0.
        Raises SettingsInUseError when another client changed the module's
        settings since this one's configure(): the stream would not run at
        the rate this one was told. Returns the Stream, a context manager
        that stops it::

            with module.stream(1_000_000) as stream:
                count = stream.read_into(data, marks)
        """
        if rate is not None:
            self.configure(rate=rate)
        self._call("NKM7_StartStreamRead")
        return Stream(self)

    def events(self, trigger: str, *, pre: int = 1000, post: int = 1000,
               timeout: float | None = None, repeat: int | None = None,
               rate: float | None = None, packet: int | None = None) -> Iterator[_trigger.Event]:
        """The triggered windows of a stream, as ``nkm stream --trigger``
        captures them: an iterator of Event, each ``pre`` words before a word
        that meets ``trigger``, that word and ``post`` words after it (fewer
        before at the stream's start, ``pre_short`` then True). ``trigger`` is
        a condition in sigrok-cli's form: ``"in3=r,in5=1"`` (inN=0, 1, r, f, e;
        start_mark, second_mark; one width part such as ``in20=h<2``, a high
        pulse shorter than 2 words, as the README's table of them has it),
        all of it on one word. Every trigger word
        is an event, also one inside the window before. The stream starts at
        the first next() (at ``rate`` when given) and stops after ``repeat``
        events (None: when the caller stops). Each packet goes through the
        data check first: a lost word raises DataCheckError, never an event,
        once the windows whole before it have come. The capture library
        scans and cuts the windows, as it does for ``nkm stream``.

        Raises ValueError with nkm's message for a bad condition at once;
        TriggerTimeoutError when ``timeout`` seconds of the stream's words
        pass without a trigger word (from the start, then from each one).
        """
        return _trigger.events(self, trigger, pre, post, timeout, repeat, rate, packet)

    def capture(self, trigger: str, *, pre: int = 1000, post: int = 1000,
                timeout: float | None = None, rate: float | None = None,
                packet: int | None = None) -> _trigger.Event:
        """One triggered window, as events() with ``repeat=1``: the Event's
        ``data`` and ``marks`` arrays and its ``trigger_index``::

            event = module.capture(trigger="in3=r", pre=100, post=900, timeout=2)
            assert event.data[event.trigger_index] & 8
        """
        events = self.events(trigger, pre=pre, post=post, timeout=timeout, repeat=1, rate=rate,
                             packet=packet)
        # Closed at once, so that the stream stops before the event is handed over.
        with contextlib.closing(events):
            return next(events)

    def record(self, path: str | os.PathLike | None, *, format: str | None = None,
               words: int | None = None, seconds: float | None = None,
               continuous: bool = False, split_words: int | None = None,
               split_seconds: float | None = None, keep: int | None = None,
               trigger: str | None = None, pre: int = 1000, post: int = 1000, repeat: int = 1,
               trigger_timeout: float | None = None, on_error: str = "stop",
               progress: Callable[[Progress], object] | None = None,
               compression: str | None = None) -> Summary:
        """Records the module's stream into a file as ``nkm stream`` does, by
        the capture library, at the rate last configured, and returns the
        Summary (the keys of ``nkm stream --json`` as fields)::

            module.configure(rate=1_000_000)
            summary = module.record("capture.sr", words=2_000_000)
            print(summary.end, summary.words)   # complete 2000000

        ``path``: the file, its format from ``format`` ("raw", "csv", "vcd",
        "sr", "h5") or else its extension (raw when none fits); "-" is standard
        output, None no file (the words are checked and counted only). The
        length: ``words``, or ``seconds`` of the rate, or ``continuous`` (and
        ``seconds=0``) until a Ctrl-C, which is then a normal end; without
        any, until a Ctrl-C, or with a trigger until its events are in.
        ``split_words`` or ``split_seconds``: numbered files NAME-0001.EXT,
        ... of that many words or seconds each, the newest ``keep`` kept.
        ``trigger`` (the grammar of events()): ``repeat`` windows (0: until
        a Ctrl-C) of ``pre`` words, the trigger word and ``post`` words, a vcd
        or sr file each or one raw or csv file and NAME.events beside it;
        ``trigger_timeout`` seconds without a trigger word end it.
        ``on_error``: "stop" ends the capture at the first failed data check
        or short packet, "continue" counts them in the summary and goes on.
        ``progress`` is called with a Progress on this thread about every
        tenth of a second, and once at the end. ``compression``: how an h5
        file stores its words, "none" (the default), "lzf" or "deflate"; a
        ValueError with another format.

        A Ctrl-C (KeyboardInterrupt) stops the capture within a tenth of a
        second; the file is then finished and whole (within half a second,
        ``summary.file_complete_seconds``), and the KeyboardInterrupt goes on
        with the Summary as its ``summary``. So does an exception that
        ``progress`` raises.

        Raises ValueError with the library's text for settings that cannot
        work, alone or together; NkmError (SettingsInUseError, ...) for the
        module's own failures; DataCheckError with ``on_error="stop"`` at a
        lost or corrupted word, its ``losses`` at the stream's words and its
        ``behind`` the words of each that this process fell behind on;
        NkmTimeoutError for a short packet; TriggerTimeoutError on the
        trigger's time-out; CaptureFileError (an OSError) when a file cannot
        be made or written. Each of these but the ValueError has the Summary
        of what came before as its ``summary``, the files finished.
        """
        return _record.record([self], path, format=format, words=words, seconds=seconds,
                              continuous=continuous, split_words=split_words,
                              split_seconds=split_seconds, keep=keep, trigger=trigger, pre=pre,
                              post=post, repeat=repeat, trigger_timeout=trigger_timeout,
                              on_error=on_error, progress=progress, compression=compression)

    def measure(self, *, rate: float | None = None, seconds: float | None = None,
                words: int | None = None, lines: int | str | Iterable[int] = "0-31",
                glitch: int | None = None, histogram: bool = False,
                on_error: str = "stop") -> dict[int, _measure.LineMeasurement]:
        """Records the module for ``seconds`` or ``words`` at ``rate`` (or the
        rate last configured) with no file, as ``nkm measure`` does, and
        returns each line's LineMeasurement (the keys of ``nkm measure
        --json`` as fields) by line::

            measured = module.measure(rate=100_000, words=100_000, lines="0-7")
            print(measured[3].period_min_words, measured[3].duty)   # 16 0.5

        ``lines``: a line, a str as "0-31", "3", "0,4-7", or line numbers.
        ``glitch``: whole pulses, high or low, shorter than that many words are
        counted as glitches. ``histogram``: each line's high and low widths in
        bins of powers of two too. ``on_error`` and the errors raised are
        record()'s; ValueError for lines out of 0 to 31.
        """
        if (seconds is None) == (words is None):
            raise ValueError("measure() takes one of seconds and words")
        mask = _measure.lines_mask(lines)
        glitch_words = 0 if glitch is None else operator.index(glitch)
        if glitch_words < 0:
            raise ValueError(f"glitch is a number of words, 1 or more, not {glitch}")
        measured: list[str] = []
        _record.record([self], None, words=words, seconds=seconds, rate=rate,
                       on_error=on_error, measure=(mask, glitch_words, bool(histogram)),
                       measured=measured.append)
        return _measure.measurements_of(measured[0])

    def read_into(self, data: np.ndarray, marks: np.ndarray, timeout_ms: int | None = None) -> int:
        """Waits until ``len(data)`` stream words have arrived or ``timeout_ms``
        has passed, and writes them from index 0 on: each data word into
        ``data``, its time-mark word into ``marks``. Both arrays are the
        caller's: one-dimensional, uint32, contiguous, writable, of one length;
        any other is refused with TypeError or ValueError before the library
        is called. The default time-out is the time the words take at the
        configured rate plus one second.

        Returns the number of words written (fewer on a time-out, or when the
        stream was stopped or the connection ended meanwhile). Raises NkmError:
        NKM7_ERR_NO_STREAM when no stream runs, NkmConnectionError when the
        connection was lost and nothing is left to hand over. A Ctrl-C
        (KeyboardInterrupt) while it waits stops the stream and is raised
        within a tenth of a second; the module stays open and usable.
        """
        count, data_address, marks_address = _buffers(data, marks, writable=True)
        if timeout_ms is None:
            wait = int(count * 1000 / max(self._record.StreamRate, lib.MIN_STREAM_RATE)) + 1000
            timeout_ms = min(wait, lib.INT32_MAX)
        elif not 0 <= operator.index(timeout_ms) <= lib.INT32_MAX:
            raise ValueError(f"timeout_ms is 0 to {lib.INT32_MAX}, not {timeout_ms}")
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, "NKM7_Recv")
        try:
            received = self._library.NKM7_Recv(self._pointer, data_address, marks_address, count,
                                               min(timeout_ms, _RECEIVE_SLICE_MS))
            if received < 0:
                raise error_for(received, "NKM7_Recv")
            if received == count or timeout_ms <= _RECEIVE_SLICE_MS:
                return received
            return self._receive_rest(data_address, marks_address, count, received,
                                      timeout_ms - _RECEIVE_SLICE_MS)
        except KeyboardInterrupt:
            # The words already written stay in the arrays; the stream stops, so
            # that no more pile up in the library while the caller handles it.
            self._library.NKM7_StopStreamRead(self._pointer)
            raise

    def _receive_rest(self, data_address: int, marks_address: int, count: int, received: int,
                      timeout_ms: int) -> int:
        """The rest of a receive after its first slice, one slice at a time."""
        deadline = time.monotonic() + timeout_ms / 1000
        while received < count:
            left_ms = int((deadline - time.monotonic()) * 1000)
            if left_ms <= 0:
                break
            offset = received * _WORD_BYTES
            result = self._library.NKM7_Recv(self._pointer, data_address + offset,
                                              marks_address + offset, count - received,
                                              min(left_ms, _RECEIVE_SLICE_MS))
            if result < 0:
                if received:
                    # The words so far are handed over; the next call meets the
                    # stop or the lost connection and reports it.
                    break
                raise error_for(result, "NKM7_Recv")
            received += result
        return received

    def check(self, data: np.ndarray, marks: np.ndarray, count: int | None = None) -> int:
        """Runs the library's data check on the first ``count`` words (default
        all): each time-mark word's counter follows the one before, across
        packets too, its check byte matches its data word, and no word was lost
        in the library. Check the packets in the order they were read. The
        arrays are read only, so read-only ones are taken; the rest is as for
        read_into().

        Returns the number of words verified. Raises DataCheckError on a lost,
        corrupted or dropped word, its ``verified`` the words good from index 0
        on, its ``losses`` each place where words were lost with their
        number and its ``behind`` how many of those the library had no room
        for (the client fell behind: read sooner or in larger packets); the
        next packet is checked from this one's end.
        """
        length, data_address, marks_address = _buffers(data, marks, writable=False)
        if count is None:
            count = length
        elif not 0 <= operator.index(count) <= length:
            raise ValueError(f"count is 0 to the arrays' length {length}, not {count}")
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, "NKM7_ProcessData")
        checked = ctypes.c_int32(count)
        result = self._library.NKM7_ProcessData(self._pointer, data_address, marks_address,
                                                ctypes.byref(checked))
        if result == lib.ERR_DATA_CHECK:
            losses = self._losses()
            raise error_for(result, "NKM7_ProcessData", verified=checked.value,
                            losses=losses, behind=self._behind(len(losses)))
        check(result, "NKM7_ProcessData")
        return checked.value

    def _losses(self) -> tuple[tuple[int, int], ...]:
        """NKM7_LostWords for the packet just checked: (index, words) each place."""
        places = check(self._library.NKM7_LostWords(self._pointer, None, None, 0),
                       "NKM7_LostWords")
        if places == 0:
            return ()
        indices = (ctypes.c_int32 * places)()
        words = (ctypes.c_uint64 * places)()
        filled = check(self._library.NKM7_LostWords(self._pointer, indices, words, places),
                       "NKM7_LostWords")
        return tuple((indices[i], words[i]) for i in range(min(filled, places)))

    def _behind(self, places: int) -> tuple[int, ...]:
        """NKM7_LostWordsInRing for the same places: the words of each the
        library's ring had no room for; empty from a library without it."""
        lost_in_ring = getattr(self._library, "NKM7_LostWordsInRing", None)
        if lost_in_ring is None or places == 0:
            return ()
        words = (ctypes.c_uint64 * places)()
        filled = check(lost_in_ring(self._pointer, words, places), "NKM7_LostWordsInRing")
        return tuple(words[i] for i in range(min(filled, places)))

    # ---- open and close -----------------------------------------------------------
    def close(self) -> None:
        """Stops a running stream and closes the module; closing a closed
        module does nothing."""
        with self._state_lock:
            if not self._open:
                return
            self._open = False
        check(self._library.NKM7_Close(self._pointer), "NKM7_Close")

    @property
    def closed(self) -> bool:
        """Whether the module was closed (or its open failed)."""
        return not self._open

    def __enter__(self) -> Nkm7:
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, "NKM7_Open")
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        # The library's reader thread writes the record's TimeMarks until the
        # close: the record must not be freed with the module still open.
        if getattr(self, "_open", False):
            self._library.NKM7_Close(self._pointer)

    def __repr__(self) -> str:
        state = "closed" if not self._open else "open, busy" if self.busy else "open"
        return f"<nkm.Nkm7 {self.serial!r} slot {self.slot} {state}>"


class Stream:
    """A running stream of a module, from Nkm7.stream(); stops on stop() or at
    the end of its ``with`` block (also on an exception)."""

    def __init__(self, module: Nkm7) -> None:
        self.module = module
        self._running = True

    def read_into(self, data: np.ndarray, marks: np.ndarray, timeout_ms: int | None = None) -> int:
        """Nkm7.read_into(): fills the caller's arrays, returns the count."""
        return self.module.read_into(data, marks, timeout_ms)

    def check(self, data: np.ndarray, marks: np.ndarray, count: int | None = None) -> int:
        """Nkm7.check(): the library's data check, returns the count verified."""
        return self.module.check(data, marks, count)

    def packets(self, words: int, *, limit: int | None = None, timeout_ms: int | None = None,
                check: bool = True) -> Iterator[Packet]:
        """Packets of ``words`` words each, in new arrays, each passed through
        the data check unless ``check`` is False; ``limit`` packets, or until
        the caller stops. A packet cut short by its time-out comes short;
        one that brought no word raises NkmTimeoutError. For the least
        overhead, read_into() arrays of your own instead."""
        if words < 1:
            raise ValueError(f"a packet has at least one word, not {words}")
        taken = 0
        while limit is None or taken < limit:
            data = np.empty(words, _UINT32)
            marks = np.empty(words, _UINT32)
            count = self.read_into(data, marks, timeout_ms)
            if count == 0:
                raise error_for(lib.ERR_TIMEOUT, "NKM7_Recv")
            if check:
                self.check(data, marks, count)
            taken += 1
            yield Packet(data[:count], marks[:count])

    def stop(self) -> None:
        """Stops the stream; stopping a stopped stream, or one whose module was
        closed, does nothing."""
        if not self._running:
            return
        self._running = False
        if not self.module.closed:
            self.module._call("NKM7_StopStreamRead")

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if kind is None:
            self.stop()
            return
        # The error that ended the block says more than a failed stop after it.
        try:
            self.stop()
        except NkmError:
            pass
