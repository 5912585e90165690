"""Streaming into caller-owned NumPy arrays: read_into, check, the packet
iterator, and the arrays refused before the library is called."""

import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import nkm


@pytest.fixture
def module(server):
    with nkm.Nkm7("NKM-0001", 3) as opened:  # its port counts up from 0 by 1
        yield opened


def arrays(words):
    return np.empty(words, np.uint32), np.empty(words, np.uint32)


def counters(marks):
    return marks & nkm.MARK_COUNTER_MASK


def test_packets_fill_the_callers_arrays_and_pass_the_check(module):
    data, marks = arrays(100_000)
    with module.stream(1_000_000) as stream:
        for packet in range(3):
            assert stream.read_into(data, marks) == 100_000
            assert stream.check(data, marks, 100_000) == 100_000
            first = packet * 100_000
            assert np.array_equal(counters(marks), np.arange(first, first + 100_000) % 2**20)
            assert np.array_equal(data, np.arange(first, first + 100_000, dtype=np.uint32))


def test_each_call_writes_into_the_arrays_it_is_given(module):
    first, second = arrays(1000), arrays(1000)
    with module.stream(1_000_000) as stream:
        stream.read_into(*first)
        stream.check(*first)
        before = first[0].copy()
        assert stream.read_into(*second) == 1000
        stream.check(*second)
        assert np.array_equal(first[0], before)  # not written again
        assert np.array_equal(counters(second[1]), np.arange(1000, 2000))
        # An array resized in place has a new buffer of a new length.
        for array in second:
            array.resize(50_000, refcheck=False)
        assert stream.read_into(*second) == 50_000
        assert stream.check(*second) == 50_000
        assert counters(second[1])[-1] == 2000 + 50_000 - 1


def test_a_buffer_replaced_between_two_calls_is_the_one_written(module):
    data, marks = arrays(1000)
    fresh_data, fresh_marks = np.zeros(1000, np.uint32), np.zeros(1000, np.uint32)
    with module.stream(1_000_000) as stream:
        stream.read_into(data, marks)
        stream.check(data, marks)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                # Frees the old buffers: a write through their addresses
                # lands in freed memory and the arrays keep their zeros.
                data.data, marks.data = fresh_data.data, fresh_marks.data
            except AttributeError:
                pytest.skip("this NumPy no longer lets an array's buffer be replaced")
        assert stream.read_into(data, marks) == 1000
        assert stream.check(data, marks) == 1000
    assert np.array_equal(counters(fresh_marks), np.arange(1000, 2000))
    assert np.array_equal(fresh_data, np.arange(1000, 2000, dtype=np.uint32))


# A read of 100 s of words, interrupted as Ctrl-C does after 1.5 s.
INTERRUPTED_READ = """
import time
import numpy as np
import nkm
data = np.empty(100_000, np.uint32)
marks = np.empty_like(data)
with nkm.Nkm7("NKM-0001", 3) as module:
    stream = module.stream(1000)
    print("reading", flush=True)
    try:
        stream.read_into(data, marks)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    try:
        module.read_into(data, marks, 0)
        print("the stream still runs")
    except nkm.NkmError as error:
        print(error.name)
    print("port", module.read_port(), "open", not module.closed)
    stream.stop()
"""


def test_ctrl_c_ends_a_long_read_at_once_and_stops_the_stream(server):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_READ], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline() == "reading\n"
        time.sleep(1.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    lines = out.splitlines()
    assert len(lines) == 3 and lines[0].startswith("interrupted"), out + err
    # CLOCK_MONOTONIC is the machine's, the same in both processes.
    assert float(lines[0].split()[1]) - sent < 2.0
    assert lines[1] == "NKM7_ERR_NO_STREAM"
    assert lines[2].startswith("port ") and lines[2].endswith(" open True")
    assert child.returncode == 0, err


def test_the_packet_iterator_yields_checked_packets(module):
    with module.stream(100_000) as stream:
        packets = list(stream.packets(1000, limit=3))
    assert [len(p.data) for p in packets] == [1000, 1000, 1000]
    assert np.array_equal(counters(np.concatenate([p.marks for p in packets])), np.arange(3000))


def test_a_packet_that_times_out_comes_short_and_in_time(module):
    data, marks = arrays(100_000)
    with module.stream(1000) as stream:
        started = time.monotonic()
        count = stream.read_into(data, marks, timeout_ms=300)
        took = time.monotonic() - started
        assert 0 < count < 1000
        assert 0.25 < took < 1.5
        assert stream.check(data, marks, count) == count


def test_the_default_time_out_follows_the_rate(module):
    data, marks = arrays(2000)
    with module.stream(1000) as stream:
        assert stream.read_into(data, marks) == 2000  # 2 s of words, waited for


def test_without_a_stream_read_into_raises_no_stream(server, module):
    data, marks = arrays(10)
    with pytest.raises(nkm.NkmError) as raised:
        module.read_into(data, marks)
    assert raised.value.name == "NKM7_ERR_NO_STREAM"
    with pytest.raises(ZeroDivisionError):
        with module.stream(1000):
            1 / 0
    assert not any(client["streaming"] for client in server.module_clients())
    with pytest.raises(nkm.NkmError) as raised:
        module.read_into(data, marks)
    assert raised.value.code == -24


def test_a_check_of_no_words_and_of_read_only_arrays(module):
    data, marks = arrays(1000)
    with module.stream(100_000) as stream:
        count = stream.read_into(data, marks)
        assert stream.check(data, marks, 0) == 0
        data.flags.writeable = False
        marks.flags.writeable = False
        assert stream.check(data, marks) == count
        with pytest.raises(ValueError):
            stream.check(data, marks, count + 1)


def good(words=100):
    return np.zeros(words, np.uint32)


shared = good(200)
REFUSED = [
    ("a list", lambda: ([0] * 100, good()), TypeError),
    ("float64", lambda: (np.zeros(100), good()), TypeError),
    ("int32", lambda: (good(), np.zeros(100, np.int32)), TypeError),
    ("big-endian uint32", lambda: (np.zeros(100, ">u4"), good()), TypeError),
    ("uint64", lambda: (np.zeros(100, np.uint64), good()), TypeError),
    ("two-dimensional", lambda: (np.zeros((10, 10), np.uint32), good()), ValueError),
    ("strided", lambda: (good(200)[::2], good()), ValueError),
    ("reversed", lambda: (good()[::-1], good()), ValueError),
    ("read-only", lambda: (np.frombuffer(bytes(400), np.uint32), good()), ValueError),
    ("lengths differ", lambda: (good(100), good(99)), ValueError),
    ("one array for both", lambda: (shared, shared), ValueError),
    ("overlapping views", lambda: (shared[:100], shared[50:150]), ValueError),
]


@pytest.mark.parametrize("what, make, error", REFUSED, ids=[r[0] for r in REFUSED])
def test_arrays_the_library_cannot_take_are_refused_before_it_is_called(module, what, make,
                                                                         error):
    data, marks = make()
    with module.stream(1_000_000) as stream:
        time.sleep(0.05)
        with pytest.raises(error):
            stream.read_into(data, marks)
        if what not in ("read-only", "one array for both", "overlapping views"):
            with pytest.raises(error):
                stream.check(data, marks)
        # Nothing was taken from the stream: the next packet starts at word 0.
        data, marks = arrays(1000)
        assert stream.read_into(data, marks) == 1000
        assert stream.check(data, marks) == 1000
        assert counters(marks)[0] == 0


def test_time_out_and_count_out_of_range_are_refused(module):
    data, marks = arrays(10)
    with module.stream(1000) as stream:
        for timeout in (-1, 2**31):
            with pytest.raises(ValueError):
                stream.read_into(data, marks, timeout_ms=timeout)
        with pytest.raises(ValueError):
            stream.check(data, marks, -1)
        with pytest.raises(TypeError):
            stream.read_into(data, marks, timeout_ms=1.5)



# A program of its own, so that each child ends as a Python program does
# (sys.exit: the package's objects collected, the library torn down at exit).
_FORKING_PROGRAM = """
import os, sys
import numpy as np
import nkm

def refused(module):
    data, marks = np.empty(100, np.uint32), np.empty(100, np.uint32)
    calls = [module.read_port, module.start_mark, lambda: module.configure(rate=1000),
             lambda: module.read_into(data, marks, 1000), lambda: module.check(data, marks, 100)]
    for call in calls:
        try:
            call()
        except nkm.NkmError as error:
            if error.name != "NKM7_ERR_INHERITED":
                return False
        else:
            return False
    module.close()
    return True

def own_module():
    with nkm.Nkm7("NKM-0001", 4) as own:
        own.read_port()
    return True

module = nkm.Nkm7("NKM-0001", 3)
data, marks = np.empty(20_000, np.uint32), np.empty(20_000, np.uint32)
words = 0
with module.stream(200_000) as stream:
    for work in (lambda: True, lambda: refused(module), own_module):
        pid = os.fork()
        if pid == 0:
            sys.exit(0 if work() else 1)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            sys.exit(f"child status {status}")
        for _ in range(5):
            assert stream.read_into(data, marks, 3000) == 20_000
            assert stream.check(data, marks, 20_000) == 20_000
            words += 20_000
        module.read_port()
print(words)
"""


def test_a_fork_leaves_the_parents_stream_whole(server):
    done = subprocess.run([sys.executable, "-c", _FORKING_PROGRAM], capture_output=True,
                          text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["300000"]
