"""nkm.crates(), nkm.Crate and python3 -m nkm against the demo layout."""

import os
import shutil
import subprocess
import sys

import pytest

import nkm
from conftest import no_crate_client


def test_crates_lists_every_crate_with_its_slots_and_nkm7s(server):
    found = {crate.serial: crate for crate in nkm.crates()}
    assert list(found) == ["NKM-0001", "NKM-0002", "NKM-LONG-SERIAL1"]
    first = found["NKM-0001"]
    assert first.nkm7_slots == [3, 4, 8]
    assert first.modules == {1: 0x0101, 3: 0x0707, 4: 0x0707, 6: 0x0404, 8: 0x0707, 16: 0x0202}
    assert len(first.codes) == nkm.SLOT_COUNT
    assert found["NKM-0002"].nkm7_slots == [1, 10]
    # A serial of the full 16 characters has no terminator in the table.
    assert found["NKM-LONG-SERIAL1"].nkm7_slots == [12]
    assert "nkm7_slots=[3, 4, 8]" in repr(first) and "6: 0x0404" in repr(first)


def test_a_crate_closes_at_the_end_of_its_block_also_on_an_exception(server):
    with pytest.raises(RuntimeError):
        with nkm.Crate("NKM-0002") as crate:
            assert crate.nkm7_slots() == [1, 10]
            raise RuntimeError("the caller's own")
    assert crate.closed
    assert server.wait_until(no_crate_client)
    with pytest.raises(nkm.NotOpenError) as raised:
        crate.codes()
    assert raised.value.code == -3 and raised.value.name == "NKM_ERR_NOT_OPEN"
    crate.close()


def test_an_unknown_crate_raises_the_librarys_code_name_and_message(server):
    with pytest.raises(nkm.NkmError) as raised:
        nkm.Crate("NKM-9999")
    error = raised.value
    assert (error.code, error.name, error.function) == (-9, "NKM_ERR_UNKNOWN_CRATE", "NKM_Open")
    assert error.message == "No crate has that serial."
    assert "NKM_ERR_UNKNOWN_CRATE (-9)" in str(error)


@pytest.mark.parametrize("serial", ["", "X" * 17, "NKM\0-1", b""])
def test_a_serial_the_libraries_cannot_take_is_refused(server, serial):
    with pytest.raises(ValueError):
        nkm.Crate(serial)
    with pytest.raises(ValueError):
        nkm.Nkm7(serial, 3)


def test_the_server_address_comes_from_the_libraries_environment(server, monkeypatch):
    # The library reads the variables: a port it cannot parse is its own code.
    monkeypatch.setenv("NKM_SERVER_PORT", "70000")
    with pytest.raises(nkm.NkmError) as raised:
        nkm.crates()
    assert raised.value.code == -14 and raised.value.name == "NKM_ERR_BAD_SETTING"
    with pytest.raises(nkm.NkmError) as raised:
        nkm.Nkm7("NKM-0001", 3)
    assert raised.value.name == "NKM7_ERR_BAD_SETTING"


@pytest.mark.parametrize("address", ["localhost", "127.0.0.1"])
def test_the_server_may_be_named_by_a_host_name(server, monkeypatch, address):
    monkeypatch.setenv("NKM_SERVER_ADDRESS", address)
    assert [crate.serial for crate in nkm.crates()][:1] == ["NKM-0001"]
    with nkm.Nkm7("NKM-0001", 3) as module:
        module.read_port()


def test_an_address_that_names_no_host_is_refused_before_any_look_up(server, monkeypatch):
    monkeypatch.setenv("NKM_SERVER_ADDRESS", "[localhost]")
    with pytest.raises(nkm.NkmError) as raised:
        nkm.crates()
    assert raised.value.name == "NKM_ERR_BAD_SETTING"


def test_no_server_raises_a_connection_error(server):
    server.kill()
    with pytest.raises(nkm.NkmConnectionError) as raised:
        nkm.crates()
    assert raised.value.code == -5
    assert isinstance(raised.value, ConnectionError)


def run_module_entry(*arguments):
    return subprocess.run([sys.executable, "-m", "nkm", *arguments], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ), check=False)


def run_nkm(*arguments):
    tool = os.environ.get("NKM_TOOL") or shutil.which("nkm")
    assert tool, "nkm not found: set NKM_TOOL to its path"
    return subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=60,
                          check=False)


def test_python_m_nkm_lists_the_crates(server):
    done = run_module_entry()
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "NKM-0001: 1 0x0101, 3 NKM7, 4 NKM7, 6 0x0404, 8 NKM7, 16 0x0202",
        "NKM-0002: 1 NKM7, 2 0x0505, 10 NKM7",
        "NKM-LONG-SERIAL1: 5 0x0303, 12 NKM7",
    ]


def test_python_m_nkm_help_helps_and_lists_nothing(server):
    done = run_module_entry("--help")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: python3 -m nkm")
    assert "NKM_SERVER_PORT" in done.stdout and "exit codes" in done.stdout
    assert "NKM-0001" not in done.stdout


def test_python_m_nkm_ends_with_the_codes_nkm_ends_with(server):
    for arguments in (["--bogus"], ["list", "extra"]):
        refused = run_module_entry(*arguments)
        assert refused.returncode == run_nkm(*arguments).returncode == 2, refused.stderr
        assert refused.stdout == ""
    server.kill()
    done = run_module_entry()
    assert done.returncode == run_nkm("list").returncode == 3
    assert done.stdout == "" and "NKM_ERR_CONNECT" in done.stderr


def test_library_versions_come_from_the_libraries(server):
    versions = nkm.library_versions()
    assert set(versions) == {"libnkmapi.so.1", "libnkm7api.so.1", "libnkmcapture.so.1"}
    for version in versions.values():
        assert version.split(".")[0] == "1"
