"""Triggered captures from Python, by the capture library: the grammar from the
table nkm's tests read too, the table's words fed to a session, and windows of
the demo layout's counter words (word n is n; line k rises at n mod 2^(k+1) ==
2^k) against the counter and a plain capture of the same stream."""

import json
from pathlib import Path

import numpy as np
import pytest

import nkm
from nkm.trigger import FedWindows

TABLE = json.loads((Path(__file__).resolve().parents[2] / "tests" / "shared" /
                    "trigger_conditions.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("entry", TABLE["good"], ids=lambda e: e["condition"])
def test_good_conditions_parse_and_trigger_on_their_words(entry):
    assert nkm.parse_trigger(entry["condition"]) == (entry["condition"],)
    for before, word, mark, meets in entry["words"]:
        # The word before is fed first, with a mark that meets no flag.
        windows = FedWindows(entry["condition"], 0, 0, None, None, 1000.0)
        try:
            windows.feed(np.array([before, word], np.uint32), np.array([0, mark], np.uint32), 2)
            windows.end()
            found = [event.trigger_word for event in windows.take()]
        finally:
            windows.close()
        assert (1 in found) == meets, (before, word, mark)


@pytest.mark.parametrize("entry", TABLE["good_widths"], ids=lambda e: e["condition"])
def test_width_conditions_trigger_on_their_streams_whole_or_word_by_word(entry):
    assert nkm.parse_trigger(entry["condition"]) == (entry["condition"],)
    # Fed words are one module's, which a condition names by no slot.
    condition = entry["condition"].replace(f"s{entry.get('slot')}.", "")
    for words, trigger in entry["streams"]:
        for packet in (len(words), 1):
            windows = FedWindows(condition, 0, 0, 1, None, 1000.0)
            try:
                for at in range(0, len(words), packet):
                    part = np.array(words[at:at + packet], np.uint32)
                    windows.feed(part, np.zeros_like(part), len(part))
                windows.end()
                found = [event.trigger_word for event in windows.take()]
            finally:
                windows.close()
            assert found == ([] if trigger is None else [trigger]), (words, packet)


@pytest.mark.parametrize("entry", TABLE["bad"], ids=lambda e: e["condition"])
def test_bad_conditions_raise_nkms_message(entry):
    with pytest.raises(ValueError) as raised:
        nkm.parse_trigger(entry["condition"])
    assert str(raised.value) == entry["error"]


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


def test_windows_whole_before_a_lost_word_in_the_same_packet_still_come(server, counter_module):
    server.ctl("drop-word", "--after", "6000")
    seen = []
    with pytest.raises(nkm.DataCheckError) as raised:
        for event in counter_module.events("in10=r", pre=0, post=0, packet=20000):
            seen.append(event.trigger_word)
    assert seen == [1024, 3072, 5120] and raised.value.verified == 6000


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
