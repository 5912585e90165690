"""Triggered captures from Python: the grammar from the table nkm's tests read
too, the NumPy scan against the word-by-word rule, and windows of the demo
layout's counter words (word n is n; line k rises at n mod 2^(k+1) == 2^k)
against the counter and a plain capture of the same stream."""

import json
from pathlib import Path

import numpy as np
import pytest

import nkm
from nkm.trigger import find_triggers

TABLE = json.loads((Path(__file__).resolve().parents[2] / "tests" / "shared" /
                    "trigger_conditions.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("entry", TABLE["good"], ids=lambda e: e["condition"])
def test_good_conditions_give_their_masks_and_meet_their_words(entry):
    condition = nkm.parse_trigger(entry["condition"])
    assert (condition.level_mask, condition.level_value, condition.edge_mask,
            condition.mark_mask) == (entry["level_mask"], entry["level_value"],
                                     entry["edge_mask"], entry["mark_mask"])
    for before, word, mark, meets in entry["words"]:
        assert condition.meets(before, word, mark) == meets
        found = find_triggers(condition, before, np.array([word], np.uint32),
                              np.array([mark], np.uint32))
        assert (len(found) == 1) == meets


@pytest.mark.parametrize("entry", TABLE["bad"], ids=lambda e: e["condition"])
def test_bad_conditions_raise_nkms_message(entry):
    with pytest.raises(ValueError) as raised:
        nkm.parse_trigger(entry["condition"])
    assert str(raised.value) == entry["error"]


def test_the_numpy_scan_finds_what_the_word_by_word_rule_does():
    random = np.random.default_rng(5)
    data = np.cumsum(random.integers(0, 3, 5000), dtype=np.uint64).astype(np.uint32)
    marks = np.where(random.integers(0, 200, 5000) == 0, np.uint32(1 << 31), np.uint32(0))
    for text in ("in3=r,in5=1,in9=0", "in0=e", "in4=f", "in2=1,second_mark"):
        condition = nkm.parse_trigger(text)
        for before in (None, 7):
            expected = [i for i in range(len(data))
                        if condition.meets(before if i == 0 else int(data[i - 1]),
                                           int(data[i]), int(marks[i]))]
            assert find_triggers(condition, before, data, marks).tolist() == expected, text


@pytest.fixture
def counter_module(server):
    with nkm.Nkm7("NKM-0001", 3) as module:
        module.configure(rate=1_000_000)
        yield module


def plain_words(module, count):
    data = np.empty(count, np.uint32)
    marks = np.empty_like(data)
    with module.stream() as stream:
        assert stream.read_into(data, marks) == count
        stream.check(data, marks)
    return data, marks


def test_capture_returns_the_window_and_its_trigger_index(counter_module):
    event = counter_module.capture(trigger="in12=r", pre=1000, post=9000, timeout=2)
    assert (event.trigger_word, event.trigger_index, event.pre_short) == (4096, 1000, False)
    assert event.data.dtype == np.uint32 and len(event.data) == len(event.marks) == 10001
    np.testing.assert_array_equal(event.data, np.arange(3096, 13097, dtype=np.uint32))
    data, marks = plain_words(counter_module, 13097)
    np.testing.assert_array_equal(event.marks, marks[3096:])
    # Before the stream's start there are only the words that came.
    early = counter_module.capture(trigger="in10=r", pre=2000, post=10)
    assert (early.trigger_index, early.pre_short) == (1024, True)
    np.testing.assert_array_equal(early.data, data[:1035])


def test_events_overlap_and_each_holds_all_of_its_words(counter_module):
    data, marks = plain_words(counter_module, 20000)
    events = list(counter_module.events("in11=f", pre=3000, post=3000, repeat=4, packet=5000))
    assert [e.trigger_word for e in events] == [4096, 8192, 12288, 16384]
    for event in events:
        first = event.trigger_word - 3000
        assert event.trigger_index == 3000
        np.testing.assert_array_equal(event.data, data[first:first + 6001])
        np.testing.assert_array_equal(event.marks, marks[first:first + 6001])


def test_no_trigger_in_time_raises_trigger_timeout(counter_module):
    with pytest.raises(nkm.TriggerTimeoutError, match="no trigger word within 0.05 s"):
        counter_module.capture("in31=r", timeout=0.05)
    # The events before the time-out came out first.
    seen = []
    with pytest.raises(nkm.TriggerTimeoutError):
        for event in counter_module.events("in14=r", pre=0, post=0, timeout=0.02):
            seen.append(event.trigger_word)
    assert seen == [16384]


def test_a_lost_word_raises_the_data_check_error_never_an_event(server, counter_module):
    # Without word 12288, words 12287 and 12289 would make a rise of in12.
    server.ctl("drop-word", "--after", "12288")
    seen = []
    with pytest.raises(nkm.DataCheckError):
        for event in counter_module.events("in12=r", pre=0, post=0, packet=5000):
            seen.append(event.trigger_word)
    assert seen == [4096]


def test_bad_arguments_are_refused_before_the_stream_starts(server, counter_module):
    for arguments, message in (({"trigger": "in3=x"}, 'bad trigger "in3=x"'),
                               ({"trigger": "in3=r", "pre": -1}, "pre is 0 to"),
                               ({"trigger": "in3=r", "post": 1 << 24}, "post is 0 to"),
                               ({"trigger": "in3=r", "timeout": 0}, "timeout is"),
                               ({"trigger": "in3=r", "repeat": 0}, "repeat is")):
        with pytest.raises(ValueError, match=message):
            counter_module.events(**arguments)
    assert not any(c["streaming"] for c in server.module_clients() if "streaming" in c)


def test_a_refused_argument_leaves_the_rate_as_it_was(counter_module):
    for arguments in ({"trigger": "in3=x"}, {"trigger": "in3=r", "pre": -1}):
        with pytest.raises(ValueError):
            counter_module.events(**arguments, rate=5000)
        with pytest.raises(ValueError):
            counter_module.capture(**arguments, rate=5000)
        assert counter_module.rate == 1_000_000
