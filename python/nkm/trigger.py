"""Triggers on a stream, as ``nkm stream --trigger`` has them: the condition in
sigrok-cli's form (``"in3=r,in5=1"``), the windows of words around each trigger
word, and the time-out that ends a wait for one. Only words the data check
passed can trigger: a lost word raises DataCheckError, never a false event."""

from __future__ import annotations

from typing import Iterator, NamedTuple

import numpy as np

from . import _library as lib
from .errors import error_for

_FORM = ("inN=0, inN=1, inN=r, inN=f, inN=e (N 0 to 31), start_mark or second_mark")
_MARK_FLAGS = {"start_mark": 1 << 30, "second_mark": 1 << 31}


class TriggerCondition(NamedTuple):
    """A word meets the condition when its lines in ``level_mask`` equal those
    of ``level_value``, its lines in ``edge_mask`` differ from the word before
    (rising is an edge and a level 1), and its mark word carries every flag in
    ``mark_mask``. A word with no word before it meets no edge."""

    text: str
    level_mask: int
    level_value: int
    edge_mask: int
    mark_mask: int

    def meets(self, before: int | None, word: int, mark: int) -> bool:
        """Whether one word meets it, ``before`` the word before it or None."""
        edge = self.edge_mask == 0 if before is None else \
            (before ^ word) & self.edge_mask == self.edge_mask
        return edge and (word ^ self.level_value) & self.level_mask == 0 and \
            mark & self.mark_mask == self.mark_mask


class TriggerTimeoutError(TimeoutError):
    """No trigger word came within the time-out (nkm's exit code 4). The
    events before it were handed over already."""


class Event(NamedTuple):
    """One triggered window: ``data[trigger_index]`` is the trigger word, the
    stream's word ``trigger_word`` (0 its first). ``pre_short``: the stream had
    fewer words before it than asked for."""

    data: np.ndarray
    marks: np.ndarray
    trigger_index: int
    trigger_word: int
    pre_short: bool


def _part_error(part: str, condition: list[int], taken: set[str]) -> str | None:
    if not part:
        return "an empty part (two commas, or one at an end)"
    if part in _MARK_FLAGS:
        if part in taken:
            return f'"{part}" is given twice'
        taken.add(part)
        condition[3] |= _MARK_FLAGS[part]
        return None
    name, equals, value = part.partition("=")
    if not equals or not name.startswith("in"):
        return f'"{part}" is not one of {_FORM}'
    digits = name[2:]
    if not (digits.isascii() and digits.isdigit()) or int(digits) > 31 or \
            (len(digits) > 1 and digits[0] == "0"):
        return f'"{part}": "{name}" is no line; the lines are in0 to in31'
    if name in taken:
        return f'"{part}": {name} is given twice'
    bit = 1 << int(digits)
    if value in ("0", "1", "r", "f"):
        condition[0] |= bit
        if value in ("1", "r"):
            condition[1] |= bit
        if value in ("r", "f"):
            condition[2] |= bit
    elif value == "e":
        condition[2] |= bit
    else:
        return f'"{part}": "{value}" is not 0, 1, r, f or e'
    taken.add(name)
    return None


def parse_trigger(text: str) -> TriggerCondition:
    """The condition; ValueError with nkm's message, naming the bad part."""
    if not isinstance(text, str):
        raise TypeError(f"a trigger is a str such as \"in3=r\", not {type(text).__name__}")
    masks = [0, 0, 0, 0]
    taken: set[str] = set()
    for part in text.split(","):
        reason = _part_error(part, masks, taken)
        if reason:
            raise ValueError(f'bad trigger "{text}": {reason}')
    return TriggerCondition(text, *masks)


def find_triggers(condition: TriggerCondition, before: int | None, data: np.ndarray,
                  marks: np.ndarray) -> np.ndarray:
    """The indices of every word of ``data`` that meets the condition,
    ``before`` being the word before data[0], if one came."""
    meets = (data ^ np.uint32(condition.level_value)) & np.uint32(condition.level_mask) == 0
    if condition.mark_mask:
        mask = np.uint32(condition.mark_mask)
        meets &= marks & mask == mask
    if condition.edge_mask:
        edge = np.uint32(condition.edge_mask)
        changed = np.empty(len(data), bool)
        if len(data):
            changed[0] = before is not None and (before ^ int(data[0])) & condition.edge_mask \
                == condition.edge_mask
            changed[1:] = (data[1:] ^ data[:-1]) & edge == edge
        meets &= changed
    return np.flatnonzero(meets)


class Windows:
    """The windows around each trigger word of a stream fed packet by packet:
    every trigger word is an event, also one inside the window before, whose
    windows then overlap and each hold all of their words. With ``timeout``
    words the windows time out when that many pass without a trigger word,
    from the start, then from each trigger word (or its window's end when
    later), as nkm's do."""

    def __init__(self, condition: TriggerCondition, pre: int, post: int,
                 repeat: int | None, timeout: int | None = None) -> None:
        self.condition, self.pre, self.post, self.repeat = condition, pre, post, repeat
        self.timeout = timeout
        self._data = np.empty(0, np.uint32)
        self._marks = np.empty(0, np.uint32)
        self._first = 0  # the stream's word at self._data[0]
        self._before: int | None = None
        self._open: list[int] = []
        self.triggers = 0
        self.last_trigger_end = 0
        self.timed_out = False

    @property
    def words(self) -> int:
        return self._first + len(self._data)

    @property
    def armed(self) -> bool:
        return self.repeat is None or self.triggers < self.repeat

    @property
    def any_open(self) -> bool:
        return bool(self._open)

    def _timeout_at(self) -> int:
        return self.last_trigger_end + (self.timeout if self.triggers == 0
                                        else max(self.timeout, self.post))

    def feed(self, data: np.ndarray, marks: np.ndarray) -> list[Event]:
        """Takes a checked packet; the windows it made whole."""
        start = self.words
        if self.armed:
            for index in find_triggers(self.condition, self._before, data, marks).tolist():
                word = start + index
                if not self.armed or (self.timeout is not None and word >= self._timeout_at()):
                    break
                self._open.append(word)
                self.triggers += 1
                self.last_trigger_end = word + 1
        if len(data):
            self._before = int(data[-1])
        keep = min(len(self._data), self.pre + self.post + 1)
        self._first += len(self._data) - keep
        self._data = np.concatenate((self._data[len(self._data) - keep:], data))
        self._marks = np.concatenate((self._marks[len(self._marks) - keep:], marks))
        done = []
        while self._open and self._open[0] + self.post < self.words:
            done.append(self._cut(self._open.pop(0)))
        self.timed_out = self.timeout is not None and self.armed and \
            self.words >= self._timeout_at()
        return done

    def _cut(self, trigger_word: int) -> Event:
        first = max(0, trigger_word - self.pre)
        end = trigger_word + self.post + 1
        window = slice(first - self._first, end - self._first)
        return Event(self._data[window].copy(), self._marks[window].copy(),
                     trigger_word - first, trigger_word, trigger_word < self.pre)


def events(module, trigger: str, pre: int, post: int, timeout: float | None,
           repeat: int | None, rate: float | None, packet: int | None) -> Iterator[Event]:
    """What Nkm7.events() and Nkm7.capture() return: the arguments are
    checked at once, before the rate is sent, the stream starts with the first
    next()."""
    condition = parse_trigger(trigger)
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
    windows = Windows(condition, pre, post, repeat,
                      None if timeout is None else max(1, round(timeout * rate)))
    # 50 ms of words a packet, as nkm stream reads them.
    return _events(module, windows, timeout, packet or max(1, min(int(rate * 0.05), 1 << 20)))


def _events(module, windows: Windows, timeout: float | None, words: int) -> Iterator[Event]:
    data = np.empty(words, np.uint32)
    marks = np.empty(words, np.uint32)
    with module.stream() as stream:
        while True:
            count = stream.read_into(data, marks)
            if count == 0:
                raise error_for(lib.ERR_TIMEOUT, "NKM7_Recv")
            stream.check(data, marks, count)
            yield from windows.feed(data[:count], marks[:count])
            if not windows.armed and not windows.any_open:
                return
            if windows.timed_out:
                raise TriggerTimeoutError(
                    f"no trigger word within {timeout:g} s (timeout) of {windows.condition.text}")
