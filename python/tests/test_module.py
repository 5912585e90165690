"""nkm.Nkm7: open and close, port, configuration, marks, and a module that
another client holds."""

import gc
import time
import warnings

import pytest

import nkm
from conftest import no_module_client


@pytest.fixture
def module(server):
    with nkm.Nkm7("NKM-0001", 3) as opened:
        yield opened


def test_read_port_follows_the_modules_port_pattern(module):
    first = module.read_port()
    second = module.read_port()
    assert second == (first + 1) & 0xFFFFFFFF  # slot 3 counts up by one


def test_configure_returns_the_rate_the_module_runs_at_and_sets_the_modes(server, module):
    assert module.configure(rate=1234.6) == 1235.0
    assert module.rate == 1235.0
    module.configure(second_mark_mode=nkm.MarkMode.EXTERNAL,
                     start_mark_mode=nkm.MarkMode.INTERNAL_OUTPUT)
    assert module.rate == 1235.0  # what is not given stays
    assert (module.second_mark_mode, module.start_mark_mode) == (2, 1)
    served = server.status()["crates"][0]["nkm7"][0]
    assert (served["stream_rate"], served["second_mark_mode"], served["start_mark_mode"]) == \
        (1235.0, 2, 1)


@pytest.mark.parametrize("settings, name", [
    ({"rate": 0}, "NKM7_ERR_BAD_RATE"),
    ({"rate": 20_000_001}, "NKM7_ERR_BAD_RATE"),
    ({"rate": float("nan")}, "NKM7_ERR_BAD_RATE"),
    ({"second_mark_mode": 3}, "NKM7_ERR_BAD_MODE"),
    ({"start_mark_mode": -1}, "NKM7_ERR_BAD_MODE"),
])
def test_a_refused_configuration_leaves_the_settings_as_they_were(module, settings, name):
    module.configure(rate=5000)
    with pytest.raises(nkm.NkmError) as raised:
        module.configure(**settings)
    assert raised.value.name == name
    assert (module.rate, module.second_mark_mode, module.start_mark_mode) == (5000.0, 0, 0)


def test_marks_are_counted_in_time_marks(module):
    assert module.time_marks == (0, 0)
    module.start_mark()
    module.start_mark()
    assert module.time_marks == nkm.TimeMarks(start=2, second=0)
    module.second_marks(True)
    end = time.monotonic() + 3
    while module.time_marks.second == 0 and time.monotonic() < end:
        time.sleep(0.05)
    module.second_marks(False)
    assert module.time_marks.second >= 1 and module.time_marks.start == 2


@pytest.mark.parametrize("serial, slot, name", [
    ("NKM-0001", 1, "NKM7_ERR_NO_MODULE"),  # a module of another type
    ("NKM-0001", 2, "NKM7_ERR_NO_MODULE"),  # empty
    ("NKM-0001", 0, "NKM7_ERR_BAD_SLOT"),
    ("NKM-0001", 17, "NKM7_ERR_BAD_SLOT"),
    ("NKM-9999", 3, "NKM7_ERR_UNKNOWN_CRATE"),
])
def test_an_open_that_fails_raises_and_leaves_nothing_open(server, serial, slot, name):
    with pytest.raises(nkm.NkmError) as raised:
        nkm.Nkm7(serial, slot)
    assert raised.value.name == name and raised.value.function == "NKM7_Open"
    assert server.wait_until(no_module_client)


def test_a_module_closes_at_the_end_of_its_block_also_on_an_exception(server):
    with pytest.raises(KeyError):
        with nkm.Nkm7("NKM-0002", 10) as module:
            assert len(server.module_clients()) == 1
            raise KeyError("the caller's own")
    assert module.closed
    assert server.wait_until(no_module_client)
    for call in (module.read_port, lambda: module.time_marks):
        with pytest.raises(nkm.NotOpenError) as raised:
            call()
        assert raised.value.name == "NKM7_ERR_NOT_OPEN"
    module.close()


def test_a_module_dropped_open_is_closed_when_collected(server):
    module = nkm.Nkm7("NKM-0001", 4)
    module.start_mark()
    del module
    gc.collect()
    assert server.wait_until(no_module_client)


def test_a_module_held_by_another_client_opens_busy_and_usable(server):
    server.ctl("hold", "--crate", "NKM-0001", "--slot", "8")
    with pytest.warns(nkm.ModuleBusyWarning):
        module = nkm.Nkm7("NKM-0001", 8)
    with module:
        assert module.busy and not module.closed
        assert isinstance(module.read_port(), int)
        assert module.configure(rate=2000) == 2000.0


def test_a_module_another_real_client_holds_opens_busy(server):
    with nkm.Nkm7("NKM-0002", 1) as first:
        assert not first.busy
        with pytest.warns(nkm.ModuleBusyWarning, match="NKM-0002 slot 1"):
            with nkm.Nkm7("NKM-0002", 1) as second:
                assert second.busy
                assert second.read_port() == first.read_port() == 0xA5A55A5A


def test_another_clients_stream_at_other_settings_refuses_configure_and_stream(server):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nkm.ModuleBusyWarning)
        with nkm.Nkm7("NKM-0002", 1) as first, nkm.Nkm7("NKM-0002", 1) as second:
            second.configure(rate=2000)
            with first.stream(5000):
                with pytest.raises(nkm.SettingsInUseError) as raised:
                    second.configure(rate=3000)
                assert raised.value.code == -26 and second.rate == 2000.0
                with pytest.raises(nkm.SettingsInUseError):
                    second.stream()
                assert second.configure(rate=5000) == 5000.0
                with second.stream():
                    pass


def test_a_busy_module_can_be_refused_and_is_then_closed(server):
    server.ctl("hold", "--crate", "NKM-0001", "--slot", "3")
    with pytest.raises(nkm.ModuleBusyError) as raised:
        nkm.Nkm7("NKM-0001", 3, allow_busy=False)
    assert raised.value.code == -10 and raised.value.name == "NKM7_ERR_MODULE_BUSY"
    assert server.wait_until(no_module_client)
    # The same through the warning filter.
    with warnings.catch_warnings():
        warnings.simplefilter("error", nkm.ModuleBusyWarning)
        with pytest.raises(nkm.ModuleBusyWarning):
            nkm.Nkm7("NKM-0001", 3)
    assert server.wait_until(no_module_client)


def test_calls_from_another_thread_run_while_one_waits_in_read_into(module):
    import threading

    import numpy as np

    data = np.empty(10_000, np.uint32)
    marks = np.empty_like(data)
    module.configure(rate=1000)
    results = {}
    with module.stream() as stream:
        reader = threading.Thread(
            target=lambda: results.setdefault("count", stream.read_into(data, marks, 5000)))
        started = time.monotonic()
        reader.start()
        time.sleep(0.2)
        ports = [module.read_port() for _ in range(20)]
        ports_took = time.monotonic() - started
        stream.stop()  # ends the wait
        reader.join(timeout=5)
    assert not reader.is_alive()
    assert time.monotonic() - started < 3
    assert ports_took < 2 and len(set(ports)) == 20
    assert 0 < results["count"] < 10_000


def test_a_close_from_another_thread_ends_a_read_into_that_waits(server):
    import threading

    import numpy as np

    data = np.empty(100_000, np.uint32)
    marks = np.empty_like(data)
    outcome = {}
    module = nkm.Nkm7("NKM-0001", 4)
    stream = module.stream(1000)

    def read():
        try:
            outcome["count"] = stream.read_into(data, marks, timeout_ms=20_000)
        except nkm.NkmError as error:
            outcome["error"] = error

    reader = threading.Thread(target=read)
    started = time.monotonic()
    reader.start()
    time.sleep(0.3)
    module.close()
    reader.join(timeout=10)
    assert not reader.is_alive() and time.monotonic() - started < 5
    # The words that came before, or the close's own meaning; never a hang.
    if "error" in outcome:
        assert isinstance(outcome["error"], (nkm.NotOpenError, nkm.NkmConnectionError))
    else:
        assert 0 < outcome["count"] < 100_000
    with pytest.raises(nkm.NotOpenError):
        stream.read_into(data, marks)
    stream.stop()  # the module is closed: nothing to stop
    assert server.wait_until(no_module_client)
