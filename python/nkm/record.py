"""Nkm7.record() and Crate.record(): a capture of the streams of one module,
or of several of a crate in step, into a file by the capture library, on its
own thread, which this waits for in slices so that a Ctrl-C ends it with the
file finished. Crate.capture() runs the same with no file and a sink of the
words."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import signal
import sys
from typing import Callable, Iterator, Sequence

from . import _library as lib
from .errors import OutOfStepError, error_for
from .session import Progress, Session, Summary, count, seconds_or_none
from .trigger import TriggerTimeoutError, check_trigger

# Python runs its signal handlers only between two calls into the library: a
# wait of this many milliseconds at a time sees a Ctrl-C within one.
_WAIT_SLICE_MS = 100
_ON_ERROR = {"stop": lib.NKMC_ON_ERROR_STOP, "continue": lib.NKMC_ON_ERROR_CONTINUE}


def record(modules: Sequence, path: str | os.PathLike | None, *, format: str | None = None,
           words: int | None = None, seconds: float | None = None, continuous: bool = False,
           split_words: int | None = None, split_seconds: float | None = None,
           keep: int | None = None, trigger: str | None = None, pre: int = 1000,
           post: int = 1000, repeat: int = 1, trigger_timeout: float | None = None,
           on_error: str = "stop", progress: Callable[[Progress], object] | None = None,
           rate: float | None = None, mark_source: int | None = None,
           word_sink: Callable | None = None, compression: str | None = None,
           measure: tuple[int, int, bool] | None = None,
           measured: Callable[[str], object] | None = None) -> Summary:
    """Nkm7.record() of each module of ``modules`` in step (Nkm7.record()'s
    and Crate.record()'s docstrings say what each argument does);
    ``word_sink`` is an NKMC_WordsFn of Python's, given each NKMC_Words;
    ``measure`` (lines mask, glitch words, histogram) measures the lines, and
    ``measured`` is given their JSON once the session ended."""
    if on_error not in _ON_ERROR:
        raise ValueError(f'on_error is "stop" or "continue", not {on_error!r}')
    if progress is not None and not callable(progress):
        raise TypeError(f"progress is a function of one Progress, not {type(progress).__name__}")
    if trigger is not None:
        check_trigger(trigger)
    if compression is not None:
        if not isinstance(compression, str):
            raise TypeError(f"compression is a str such as \"lzf\", not "
                            f"{type(compression).__name__}")
        lib.compression_function()
    if len(modules) > 1 or mark_source is not None or word_sink is not None:
        for name in lib.IN_STEP_FUNCTIONS:
            lib.in_step_function(name)
    notices: list[str] = []
    with Session() as session:
        if split_words is not None or split_seconds is not None or keep is not None:
            session.set("NKMC_SetSplit", count(split_words, "split_words"),
                        seconds_or_none(split_seconds), count(keep, "keep"),
                        what=f"split_seconds={split_seconds!r} or keep={keep!r}")
        if trigger is not None:
            session.set("NKMC_SetTrigger", trigger.encode(), count(pre, "pre"),
                        count(post, "post"), count(repeat, "repeat"),
                        seconds_or_none(trigger_timeout),
                        what=f"pre={pre!r}, post={post!r}, repeat={repeat!r} or "
                             f"trigger_timeout={trigger_timeout!r}")
        session.set_output(path, format)
        if compression is not None:
            session.set("NKMC_SetCompression", compression.encode(),
                        what=f"compression={compression!r}")
        if path is not None and os.fspath(path) in ("-", b"-") and sys.stdout is not None:
            # The library writes to descriptor 1 itself: what this program
            # printed before comes first.
            sys.stdout.flush()
        if words is not None:
            session.set("NKMC_SetWords", count(words, "words"), what=f"words={words!r}")
        if seconds is not None:
            session.set("NKMC_SetSeconds", float(seconds), what=f"seconds={seconds!r}")
        if continuous:
            session.set("NKMC_SetContinuous", 1)
        if rate is not None:
            session.set("NKMC_SetRate", float(rate), what=f"rate={rate!r}")
        if mark_source is not None:
            session.set("NKMC_SetMarkSource", mark_source, what=f"mark_source={mark_source!r}")
        if word_sink is not None:
            session.set("NKMC_SetWordSink", session.keep(lib.WordsFn(word_sink)), None)
        if measure is not None:
            lib.measure_function("NKMC_SetMeasure")
            session.set("NKMC_SetMeasure", *measure, what=f"lines mask {measure[0]:#x}")
        session.set("NKMC_SetOnError", _ON_ERROR[on_error])
        session.set("NKMC_SetNotice", session.keep(
            lib.NoticeFn(lambda user, text: notices.append(lib.text(text)))), None)
        with contextlib.ExitStack() as recording:
            for module in modules:
                recording.enter_context(_recording(module))
            first, *others = modules
            session.set("NKMC_SetModule", first._pointer, first.serial.encode(), first.slot)
            for module in others:
                session.set("NKMC_AddModule", module._pointer, module.serial.encode(),
                            module.slot, what=f"slot {module.slot} of {module.serial}")
            result, function = _run(session, progress)
        summary = dataclasses.replace(session.summary(), notices=tuple(notices))
        if measured is not None and result >= 0:
            measured(session.measurement_json())
        if result < 0:
            raise session.error(result, function, summary)
        return _ended(session, summary, trigger, trigger_timeout)


@contextlib.contextmanager
def _recording(module) -> Iterator[None]:
    """The module's stream is the session's while it records: the session
    configures and streams it through its record, and configure() would
    change the settings under it."""
    with module._state_lock:
        if module.closed:
            raise error_for(lib.ERR_NOT_OPEN, "NKM7_Open")
        if module._recording:
            raise RuntimeError(f"{module!r} records already: one record() at a time")
        module._recording = True
    try:
        yield
    finally:
        module._recording = False


def _run(session: Session, progress: Callable[[Progress], object] | None) -> tuple[int, str]:
    """Starts the session and waits for its end: what NKMC_Run would return,
    and the function that returned it.
    Any exception meanwhile (a KeyboardInterrupt, one that ``progress``
    raised) stops it, waits for the files to be finished and goes on, with
    the summary on it."""
    library, handle = session._library, session._handle
    try:
        result = library.NKMC_Start(handle)
        if result < 0:
            return result, "NKMC_Start"
        while (result := library.NKMC_Wait(handle, _WAIT_SLICE_MS)) == lib.NKMC_RUNNING:
            if progress is not None:
                progress(session.progress())
    except BaseException as error:
        library.NKMC_Stop(handle, signal.SIGINT if isinstance(error, KeyboardInterrupt) else 0)
        library.NKMC_Wait(handle, -1)
        error.summary = session.summary()
        raise
    if progress is not None:
        progress(session.progress())
    return result, "NKMC_Wait"


def _ended(session: Session, summary: Summary, trigger: str | None,
           trigger_timeout: float | None) -> Summary:
    """The summary of a session that ended without an error; raises for an
    end at a fault or at the trigger's time-out."""
    end = session.end()
    if end == lib.NKMC_END_TRIGGER_TIMEOUT:
        error = TriggerTimeoutError(
            f"no trigger word within {trigger_timeout:g} s (trigger_timeout) of {trigger}")
        error.summary = summary
        raise error
    if end != lib.NKMC_END_STOPPED_AT_FAULT:
        return summary
    failures = session.places(lib.NKMC_PLACES_CHECK_FAILURES)
    out_of_step = [module for module in summary.modules if module.out_of_step]
    if out_of_step:
        first = min(out_of_step, key=lambda module: lib.UINT64_MAX if
                    module.first_out_of_step_word is None else module.first_out_of_step_word)
        word = first.first_out_of_step_word
        # The fault that came first ended the capture.
        if word is not None and (not failures or word <= failures[0][0]):
            code = lib.NKMC_ERR_NOT_IN_STEP
            raise OutOfStepError(code, lib.text(session._library.NKMC_ResultName(code)),
                                 session.error_text(), "NKMC_Wait", slot=first.slot, word=word,
                                 offset=first.first_out_of_step_offset, summary=summary)
    if not failures:
        # A packet that came short of its words within its time.
        timeout = error_for(lib.ERR_TIMEOUT, "NKM7_Recv")
        timeout.summary = summary
        raise timeout
    in_ring = dict(session.places(lib.NKMC_PLACES_CLIENT_BEHIND))
    losses = tuple((word, lost) for word, lost in failures if lost)
    raise error_for(lib.ERR_DATA_CHECK, "NKM7_ProcessData", verified=failures[0][0],
                    losses=losses, behind=tuple(in_ring.get(word, 0) for word, _ in losses),
                    summary=summary)
