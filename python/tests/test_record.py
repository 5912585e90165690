"""Nkm7.record(): captures by the capture library into each format, read back
with programs that no one here wrote (numpy, Python's csv module,
sigrok-cli), split files with a ring, triggered windows, the trigger's
time-out, faults stopped at or counted, settings refused in the library's
words, and a Ctrl-C that leaves a whole file. The demo module NKM-0001 slot 3
sends counter words: word n is n, line k rising at n mod 2^(k+1) == 2^k."""

import csv
import os
import shutil
import signal
import subprocess
import sys
import threading
import textwrap
import time

import numpy as np
import pytest

import nkm

RATE = 1_000_000
WORDS = 5000


@pytest.fixture
def module(server):
    with nkm.Nkm7("NKM-0001", 3) as opened:
        opened.configure(rate=RATE)
        yield opened


def mark_words(first, count):
    """The demo's time-mark words of stream words first.. (counter, check byte;
    the demo sends no marks)."""
    index = np.arange(first, first + count, dtype=np.uint64)
    data = index.astype(np.uint32)
    counter = (index & 0xFFFFF).astype(np.uint32)
    check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFF
    return data, counter | check << 20


def raw_words(path):
    words = np.fromfile(path, dtype=[("data", "<u4"), ("mark", "<u4")])
    return words["data"], words["mark"]


def csv_words(path):
    with open(path, newline="", encoding="ascii") as text:
        rows = list(csv.DictReader(text))
    return (np.array([int(row["data"], 16) for row in rows], np.uint32),
            np.array([int(row["mark"], 16) for row in rows], np.uint32))


def sigrok_samples(path):
    """sigrok-cli's samples of the file: 4 data bytes and the flag byte each."""
    if shutil.which("sigrok-cli") is None:
        pytest.skip("sigrok-cli is not installed (scripts/deps installs it)")
    done = subprocess.run(["sigrok-cli", "-i", str(path), "-O", "binary"], capture_output=True,
                          timeout=60, check=True)
    out = done.stdout
    return out[out.index(b"\n") + 1:] if out.startswith(b"META ") else out


def sample_bytes(data, marks):
    samples = np.zeros((len(data), 5), np.uint8)
    samples[:, :4] = data.astype("<u4").view(np.uint8).reshape(-1, 4)
    samples[:, 4] = marks >> 30
    return samples.tobytes()


@pytest.mark.parametrize("suffix", ["raw", "csv", "vcd", "sr"])
def test_each_format_holds_every_word_once_the_record_returns(module, tmp_path, suffix):
    path = tmp_path / f"capture.{suffix}"
    summary = module.record(path, words=WORDS)
    assert (summary.end, summary.words, summary.words_asked) == ("complete", WORDS, WORDS)
    assert summary.check_failures == summary.short_packets == 0
    assert summary.rate == RATE and summary.module == "NKM-0001 slot 3"
    assert 0 <= summary.file_complete_seconds <= 0.5
    data, marks = mark_words(0, WORDS)
    if suffix == "raw":
        got = raw_words(path)
    elif suffix == "csv":
        got = csv_words(path)
    else:
        assert sigrok_samples(path) == sample_bytes(data, marks)
        return
    np.testing.assert_array_equal(got[0], data)
    np.testing.assert_array_equal(got[1], marks)


def test_the_format_argument_wins_over_the_extension(module, tmp_path):
    path = tmp_path / "capture.dat"
    module.record(path, format="csv", words=100)
    np.testing.assert_array_equal(csv_words(path)[0], np.arange(100, dtype=np.uint32))


def test_a_split_capture_keeps_the_newest_files_each_whole(module, tmp_path):
    (tmp_path / "ring-0009.raw").write_bytes(b"an earlier capture's")
    summary = module.record(tmp_path / "ring.raw", words=10_000, split_words=2000, keep=2)
    assert summary.end == "complete" and summary.files["written"] == 5
    # The library's word that it leaves the earlier file alone reaches the caller.
    assert any("ring-0009.raw" in notice for notice in summary.notices), summary.notices
    assert sorted(p.name for p in tmp_path.glob("ring*")) == ["ring-0004.raw", "ring-0005.raw",
                                                               "ring-0009.raw"]
    for number, first in ((4, 6000), (5, 8000)):
        data, marks = raw_words(tmp_path / f"ring-{number:04}.raw")
        np.testing.assert_array_equal(data, np.arange(first, first + 2000, dtype=np.uint32))
        np.testing.assert_array_equal(marks, mark_words(first, 2000)[1])


def test_a_triggered_capture_writes_its_windows(module, tmp_path):
    path = tmp_path / "windows.sr"
    summary = module.record(path, trigger="in12=r", pre=100, post=899, repeat=2)
    assert summary.end == "complete" and summary.trigger["events"] == 2
    for number, trigger_word in ((1, 4096), (2, 12288)):
        data, marks = mark_words(trigger_word - 100, 1000)
        assert sigrok_samples(tmp_path / f"windows-{number:04}.sr") == sample_bytes(data, marks)
    # raw: the windows in one file, a line each beside it.
    summary = module.record(tmp_path / "windows.raw", trigger="in12=r", pre=0, post=9, repeat=3)
    data, _ = raw_words(tmp_path / "windows.raw")
    np.testing.assert_array_equal(data, np.concatenate(
        [np.arange(first, first + 10, dtype=np.uint32) for first in (4096, 12288, 20480)]))
    assert len((tmp_path / "windows.raw.events").read_text().splitlines()) >= 3


def test_no_trigger_word_in_time_raises_trigger_timeout_with_the_summary(module, tmp_path):
    started = time.monotonic()
    with pytest.raises(nkm.TriggerTimeoutError, match="no trigger word within 0.3 s") as raised:
        module.record(tmp_path / "never.raw", trigger="in31=r", trigger_timeout=0.3)
    assert time.monotonic() - started < 10
    assert raised.value.summary.end == "trigger timeout"
    assert raised.value.summary.trigger["events"] == 0


def test_a_lost_word_stops_the_capture_or_is_counted(server, module, tmp_path):
    server.ctl("drop-word", "--after", "3000")
    with pytest.raises(nkm.DataCheckError) as raised:
        module.record(tmp_path / "stopped.raw", words=10_000)
    error = raised.value
    assert (error.verified, error.losses, error.lost) == (3000, ((3000, 1),), 1)
    assert error.summary.end == "stopped at fault"
    assert error.summary.check_failure_positions == (3000,)
    # The server dropped it: no place where this process fell behind.
    assert (error.behind, error.fell_behind, error.summary.client_behind) == ((0,), False, ())
    # The file was finished with the words before the fault.
    np.testing.assert_array_equal(raw_words(tmp_path / "stopped.raw")[0][:3000],
                                  np.arange(3000, dtype=np.uint32))

    server.ctl("drop-word", "--after", "3000")
    summary = module.record(tmp_path / "counted.raw", words=10_000, on_error="continue")
    assert (summary.end, summary.words, summary.check_failures) == ("complete", 10_000, 1)
    assert (summary.check_failure_positions, summary.check_failure_lost) == ((3000,), (1,))
    assert summary.words_lost == 1
    data, _ = raw_words(tmp_path / "counted.raw")
    np.testing.assert_array_equal(data, np.delete(np.arange(10_001, dtype=np.uint32), 3000))


USAGE = [
    # the arguments, a part of the library's text (or the package's own where the
    # library has none, or no C type holds the value)
    ({"format": "xyz"}, "xyz"),
    ({"words": -1}, "words is 0 or more"),
    ({"words": 0}, r"words=0 is out of range"),
    ({"seconds": -1.0}, r"seconds=-1.0 is out of range"),
    ({"split_words": 1000, "trigger": "in3=r"}, "trigger"),
    ({"split_words": 1000, "split_seconds": 1.0}, "words or of seconds, not both"),
    ({"keep": 2}, "keeping the newest files needs numbered files"),
    ({"trigger": "in3=x"}, 'bad trigger "in3=x"'),
    ({"words": 100, "continuous": True}, "one length only"),
    ({"on_error": "ignore"}, 'on_error is "stop" or "continue"'),
]


@pytest.mark.parametrize("arguments, text", USAGE, ids=[str(u[0]) for u in USAGE])
def test_settings_that_cannot_work_raise_value_error_and_record_nothing(server, module, tmp_path,
                                                                        arguments, text):
    with pytest.raises(ValueError, match=text):
        module.record(tmp_path / "usage.raw", **arguments)
    assert not list(tmp_path.glob("usage*"))
    assert not any(c.get("streaming") for c in server.module_clients())
    assert module.record(None, words=10).words == 10  # the module is as it was


TO_STANDARD_OUTPUT = """
import sys
import nkm
with nkm.Nkm7("NKM-0001", 3) as module:
    module.configure(rate=1_000_000)
    print("header line")
    summary = module.record("-", format="raw", words=1000)
print(summary.words, file=sys.stderr)
"""


def test_a_capture_to_standard_output_follows_what_was_printed_before(server):
    # Block-buffered, as Python's standard output into a pipe is by default.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "-c", TO_STANDARD_OUTPUT], capture_output=True,
                          timeout=60, env=environment, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b"1000\n"
    head, raw = done.stdout[:12], done.stdout[12:]
    assert head == b"header line\n"
    words = np.frombuffer(raw, dtype=[("data", "<u4"), ("mark", "<u4")])
    np.testing.assert_array_equal(words["data"], np.arange(1000, dtype=np.uint32))


TO_CLOSED_PIPE = """
import sys
import nkm
with nkm.Nkm7("NKM-0001", 3) as module:
    module.configure(rate=1_000_000)
    try:
        module.record("-", format="raw", continuous=True)
    except nkm.CaptureFileError as error:
        print(error.name, error.summary.end, error.summary.words > 0, file=sys.stderr)
"""


def test_a_capture_into_a_pipe_whose_reader_went_away_ends_with_capture_file_error(server):
    child = subprocess.Popen([sys.executable, "-c", TO_CLOSED_PIPE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ))
    try:
        assert len(child.stdout.read(8000)) == 8000
        child.stdout.close()
        err = child.stderr.read()
        assert child.wait(timeout=30) == 0, err
    finally:
        child.kill()
        child.wait()
    assert err == b"NKMC_ERR_OUTPUT_CLOSED output closed True\n"


FALLS_BEHIND = """
import sys
import nkm
with nkm.Nkm7("NKM-0001", 3) as module:
    module.configure(rate=5_000_000)
    try:
        module.record("-", format="raw", words=50_000_000)
    except nkm.DataCheckError as error:
        print(error.fell_behind, error.summary.client_behind[:1] == (error.losses[0][0],),
              file=sys.stderr)
        print(error, file=sys.stderr)
"""


def test_a_capture_whose_writer_is_held_up_says_the_client_fell_behind(server):
    # The pipe, unread for longer than the module library's ring holds at this
    # rate (2^22 words, under a second), holds the session's writes up: the
    # server sent every word, the library had no room for them.
    child = subprocess.Popen([sys.executable, "-c", FALLS_BEHIND], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ))
    try:
        child.stdout.read(8)
        time.sleep(2.5)
        while child.stdout.read(1 << 20):
            pass
        err = child.stderr.read().decode()
        assert child.wait(timeout=60) == 0, err
    finally:
        child.kill()
        child.wait()
    told, message = err.split("\n", 1)
    assert told == "True True", err
    assert "the client fell behind at word " in message


def test_split_to_standard_output_is_refused(module):
    with pytest.raises(ValueError, match="numbered files need a file name"):
        module.record("-", split_words=1000)


def test_a_module_failure_raises_the_packages_error(server, module, tmp_path):
    server.ctl("fail", "stream_start", "-25", "--count", "1")
    with pytest.raises(nkm.NkmError) as raised:
        module.record(tmp_path / "refused.raw", words=100)
    assert (raised.value.code, raised.value.name) == (-25, "NKM7_ERR_MODULE_FAULT")


def test_an_unwritable_file_raises_capture_file_error(module, tmp_path):
    with pytest.raises(nkm.CaptureFileError) as raised:
        module.record(tmp_path / "no such folder" / "capture.raw", words=100)
    assert isinstance(raised.value, OSError) and "no such folder" in str(raised.value)


def test_progress_comes_on_the_callers_thread_and_an_exception_from_it_ends_the_capture(
        module, tmp_path):
    seen = []

    def progress(now):
        seen.append((threading.get_ident(), now))

    summary = module.record(tmp_path / "watched.raw", words=300_000, progress=progress)
    assert len(seen) >= 2 and {ident for ident, _ in seen} == {threading.get_ident()}
    words = [now.words for _, now in seen]
    assert words == sorted(words) and words[-1] == summary.words == 300_000
    assert seen[0][1].words_asked == 300_000

    def stop_here(now):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough") as raised:
        module.record(tmp_path / "ended.sr", continuous=True, progress=stop_here)
    summary = raised.value.summary
    data, marks = mark_words(0, summary.words)
    assert summary.words > 0 and sigrok_samples(tmp_path / "ended.sr") == sample_bytes(data, marks)


INTERRUPTED_RECORD = """
import sys, time
import nkm
with nkm.Nkm7("NKM-0001", 3) as module:
    module.configure(rate=1_000_000)
    told = False
    def progress(now):
        global told
        if now.words and not told:
            print("recording", flush=True)
            told = True
    try:
        module.record(sys.argv[1], continuous=True, progress=progress)
    except KeyboardInterrupt as interrupt:
        summary = interrupt.summary
        print(time.monotonic(), summary.end, summary.words, summary.file_complete_seconds,
              flush=True)
"""


def test_ctrl_c_ends_a_record_with_its_file_whole_at_once(server, tmp_path):
    path = tmp_path / "interrupted.sr"
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RECORD, str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline() == "recording\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    finished, end, words, complete = out.split()
    # The library's bound is its own figure; the margin here is for a busy machine.
    assert float(complete) <= 0.5
    assert float(finished) - sent < 3.0
    assert end == "interrupted" and int(words) > 0
    data, marks = mark_words(0, int(words))
    assert sigrok_samples(path) == sample_bytes(data, marks)


@pytest.mark.parametrize("method, printed", [(nkm.Nkm7.record, "complete 2000000\n"),
                                             (nkm.Nkm7.capture, "")])
def test_the_docstrings_examples_run(module, tmp_path, monkeypatch, capsys, method, printed):
    block = method.__doc__.split("::\n\n", 1)[1].split("\n\n", 1)[0]
    monkeypatch.chdir(tmp_path)
    exec(textwrap.dedent(block), {"module": module})
    assert capsys.readouterr().out == printed
