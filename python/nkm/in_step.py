"""Crate.capture() and Crate.record(): the modules of several slots of one
crate recorded in step as one instrument by the capture library. The mark
source drives the start and second marks of the others over the crate's mark
line; each stream is cut at its start-marked word, word 0 of the capture in
every module, and every second mark after it must fall on the same word in
each."""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import operator
import os
from typing import Callable, Iterator, Sequence

import numpy as np

from . import _library as lib
from . import record as _record
from .errors import NkmError, error_for
from .module import Nkm7
from .session import Progress, Summary, count

ALL_SLOTS = "all"
_WORD_BYTES = np.dtype(np.uint32).itemsize


@dataclasses.dataclass(frozen=True, eq=False)
class Capture:
    """The words of modules recorded in step, from Crate.capture(): row m of
    ``data`` and ``marks`` is the module of ``slots[m]``, column i word i of
    the capture in every module (0 its start-marked word)."""

    data: np.ndarray
    """uint32 of shape (modules, words): the data words."""
    marks: np.ndarray
    """uint32 of the same shape: each data word's time-mark word."""
    slots: tuple[int, ...]
    summary: Summary
    """What the capture did; ``summary.modules`` each module's ModuleSummary."""

    def __repr__(self) -> str:
        return (f"<nkm.Capture slots {list(self.slots)}, {self.data.shape[1]} words each, "
                f"{self.summary.end}>")


def slots_of(crate, slots: Sequence[int] | str) -> list[int]:
    """The slots asked for: each 1 to 16 once, or "all" the crate's NKM7s."""
    if crate.closed:
        raise error_for(lib.ERR_NOT_OPEN, "NKM_Open")
    if isinstance(slots, str):
        if slots != ALL_SLOTS:
            raise ValueError(f'slots is a list of slots such as [3, 4, 8] or "all", not {slots!r}')
        found = crate.nkm7_slots()
        if not found:
            raise ValueError(f"{crate.serial} has no NKM7 to record")
        return found
    try:
        numbers = [operator.index(slot) for slot in slots]
    except TypeError:
        raise TypeError(f'slots is a list of slots such as [3, 4, 8] or "all", not '
                        f"{slots!r}") from None
    if not numbers:
        raise ValueError("slots names at least one slot")
    for slot in numbers:
        if not 1 <= slot <= lib.SLOT_COUNT:
            raise ValueError(f"a slot is 1 to {lib.SLOT_COUNT}, not {slot}")
    if len(set(numbers)) != len(numbers):
        raise ValueError(f"each slot once: {numbers}")
    return numbers


def _mark_source(mark_source: int | None, slots: list[int]) -> int | None:
    if mark_source is None:
        return None
    slot = operator.index(mark_source)
    if slot not in slots:
        raise ValueError(f"mark_source is one of the slots recorded {slots}, not {slot}")
    return slot


@contextlib.contextmanager
def _closing(module: Nkm7) -> Iterator[Nkm7]:
    """Closes the module at the end; a failed close does not hide the error
    that ended the block."""
    try:
        yield module
    except BaseException:
        with contextlib.suppress(NkmError):
            module.close()
        raise
    module.close()


@contextlib.contextmanager
def opened(serial: str, slots: list[int]) -> Iterator[list[Nkm7]]:
    """The modules of the slots, each opened through its own connection and
    closed at the end, also when a later one fails to open."""
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(_closing(Nkm7(serial, slot))) for slot in slots]


def record(crate, path: str | os.PathLike | None, slots: Sequence[int] | str, *,
           mark_source: int | None = None, **settings) -> Summary:
    """Crate.record() (its docstring says what each argument does)."""
    numbers = slots_of(crate, slots)
    source = _mark_source(mark_source, numbers)
    with opened(crate.serial, numbers) as modules:
        return _record.record(modules, path, mark_source=source, **settings)


class _Sink:
    """The words the session records, copied into the capture's arrays: the
    library's are valid during the call only."""

    def __init__(self, modules: int, words: int) -> None:
        self.data = np.zeros((modules, words), np.uint32)
        self.marks = np.zeros_like(self.data)
        self.filled = 0
        self.failure: BaseException | None = None

    def __call__(self, user: object, words: ctypes.POINTER(lib.NKMC_Words)) -> int:
        try:
            self._copy(words.contents)
            return 0
        except BaseException as error:  # raised once the session ended
            self.failure = error
            return 1

    def _copy(self, words: lib.NKMC_Words) -> None:
        modules, room = self.data.shape
        if words.Modules != modules:
            raise RuntimeError(f"the capture library handed over words of {words.Modules} "
                               f"modules to a capture of {modules}")
        first = words.FirstWord
        # The session stops at the length asked; a word past it has no room.
        count = min(words.Count, max(room - first, 0))
        if count == 0:
            return
        span = (modules - 1) * words.Stride + count
        for source, into in ((words.Data, self.data), (words.Marks, self.marks)):
            whole = np.ctypeslib.as_array(source, (span,))
            rows = np.lib.stride_tricks.as_strided(
                whole, (modules, count), (words.Stride * _WORD_BYTES, _WORD_BYTES),
                writeable=False)
            into[:, first:first + count] = rows
        self.filled = max(self.filled, first + count)

    def arrays(self) -> tuple[np.ndarray, np.ndarray]:
        if self.filled == self.data.shape[1]:
            return self.data, self.marks
        return (np.ascontiguousarray(self.data[:, :self.filled]),
                np.ascontiguousarray(self.marks[:, :self.filled]))


def capture(crate, slots: Sequence[int] | str, *, words: int, rate: float | None = None,
            mark_source: int | None = None, on_error: str = "stop",
            progress: Callable[[Progress], object] | None = None) -> Capture:
    """Crate.capture() (its docstring says what each argument does)."""
    numbers = slots_of(crate, slots)
    source = _mark_source(mark_source, numbers)
    length = count(words, "words")
    if length == 0:
        raise ValueError("words is 1 or more: a capture into arrays has a length")
    sink = _Sink(len(numbers), length)
    with opened(crate.serial, numbers) as modules:
        summary = _record.record(modules, None, words=length, rate=rate, mark_source=source,
                                 on_error=on_error, progress=progress, word_sink=sink)
    if sink.failure is not None:
        raise sink.failure
    data, marks = sink.arrays()
    return Capture(data, marks, tuple(numbers), summary)
