"""An h5 capture read while nkm stream still records it: an h5py reader in
SWMR mode sees the words come, each well under a second after the last it
saw, every word as the demo module sent it, and the whole file at the end."""

import os
import shutil
import subprocess
import time

import numpy as np
import pytest

import nkm

h5py = pytest.importorskip("h5py")

RATE = 1_000_000
SECONDS = 5


def nkm_tool():
    tool = os.environ.get("NKM_TOOL") or shutil.which("nkm")
    assert tool, "nkm not found: set NKM_TOOL to its path"
    return tool


def open_for_reading(path, recording):
    """The file as an SWMR reader opens it, once the writer has made it."""
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            return h5py.File(path, "r", libver="latest", swmr=True)
        except (OSError, FileNotFoundError):
            assert recording.poll() is None, recording.stderr.read()
            time.sleep(0.02)
    pytest.fail("the h5 file did not open while nkm recorded it")


def test_a_reader_sees_the_words_while_nkm_records_them(server, tmp_path):
    path = tmp_path / "run.h5"
    recording = subprocess.Popen(
        [nkm_tool(), "stream", "NKM-0001", "3", "--rate", str(RATE), "--seconds", str(SECONDS),
         "-o", str(path), "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        seen = []  # (when, words visible)
        with open_for_reading(path, recording) as file:
            data = file["data"]
            while recording.poll() is None:
                data.refresh()
                words = data.shape[0]
                if not seen or words != seen[-1][1]:
                    seen.append((time.monotonic(), words))
                if words > 0:
                    # The newest words are the demo module's: it counts up.
                    tail = data[max(0, words - 1000):words]
                    expected = np.arange(words - len(tail), words, dtype=np.uint32)
                    assert np.array_equal(tail, expected), f"words {words - len(tail)} to {words}"
                time.sleep(0.05)
        assert recording.wait(timeout=30) == 0, recording.stderr.read()
    finally:
        if recording.poll() is None:
            recording.kill()
            recording.wait()

    growing = [words for _, words in seen if 0 < words < RATE * SECONDS]
    assert len(growing) >= 3, f"the reader saw the file grow only at {seen}"
    gaps = [later[0] - earlier[0] for earlier, later in zip(seen, seen[1:])
            if 0 < earlier[1] < RATE * SECONDS]
    assert max(gaps) < 1.0, f"a second or more without new words: {seen}"

    with h5py.File(path, "r") as file:
        assert file.attrs["rate"] == RATE
        assert file.attrs["slot"] == 3
        assert file.attrs["crate_serial"] == "NKM-0001"
        assert np.array_equal(file["data"][:], np.arange(RATE * SECONDS, dtype=np.uint32))
        marks = file["marks"][:]
        assert np.array_equal(marks & 0xFFFFF, np.arange(RATE * SECONDS) % 2**20)


def test_record_writes_each_compression_and_refuses_a_wrong_one(server, tmp_path):
    with nkm.Nkm7("NKM-0001", 3) as module:
        module.configure(rate=1_000_000)
        for compression, stored in (("none", None), ("lzf", "lzf"), ("deflate", "gzip")):
            path = tmp_path / f"{compression}.h5"
            assert module.record(path, words=300_000, compression=compression).words == 300_000
            with h5py.File(path, "r") as file:
                assert file["data"].compression == stored
                assert file.attrs["compression"] == compression
                assert np.array_equal(file["data"][:], np.arange(300_000, dtype=np.uint32))
        with pytest.raises(ValueError, match='unknown compression "zip": none, lzf or deflate'):
            module.record(tmp_path / "x.h5", words=10, compression="zip")
        with pytest.raises(ValueError, match="a compression is for h5 capture files only"):
            module.record(tmp_path / "x.raw", words=10, compression="lzf")
        assert not (tmp_path / "x.raw").exists()
