"""Nkm7.measure(): the timing of each line of a module's words, measured by
the capture library as it records them with no file, the fields of
``nkm measure --json``."""

from __future__ import annotations

import dataclasses
import json
import operator
from typing import Iterable

LINES = 32


@dataclasses.dataclass(frozen=True)
class LineMeasurement:
    """One line's figures. Widths and periods are in words, ``*_s`` in
    seconds of the rate; a figure there was none of (no whole period, no
    whole pulse) is None. Only whole periods (rising edge to rising edge) and
    pulses (both edges seen) count, and none across words lost."""
    line: int
    rising: int
    falling: int
    frequency_hz: float  # the rate over the mean period; 0 without a period
    periods: int
    period_min_words: int | None
    period_mean_words: float | None
    period_max_words: int | None
    period_min_s: float | None
    period_mean_s: float | None
    period_max_s: float | None
    duty: float | None  # high words over the words from the first rising edge to the last
    high_pulses: int
    high_min_words: int | None
    high_max_words: int | None
    low_pulses: int
    low_min_words: int | None
    low_max_words: int | None
    glitches: int  # whole pulses shorter than ``glitch`` words
    words_since_edge: int  # at the end; every word without an edge
    level: int  # of the last word
    # With histogram=True: bin b counts widths of 2^b to 2^(b+1)-1 words,
    # trailing empty bins left off.
    high_histogram: tuple[int, ...] | None = None
    low_histogram: tuple[int, ...] | None = None


def lines_mask(lines: int | str | Iterable[int]) -> int:
    """The mask of ``lines``: a line, "0-31" / "3" / "0,4-7", or line numbers;
    ValueError for a line out of 0 to 31 or an empty set."""
    if isinstance(lines, str):
        numbers: list[int] = []
        for part in lines.split(","):
            first, dash, last = part.partition("-")
            try:
                low, high = int(first), int(last if dash else first)
            except ValueError:
                raise ValueError(f"lines: {part!r} is no line or range (as 0-31, 3, 0,4-7)") \
                    from None
            if low > high:
                raise ValueError(f"lines: {part!r} is no range (its first line is past its last)")
            numbers.extend(range(low, high + 1))
    elif isinstance(lines, int):
        numbers = [lines]
    else:
        numbers = [operator.index(line) for line in lines]
    mask = 0
    for line in numbers:
        if not 0 <= line < LINES:
            raise ValueError(f"lines are 0 to 31, not {line}")
        mask |= 1 << line
    if mask == 0:
        raise ValueError("lines: at least one line")
    return mask


def measurements_of(text: str) -> dict[int, LineMeasurement]:
    """NKMC_MeasurementJson's lines, by line."""
    measured: dict[int, LineMeasurement] = {}
    for line in json.loads(text)["lines"]:
        for key in ("high_histogram", "low_histogram"):
            if key in line:
                line[key] = tuple(line[key])
        measured[line["line"]] = LineMeasurement(**line)
    return measured
