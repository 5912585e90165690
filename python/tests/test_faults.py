"""The server's injected faults reach the caller as the right exceptions: a
refused operation, a dropped or corrupted word, a killed or silent server."""

import time

import numpy as np
import pytest

import nkm
from conftest import no_module_client

SERIAL, SLOT = "NKM-0001", 3


def open_module():
    return nkm.Nkm7(SERIAL, SLOT)


def refuse(server, operation, code):
    server.ctl("fail", operation, str(code), "--count", "1")


REFUSALS = [
    # operation, injected code, the call, its C function, the exception's class
    ("read_port", -25, lambda m: m.read_port(), "NKM7_ReadPort", nkm.NkmError),
    ("read_port", -6, lambda m: m.read_port(), "NKM7_ReadPort", nkm.NkmTimeoutError),
    ("config", -12, lambda m: m.configure(rate=5000), "NKM7_Config", nkm.NkmError),
    ("make_start_mark", -25, lambda m: m.start_mark(), "NKM7_MakeStartMark", nkm.NkmError),
    ("start_second_mark", -25, lambda m: m.second_marks(True), "NKM7_StartSecondMark",
     nkm.NkmError),
    ("stop_second_mark", -25, lambda m: m.second_marks(False), "NKM7_StopSecondMark",
     nkm.NkmError),
    ("stream_start", -25, lambda m: m.stream(1000), "NKM7_StartStreamRead", nkm.NkmError),
]


@pytest.mark.parametrize("operation, code, call, function, kind", REFUSALS,
                         ids=[f"{r[0]}{r[1]}" for r in REFUSALS])
def test_a_refused_module_operation_raises_with_its_code(server, operation, code, call, function,
                                                         kind):
    with open_module() as module:
        refuse(server, operation, code)
        with pytest.raises(kind) as raised:
            call(module)
        error = raised.value
        assert (error.code, error.function) == (code, function)
        assert error.name == module._library.NKM7_ResultName(code).decode()
        assert error.message == module._library.NKM7_ResultMessage(code).decode()
        assert module.rate == 1000.0  # a refused configuration changes nothing here
        call(module)  # the fault fired once


def test_a_refused_stream_start_leaves_no_stream(server):
    with open_module() as module:
        refuse(server, "stream_start", -25)
        with pytest.raises(nkm.NkmError):
            module.stream(1000)
        with pytest.raises(nkm.NkmError) as raised:
            module.read_into(*np.empty((2, 10), np.uint32))
        assert raised.value.name == "NKM7_ERR_NO_STREAM"


@pytest.mark.parametrize("operation, call, name", [
    ("module_open", open_module, "NKM7_ERR_MODULE_FAULT"),
    ("open_crate", lambda: nkm.Crate(SERIAL), "NKM_ERR_SERVER"),
    ("list_crates", nkm.crates, "NKM_ERR_SERVER"),
    ("get_crate_modules", nkm.crates, "NKM_ERR_SERVER"),
])
def test_a_refused_open_or_listing_raises_and_leaves_nothing_open(server, operation, call, name):
    refuse(server, operation, -25 if operation == "module_open" else -12)
    with pytest.raises(nkm.NkmError) as raised:
        call()
    assert raised.value.name == name
    assert server.wait_until(lambda status: len(status["clients"]) == 1)  # the control client


@pytest.mark.parametrize("fault", ["drop-word", "corrupt-word"])
def test_a_lost_or_corrupted_word_fails_the_check_where_it_fell(server, fault):
    server.ctl(fault, "--after", "500", "--crate", SERIAL, "--slot", str(SLOT))
    data = np.empty(1000, np.uint32)
    marks = np.empty_like(data)
    with open_module() as module, module.stream(100_000) as stream:
        assert stream.read_into(data, marks) == 1000
        with pytest.raises(nkm.DataCheckError) as raised:
            stream.check(data, marks)
        error = raised.value
        assert (error.code, error.name, error.verified) == (-4046, "NKM7_ERR_DATA_CHECK", 500)
        # A dropped word is lost before the word that came in its place; a
        # corrupted one came.
        if fault == "drop-word":
            assert (error.losses, error.lost) == (((500, 1),), 1)
            assert "1 word lost before word 500" in str(error)
            assert (error.behind, error.fell_behind) == ((0,), False), "the server dropped it"
        else:
            assert (error.losses, error.lost, error.behind) == ((), 0, ())
        # One fault fails one check.
        stream.read_into(data, marks)
        assert stream.check(data, marks) == 1000


def test_a_reader_that_falls_behind_is_told_so_with_the_words_the_library_lost(server):
    # Nothing read for longer than the library's ring holds at this rate
    # (2^22 words, under a second): the words came and found no room.
    packet = 1 << 20
    data = np.empty(packet, np.uint32)
    marks = np.empty_like(data)
    with open_module() as module, module.stream(5_000_000) as stream:
        time.sleep(2.5)
        with pytest.raises(nkm.DataCheckError) as raised:
            for _ in range(64):
                stream.read_into(data, marks, timeout_ms=10_000)
                stream.check(data, marks)
        error = raised.value
        assert error.fell_behind
        assert len(error.behind) == len(error.losses) > 0
        assert all(0 <= behind <= words for (_, words), behind in zip(error.losses, error.behind))
        index, words = error.losses[0]
        assert error.behind[0] > 0
        assert f"the client fell behind at word {index}: {error.behind[0]} words" in str(error)


@pytest.mark.parametrize("losses, behind, says", [
    (((0, 7),), (7,), ["the client fell behind at word 0: 7 words the library had no room for"]),
    (((0, 9), (64, 5)), (7, 0),
     ["the client fell behind at word 0: 7 words the library had no room for",
      "2 words that the server never sent lost before word 0", "5 words lost before word 64"]),
    (((3, 1),), (), ["1 word lost before word 3"]),  # a library that cannot tell
])
def test_a_data_check_error_says_which_words_the_client_fell_behind_on(losses, behind, says):
    error = nkm.DataCheckError(-4046, "NKM7_ERR_DATA_CHECK", "data check failed",
                               "NKM7_ProcessData", verified=0, losses=losses, behind=behind)
    for text in says:
        assert text in str(error)
    assert error.fell_behind == any(behind)
    assert ("fell behind" in str(error)) == any(behind)


def test_a_killed_server_raises_within_the_time_out(server, monkeypatch):
    monkeypatch.setenv("NKM_TIMEOUT_MS", "1000")
    data = np.empty(1_000_000, np.uint32)
    marks = np.empty_like(data)
    with open_module() as module, module.stream(1_000_000) as stream:
        stream.read_into(data[:1000], marks[:1000])
        server.kill()
        started = time.monotonic()
        with pytest.raises(nkm.NkmConnectionError) as raised:
            while True:  # what had arrived is handed over first
                stream.read_into(data, marks, timeout_ms=20_000)
        assert time.monotonic() - started < 2.0
        assert raised.value.name == "NKM7_ERR_CONNECTION_LOST"
        started = time.monotonic()
        with pytest.raises(nkm.NkmConnectionError):
            module.read_port()
        assert time.monotonic() - started < 2.0
        with pytest.raises(nkm.NkmConnectionError):
            stream.stop()


def test_a_silent_server_raises_a_time_out_within_it(server, monkeypatch):
    monkeypatch.setenv("NKM_TIMEOUT_MS", "500")
    with open_module() as module:
        server.pause()
        try:
            started = time.monotonic()
            with pytest.raises(nkm.NkmTimeoutError) as raised:
                module.read_port()
            took = time.monotonic() - started
        finally:
            server.resume()
    assert raised.value.name == "NKM7_ERR_TIMEOUT" and isinstance(raised.value, TimeoutError)
    assert 0.45 < took < 1.5
    assert server.wait_until(no_module_client)
