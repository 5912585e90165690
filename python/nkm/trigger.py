"""Triggers on a stream, as ``nkm stream --trigger`` has them: the condition in
sigrok-cli's form (``"in3=r,in5=1"``), the windows of words around each trigger
word, and the time-out that ends a wait for one. The capture library holds the
grammar, the scan and the windows; this feeds it the package's own stream.
Only words the data check passed can trigger: a lost word raises
DataCheckError, never a false event."""

from __future__ import annotations

from typing import Iterator, NamedTuple

import numpy as np

from . import _library as lib
from .errors import DataCheckError, error_for
from .session import Session, check_trigger


class TriggerCondition(NamedTuple):
    """A condition that parses: ``text`` as it was given. The capture library
    scans for it (``nkm stream --trigger`` explains the grammar)."""

    text: str


class TriggerTimeoutError(TimeoutError):
    """No trigger word came within the time-out (nkm's exit code 4). The
    events before it were handed over already. From Nkm7.record(),
    ``summary`` is the capture's Summary (else None)."""

    summary = None


class Event(NamedTuple):
    """One triggered window: ``data[trigger_index]`` is the trigger word, the
    stream's word ``trigger_word`` (0 its first). ``pre_short``: the stream had
    fewer words before it than asked for."""

    data: np.ndarray
    marks: np.ndarray
    trigger_index: int
    trigger_word: int
    pre_short: bool


def parse_trigger(text: str) -> TriggerCondition:
    """The condition; ValueError with nkm's message, naming the bad part."""
    check_trigger(text)
    return TriggerCondition(text)


def event_of(window: lib.NKMC_Event) -> Event:
    """The Event of a window the library hands over, its words copied: the
    library's are valid during the call only."""
    words = window.Words
    data = np.ctypeslib.as_array(window.Data, (words,)).copy() if words else \
        np.empty(0, np.uint32)
    marks = np.ctypeslib.as_array(window.Marks, (words,)).copy() if words else \
        np.empty(0, np.uint32)
    return Event(data, marks, window.TriggerIndex, window.TriggerWord, bool(window.PreShort))


class FedWindows:
    """A session of the capture library, with no module and no file, that is
    fed words and hands back the windows they made whole."""

    def __init__(self, condition: str, pre: int, post: int, repeat: int | None,
                 timeout: float | None, rate: float) -> None:
        self.session = Session()
        self.done: list[Event] = []
        try:
            self.session.set("NKMC_SetRate", rate)
            self.session.set_output(None, None)
            self.session.set("NKMC_SetTrigger", condition.encode(), pre, post, repeat or 0,
                             timeout or 0.0)
            self.session.set("NKMC_SetEventSink", self.session.keep(lib.EventFn(self._sink)),
                             None)
            self.session.set("NKMC_Begin")
        except BaseException:
            self.session.close()
            raise

    def _sink(self, user: int, window) -> int:
        self.done.append(event_of(window.contents))
        return 0

    def feed(self, data: np.ndarray, marks: np.ndarray, count: int) -> bool:
        """Feeds the first ``count`` words; whether the session has what it
        came for (its events, or its time-out)."""
        result = self.session.set("NKMC_Feed", data.ctypes.data, marks.ctypes.data, count)
        return result == lib.NKMC_DONE

    def fault(self, data: np.ndarray, marks: np.ndarray, error: DataCheckError) -> bool:
        """The words of a packet before its failed check, and the fault after
        them: the windows those words made whole are still events. Whether
        the session had what it came for before the fault."""
        if error.verified and self.feed(data, marks, error.verified):
            return True
        lost = dict(error.losses).get(error.verified, 0)
        self.session.set("NKMC_FeedFault", lost, int(not lost))
        return False

    def end(self) -> bool:
        """Finishes the session; whether it ended on its trigger time-out."""
        self.session.set("NKMC_End")
        return self.session.end() == lib.NKMC_END_TRIGGER_TIMEOUT

    def take(self) -> list[Event]:
        done, self.done = self.done, []
        return done

    def close(self) -> None:
        self.session.close()


def events(module, trigger: str, pre: int, post: int, timeout: float | None,
           repeat: int | None, rate: float | None, packet: int | None) -> Iterator[Event]:
    """What Nkm7.events() and Nkm7.capture() return: the arguments are
    checked at once, before the rate is sent, the stream starts with the first
    next()."""
    check_trigger(trigger)
    for name, value in (("pre", pre), ("post", post)):
        if not 0 <= value <= 1 << 23:
            raise ValueError(f"{name} is 0 to {1 << 23} words, not {value}")
    if timeout is not None and not timeout > 0:
        raise ValueError(f"timeout is a number of seconds above 0, not {timeout}")
    if repeat is not None and repeat < 1:
        raise ValueError(f"repeat is 1 or more, or None for no end, not {repeat}")
    if packet is not None and not 1 <= packet <= lib.INT32_MAX:
        raise ValueError(f"packet is 1 to {lib.INT32_MAX} words, not {packet}")
    rate = module.rate if rate is None else module.configure(rate=rate)
    # 50 ms of words a packet, as nkm stream reads them.
    words = packet or max(1, min(int(rate * 0.05), 1 << 20))
    return _events(module, trigger, pre, post, timeout, repeat, rate, words)


def _events(module, trigger: str, pre: int, post: int, timeout: float | None,
            repeat: int | None, rate: float, words: int) -> Iterator[Event]:
    data = np.empty(words, np.uint32)
    marks = np.empty(words, np.uint32)
    windows = FedWindows(trigger, pre, post, repeat, timeout, rate)
    try:
        with module.stream() as stream:
            while True:
                count = stream.read_into(data, marks)
                if count == 0:
                    raise error_for(lib.ERR_TIMEOUT, "NKM7_Recv")
                try:
                    stream.check(data, marks, count)
                except DataCheckError as error:
                    done = windows.fault(data, marks, error)
                    yield from windows.take()
                    if not done:
                        raise
                else:
                    done = windows.feed(data, marks, count)
                    yield from windows.take()
                if done:
                    timed_out = windows.end()
                    yield from windows.take()
                    if timed_out:
                        raise TriggerTimeoutError(
                            f"no trigger word within {timeout:g} s (timeout) of {trigger}")
                    return
    finally:
        windows.close()
