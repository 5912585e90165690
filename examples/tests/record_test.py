"""The -dev package's example examples/record.c against the demo layout of a
server that nkm_run_with_server started (NKM_SERVER_PORT): the sr file it
writes opens in sigrok-cli with its trigger word where the program, told by
the capture library, says it is; arguments it cannot use end it with code 2,
calls that fail with code 1 and the library's message.

  record_test.py RECORD_PROGRAM
"""

import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

SKIP = 77
EVENT_LINE = re.compile(
    r"^trigger word (\d+) of the stream is word (\d+) of (.+) \((\d+) words\)$", re.M)
failures = []


def fail(message):
    print(f"FAIL: {message}")
    failures.append(message)


def record(program, *arguments, stdout=subprocess.PIPE):
    # Replaced bytes: an sr archive on stdout is a finding, not a crash here.
    return subprocess.run([program, *arguments], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, errors="replace", timeout=60, check=False)


def sigrok_words(path):
    """The data word of each sample as sigrok-cli reads the file: 34 channels,
    5 bytes a sample, the data word's 4 little-endian first."""
    done = subprocess.run(["sigrok-cli", "-i", str(path), "-O", "binary"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
    if done.returncode != 0:
        fail(f"sigrok-cli does not open {path.name}: {done.stderr.decode(errors='replace')}")
        return []
    out = done.stdout
    if out.startswith(b"META "):
        out = out[out.index(b"\n") + 1:]
    return [int.from_bytes(out[i:i + 4], "little") for i in range(0, len(out) - 4, 5)]


def catches_sigint(pid):
    """Whether the process has a handler for SIGINT (its SigCgt mask in /proc)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    caught = re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)
    return caught is not None and int(caught[1], 16) >> (signal.SIGINT - 1) & 1


def rises(words, line, index):
    return index > 0 and not words[index - 1] >> line & 1 and words[index] >> line & 1


def check_window(program, folder, crate, slot, line, expected):
    """One triggered capture of `inLINE=r`; `expected` is the trigger word in
    the stream and in the file, and the file's length, as the module's
    pattern puts them."""
    path = folder / f"{crate}-{slot}.sr"
    done = record(program, crate, str(slot), str(path), f"in{line}=r")
    what = f"record {crate} {slot} in{line}=r"
    if done.returncode != 0:
        fail(f"{what} ends with {done.returncode}: {done.stderr}")
        return
    event = EVENT_LINE.search(done.stdout)
    if event is None:
        fail(f"{what} names no trigger word: {done.stdout}")
        return
    stream_word, index, file, length = (int(event[1]), int(event[2]), event[3], int(event[4]))
    if (stream_word, index, length) != expected or file != str(path):
        fail(f"{what} says {event[0]!r}, not word {expected[0]} at {expected[1]} of "
             f"{expected[2]} words in {path}")
    words = sigrok_words(path)
    if len(words) != length:
        fail(f"sigrok-cli reads {len(words)} samples of {path.name}, the program says {length}")
        return
    if not rises(words, line, index):
        fail(f"in{line} does not rise at sample {index} of {path.name}: "
             f"{words[max(index - 1, 0):index + 1]}")
    earlier = [i for i in range(index) if rises(words, line, i)]
    if earlier:
        fail(f"in{line} rises before the trigger word in {path.name}, at {earlier[:5]}")
    with zipfile.ZipFile(path) as archive:
        metadata = archive.read("metadata").decode()
    if f"\nsample={index}\n" not in metadata or f"\nstream word={stream_word}\n" not in metadata:
        fail(f"the metadata of {path.name} puts the trigger elsewhere: {metadata}")
    return words


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if shutil.which("sigrok-cli") is None:
        print("skipped: sigrok-cli is not installed (scripts/deps installs it)")
        sys.exit(SKIP)
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)

        # The demo's counter in slot 3: each data word is its place in the
        # stream, so in12 first rises at word 4096, with 1000 words before
        # and after it.
        words = check_window(program, folder, "NKM-0001", 3, 12, (4096, 1000, 2001))
        if words and words != list(range(3096, 5097)):
            fail(f"the window of slot 3 is not the stream's words 3096 to 5096: {words[:3]}...")
        # The walking one in slot 4 raises in5 at word 5: fewer words before
        # it than asked for, and the file starts at the stream's start.
        check_window(program, folder, "NKM-0001", 4, 5, (5, 5, 1006))

        # Its defaults are the demo's: crate NKM-0001, slot 3, record.sr, in12=r.
        done = subprocess.run([program], cwd=folder, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60, check=False)
        if done.returncode != 0 or "trigger word 4096 of the stream is word 1000 of record.sr" \
                not in done.stdout or not (folder / "record.sr").exists():
            fail(f"record with no arguments: {done.returncode} {done.stdout} {done.stderr}")

        usage_errors = [
            (["NKM-0001", "17"], "usage:"),
            (["NKM-0001", "three"], "usage:"),
            (["NKM-0001", "3", str(folder / "x.sr"), "in3=r", "more"], "usage:"),
            (["NKM-0001", "3", "-"], "usage:"),
            (["NKM-WAY-TOO-LONG-SERIAL", "3"], "usage:"),
            (["NKM-0001", "3", str(folder / "x.sr"), "in40=r"], "in40"),
        ]
        for arguments, said in usage_errors:
            done = record(program, *arguments)
            if done.returncode != 2 or said not in done.stderr:
                fail(f"record {' '.join(arguments)} ends with {done.returncode}, not 2 "
                     f"saying {said!r}: {done.stderr}")

        # What fails says which call and what the library said.
        call_failures = [
            (["NKM-0001", "1", str(folder / "x.sr")], "NKM7_Open: NKM7_ERR_NO_MODULE"),
            (["NKM-9999", "3", str(folder / "x.sr")], "NKM7_Open: NKM7_ERR_UNKNOWN_CRATE"),
            (["NKM-0001", "3", str(folder / "no" / "x.sr")], "NKMC_ERR_OPEN"),
        ]
        for arguments, said in call_failures:
            done = record(program, *arguments)
            if done.returncode != 1 or said not in done.stderr:
                fail(f"record {' '.join(arguments)} ends with {done.returncode}, not 1 "
                     f"saying {said!r}: {done.stderr}")

        # The constant of NKM-0002's slot 1 never raises in0: no window in
        # the 10 s the program waits is no success.
        done = record(program, "NKM-0002", "1", str(folder / "never.sr"), "in0=r")
        if done.returncode != 1 or "ended before its window" not in done.stderr:
            fail(f"record of a trigger that never comes ends with {done.returncode}: "
                 f"{done.stdout} {done.stderr}")

        # SIGINT stops the wait for a trigger word that never comes, through
        # NKMC_Stop. Sent again until the program ends: one that comes before
        # the session records is taken by the handler but stops nothing.
        started = subprocess.Popen([program, "NKM-0002", "1", str(folder / "stopped.sr"), "in0=r"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while not catches_sigint(started.pid) and started.poll() is None:
            time.sleep(0.05)
        begun = time.monotonic()
        while started.poll() is None and time.monotonic() - begun < 30:
            started.send_signal(signal.SIGINT)
            try:
                started.wait(0.5)
            except subprocess.TimeoutExpired:
                pass
        out, err = started.communicate(timeout=30)
        if started.returncode != 1 or "stopped by a signal" not in err:
            fail(f"record stopped by SIGINT ends with {started.returncode}: {out} {err}")

        # A report that cannot be written (a full disk) is a failure.
        with open("/dev/full", "w") as full:
            done = record(program, "NKM-0001", "3", str(folder / "full.sr"), stdout=full)
        if done.returncode != 1 or "cannot write the report" not in done.stderr:
            fail(f"record to a full stdout ends with {done.returncode}: {done.stderr}")

    if failures:
        sys.exit(1)
    print("record: the trigger words are where it says, in files sigrok-cli opens; "
          "bad arguments and failed calls end it as it says")


if __name__ == "__main__":
    main()
