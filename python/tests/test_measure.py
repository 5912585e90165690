"""Nkm7.measure(): the demo counter's lines (line k has period 2^(k+1) words,
high and low 2^k) through the capture library, the same figures as
``nkm measure --json``, and the arguments it refuses."""

import dataclasses
import json
import os
import subprocess

import pytest

import nkm

RATE = 100_000
WORDS = 65536


@pytest.fixture
def module(server):
    with nkm.Nkm7("NKM-0001", 3) as opened:
        yield opened


def test_the_counter_has_its_powers_of_two_as_nkm_measure_gives_them(module):
    measured = module.measure(rate=RATE, words=WORDS, glitch=2, histogram=True)
    assert sorted(measured) == list(range(32))
    for k in range(15):  # each line whose period fits twice in the words
        line = measured[k]
        half = 1 << k
        assert (line.period_min_words, line.period_max_words) == (2 * half, 2 * half), k
        assert line.period_mean_words == 2 * half
        assert line.period_mean_s == pytest.approx(2 * half / RATE)
        assert line.frequency_hz == pytest.approx(RATE / (2 * half))
        assert (line.high_min_words, line.high_max_words) == (half, half)
        assert (line.low_min_words, line.low_max_words) == (half, half)
        assert line.duty == 0.5
        assert line.high_histogram[k] == line.high_pulses
        assert line.glitches == (line.high_pulses + line.low_pulses if k == 0 else 0)
    assert measured[31].rising == 0 and measured[31].duty is None
    assert measured[31].words_since_edge == WORDS

    module.close()
    tool = subprocess.run([os.environ["NKM_TOOL"], "measure", "NKM-0001", "3", "--rate",
                           str(RATE), "--words", str(WORDS), "--glitch", "2", "--histogram",
                           "--json"], capture_output=True, text=True, check=True)
    # The words since the last edge depend on where the counter stood.
    def figures(line):
        return {key: value for key, value in line.items() if key not in
                ("words_since_edge", "level", "rising", "falling")}
    from_tool = {line["line"]: figures(line) for line in json.loads(tool.stdout)["lines"]}
    for k in range(15):
        mine = figures(dataclasses.asdict(measured[k]))
        mine["high_histogram"] = list(mine["high_histogram"])
        mine["low_histogram"] = list(mine["low_histogram"])
        assert mine == from_tool[k], k


@pytest.mark.parametrize("lines, expected", [
    ("0-3", [0, 1, 2, 3]), ("5", [5]), ("0,4-6", [0, 4, 5, 6]), (7, [7]), ([31, 2], [2, 31]),
])
def test_the_lines_asked_for_are_the_lines_measured(module, lines, expected):
    measured = module.measure(rate=RATE, seconds=0.05, lines=lines)
    assert sorted(measured) == expected
    assert measured[expected[0]].high_histogram is None


@pytest.mark.parametrize("arguments, message", [
    ({"words": 10, "lines": 32}, "lines are 0 to 31"),
    ({"words": 10, "lines": "7-3"}, "is no range"),
    ({"words": 10, "lines": "x"}, "is no line"),
    ({"words": 10, "lines": []}, "at least one line"),
    ({"words": 10, "seconds": 1}, "one of seconds and words"),
    ({}, "one of seconds and words"),
    ({"words": 10, "glitch": -1}, "glitch"),
])
def test_what_cannot_be_measured_is_refused_before_the_module_streams(module, arguments, message):
    with pytest.raises(ValueError, match=message):
        module.measure(rate=RATE, **arguments)
