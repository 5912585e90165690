"""Crate.capture() and Crate.record(): the modules of several slots of the demo
crate NKM-0001 recorded in step (slot 3 counts, slot 4 walks a one, slot 8
sends random words): each module's words whole and in its own pattern, every
second mark on one word of every module, the files read back, and a module
skewed or off the mark line told as the capture library names it."""

import csv
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

import nkm
from conftest import no_module_client

SERIAL = "NKM-0001"
RATE = 1_000_000
SLOTS = [3, 4, 8]


def check_module_words(slot, data, marks):
    """The words of one module: the time-mark counter one on from the word
    before, each check byte that of its word, and slot 3's counter and slot
    4's walking one in the data (slot 8's random words have the check byte
    only)."""
    counter = marks & nkm.MARK_COUNTER_MASK
    assert (np.diff(counter.astype(np.int64)) % (1 << 20) == 1).all(), f"slot {slot} lost words"
    check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFF
    np.testing.assert_array_equal((marks & nkm.MARK_CHECK_MASK) >> nkm.MARK_CHECK_SHIFT, check,
                                  err_msg=f"slot {slot}")
    if slot == 3:
        assert (np.diff(data.astype(np.int64)) % (1 << 32) == 1).all()
    elif slot == 4:
        assert (np.bitwise_and(data, data - np.uint32(1)) == 0).all() and (data != 0).all()
        rotated = (data[:-1] << np.uint32(1)) | (data[:-1] >> np.uint32(31))
        np.testing.assert_array_equal(data[1:], rotated)


def second_mark_columns(marks):
    return [np.flatnonzero(row & nkm.MARK_SECOND_FLAG).tolist() for row in marks]


def assert_in_step(marks, rate):
    """Word 0 is the start-marked word of every module, the only one, and each
    second mark is on the same word of every module, about a second apart."""
    assert ((marks[:, 0] & nkm.MARK_START_FLAG) != 0).all()
    assert ((marks[:, 1:] & nkm.MARK_START_FLAG) == 0).all()
    columns = second_mark_columns(marks)
    assert columns[0], "no second mark came"
    assert all(row == columns[0] for row in columns), columns
    assert all(0.9 * rate < gap < 1.1 * rate for gap in np.diff(columns[0]))
    return columns[0]


@pytest.fixture
def crate(server):
    with nkm.Crate(SERIAL) as opened:
        yield opened


def test_three_modules_are_captured_in_step_each_word_in_its_pattern(crate, server):
    words = 2_500_000
    taken = crate.capture(SLOTS, rate=RATE, words=words)
    assert taken.slots == tuple(SLOTS)
    assert taken.data.shape == taken.marks.shape == (3, words)
    assert taken.data.dtype == taken.marks.dtype == np.uint32
    for slot, data, marks in zip(SLOTS, taken.data, taken.marks):
        check_module_words(slot, data, marks)
    seconds = assert_in_step(taken.marks, RATE)
    assert len(seconds) >= 2
    summary = taken.summary
    assert (summary.end, summary.rate, summary.out_of_step) == ("complete", RATE, 0)
    assert [module.slot for module in summary.modules] == SLOTS
    assert [module.mark_source for module in summary.modules] == [True, False, False]
    for module in summary.modules:
        assert (module.words, module.second_marks, module.out_of_step) == (words, len(seconds), 0)
        assert module.check_failures == module.short_packets == module.words_lost == 0
        assert (module.first_out_of_step_word, module.first_out_of_step_offset) == (None, None)
    assert server.wait_until(no_module_client), "the capture left a module open"


def test_all_slots_are_the_crates_nkm7s_and_the_mark_source_may_be_any(crate):
    taken = crate.capture("all", rate=100_000, words=1000, mark_source=8)
    assert taken.slots == (3, 4, 8) and taken.data.shape == (3, 1000)
    assert [module.mark_source for module in taken.summary.modules] == [False, False, True]
    assert ((taken.marks[:, 0] & nkm.MARK_START_FLAG) != 0).all()
    for slot, data, marks in zip(taken.slots, taken.data, taken.marks):
        check_module_words(slot, data, marks)


@pytest.mark.parametrize("slots, mark_source, kind, says", [
    ([], None, ValueError, "at least one slot"),
    ([3, 17], None, ValueError, "1 to 16, not 17"),
    ([3, 4, 3], None, ValueError, "each slot once"),
    ("some", None, ValueError, '"all"'),
    ([3, "4"], None, TypeError, "list of slots"),
    ([3, 4], 8, ValueError, "mark_source is one of the slots recorded [3, 4], not 8"),
])
def test_slots_that_cannot_be_recorded_are_refused_before_a_module_opens(crate, server, slots,
                                                                        mark_source, kind, says):
    for call in (lambda: crate.capture(slots, words=10, mark_source=mark_source),
                 lambda: crate.record(None, slots, words=10, mark_source=mark_source)):
        with pytest.raises(kind) as raised:
            call()
        assert says in str(raised.value)
    assert not server.module_clients()


def csv_modules(path, slots):
    """Each slot's (data, marks) from the csv capture's columns s3.data, ..."""
    with open(path, newline="", encoding="ascii") as text:
        reader = csv.DictReader(text)
        rows = list(reader)
        header = reader.fieldnames
    taken = []
    for slot in slots:
        mark = next(name for name in header if name in (f"s{slot}.mark", f"s{slot}.marks"))
        taken.append((np.array([int(row[f"s{slot}.data"], 16) for row in rows], np.uint32),
                      np.array([int(row[mark], 16) for row in rows], np.uint32)))
    return np.array([data for data, _ in taken]), np.array([marks for _, marks in taken])


def sr_modules(path, modules):
    """Each module's data words and mark flags, as sigrok-cli reads the sr
    file: 34 channels a module (in0..in31, start_mark, second_mark), each
    sample's bits in channel order."""
    if shutil.which("sigrok-cli") is None:
        pytest.skip("sigrok-cli is not installed (scripts/deps installs it)")
    out = subprocess.run(["sigrok-cli", "-i", str(path), "-O", "binary"], capture_output=True,
                         timeout=60, check=True).stdout
    out = out[out.index(b"\n") + 1:] if out.startswith(b"META ") else out
    unit = (34 * modules + 7) // 8
    samples = np.frombuffer(out, np.uint8).reshape(-1, unit)
    bits = np.unpackbits(samples, axis=1, bitorder="little")[:, :34 * modules]
    bits = bits.reshape(len(samples), modules, 34).astype(np.uint32)
    data = (bits[:, :, :32] << np.arange(32, dtype=np.uint32)).sum(axis=2, dtype=np.uint32)
    flags = (bits[:, :, 32] * np.uint32(nkm.MARK_START_FLAG) |
             bits[:, :, 33] * np.uint32(nkm.MARK_SECOND_FLAG))
    return data.T.copy(), flags.T.copy()


@pytest.mark.parametrize("suffix", ["csv", "sr"])
def test_a_record_of_two_slots_holds_both_modules_in_step(crate, tmp_path, suffix):
    rate, words, slots = 20_000, 30_000, [3, 4]
    path = tmp_path / f"capture.{suffix}"
    summary = crate.record(path, slots, rate=rate, words=words)
    assert summary.end == "complete"
    assert [(module.slot, module.words) for module in summary.modules] == [(3, words),
                                                                          (4, words)]
    if suffix == "csv":
        data, marks = csv_modules(path, slots)
        for slot, module_data, module_marks in zip(slots, data, marks):
            check_module_words(slot, module_data, module_marks)
    else:
        data, marks = sr_modules(path, len(slots))
        np.testing.assert_array_equal(np.diff(data[0].astype(np.int64)) % (1 << 32), 1)
        np.testing.assert_array_equal(data[1][1:], (data[1][:-1] << np.uint32(1)) |
                                      (data[1][:-1] >> np.uint32(31)))
    assert data.shape == (2, words)
    seconds = assert_in_step(marks, rate)
    assert [module.second_marks for module in summary.modules] == [len(seconds)] * 2


def skew_slot_4(server, words=5):
    server.ctl("skew", str(words), "--crate", SERIAL, "--slot", "4")


def test_a_skewed_module_stops_the_capture_naming_its_slot_and_offset(crate, server):
    skew_slot_4(server)
    with pytest.raises(nkm.OutOfStepError) as raised:
        crate.capture(SLOTS, rate=RATE, words=3_000_000)
    error = raised.value
    assert isinstance(error, nkm.NotInStepError) and error.code == -13
    assert (error.slot, error.offset) == (4, 5) and error.word > 0
    assert "slot 4" in str(error) and "5 words later" in str(error)
    summary = error.summary
    assert summary.end == "stopped at fault" and summary.out_of_step == 1
    skewed = summary.modules[1]
    assert (skewed.slot, skewed.out_of_step) == (4, 1)
    assert (skewed.first_out_of_step_word, skewed.first_out_of_step_offset) == (error.word, 5)
    assert [module.out_of_step for module in summary.modules] == [0, 1, 0]
    assert server.wait_until(no_module_client)


def test_a_skewed_module_is_counted_and_the_capture_goes_on_when_asked(crate, server):
    skew_slot_4(server)
    words = 2_500_000
    taken = crate.capture(SLOTS, rate=RATE, words=words, on_error="continue")
    summary = taken.summary
    assert summary.end == "complete" and taken.data.shape == (3, words)
    columns = second_mark_columns(taken.marks)
    assert len(columns[0]) >= 2
    assert columns[2] == columns[0]
    # Only the second marks are late; the start mark, word 0, is on time.
    assert columns[1] == [column + 5 for column in columns[0] if column + 5 < words]
    assert summary.out_of_step == len(columns[0])
    skewed = summary.modules[1]
    assert skewed.out_of_step == len(columns[0])
    assert (skewed.first_out_of_step_word, skewed.first_out_of_step_offset) == (columns[0][0], 5)
    assert [module.out_of_step for module in summary.modules][::2] == [0, 0]
    for slot, data, marks in zip(SLOTS, taken.data, taken.marks):
        check_module_words(slot, data, marks)


def test_a_word_lost_in_one_module_fails_the_data_check_there_not_the_step(crate, server):
    server.ctl("drop-word", "--after", "500000", "--crate", SERIAL, "--slot", "4")
    with pytest.raises(nkm.DataCheckError) as raised:
        crate.capture(SLOTS, rate=RATE, words=1_000_000)
    summary = raised.value.summary
    assert summary.end == "stopped at fault" and summary.out_of_step == 0
    assert [module.check_failures for module in summary.modules] == [0, 1, 0]
    assert server.wait_until(no_module_client)


def test_a_module_off_the_mark_line_is_not_in_step(crate, server):
    server.ctl("unplug-marks", "--crate", SERIAL, "--slot", "8")
    with pytest.raises(nkm.NotInStepError) as raised:
        crate.capture(SLOTS, rate=RATE, words=1_000_000)
    error = raised.value
    assert type(error) is nkm.NotInStepError
    assert (error.code, error.name) == (-13, "NKMC_ERR_NOT_IN_STEP")
    assert "slot 8 saw no start mark from slot 3" in error.message
    assert server.wait_until(no_module_client)
    server.ctl("plug-marks", "--crate", SERIAL, "--slot", "8")
    assert crate.capture(SLOTS, rate=RATE, words=1000).summary.end == "complete"


def test_the_out_of_step_error_says_where_and_how_far():
    error = nkm.OutOfStepError(-13, "NKMC_ERR_NOT_IN_STEP", "", "NKMC_Wait", slot=8,
                               word=2_000_000, offset=-3)
    assert str(error) == ("NKMC_Wait: NKMC_ERR_NOT_IN_STEP (-13): slot 8 out of step at word "
                          "2000000: its second mark 3 words earlier")
    assert str(nkm.OutOfStepError(-13, "NKMC_ERR_NOT_IN_STEP", "", "NKMC_Wait", slot=8, word=1,
                                  offset=None)).endswith(
        "slot 8 out of step at word 1: no second mark of its own matches the mark source's there")


def test_an_error_while_capturing_stops_it_and_closes_every_module(crate, server):
    def stop_here(now):
        if now.words:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough") as raised:
        crate.capture(SLOTS, rate=RATE, words=50_000_000, progress=stop_here)
    summary = raised.value.summary
    assert summary.end == "interrupted" and 0 < summary.words < 50_000_000
    assert [module.slot for module in summary.modules] == SLOTS
    assert server.wait_until(no_module_client)


@pytest.mark.parametrize("method", [nkm.Crate.capture, nkm.Crate.record])
def test_the_docstrings_examples_run(crate, tmp_path, monkeypatch, method):
    block = method.__doc__.split("::\n\n", 1)[1].split("\n\n", 1)[0]
    monkeypatch.chdir(tmp_path)
    scope = {"crate": crate, "nkm": nkm}
    exec(textwrap.dedent(block), scope)
    if method is nkm.Crate.record:
        assert scope["summary"].end == "complete" and (tmp_path / "capture.sr").is_file()
    else:
        assert scope["taken"].data.shape == (3, 2_000_000)
