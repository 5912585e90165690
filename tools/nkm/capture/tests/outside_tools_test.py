#!/usr/bin/env python3
"""Writes known words through nkm_capture_sample and reads the files back with
programs that no one here wrote: numpy and Python's csv module, sigrok-cli,
GTKWave's vcd2fst (and fst2vcd). Each check gives back every word, or fails.

  outside_tools_test.py SAMPLE_PROGRAM python|sigrok|gtkwave

Exits 77 (a skip to ctest) when the outside program is not installed.
"""

import csv
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
WORDS = 5000


def mark_word(index, data, start, second):
    counter = index & 0xFFFFF
    check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFF
    return counter | check << 20 | (0x40000000 if start else 0) | (0x80000000 if second else 0)


def make_words(pattern, count):
    """The words nkm_capture_sample writes for that pattern (capture_words.h)."""
    data, marks, state = [], [], 1
    for i in range(count):
        if pattern in ("counter", "slow"):
            word = (i if pattern == "counter" else i // 16) & 0xFFFFFFFF
            start, second = i % 1000 == 0, i % 250 == 7
        else:
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            word = state
            start, second = (state & 0x300) == 0x300, (state & 0xC00) == 0xC00
        data.append(word)
        marks.append(mark_word(i, word, start, second))
    return data, marks


def sample_bytes(data, marks):
    """sigrok's logic samples of 34 channels: 4 data bytes little-endian, the flags."""
    out = bytearray()
    for word, mark in zip(data, marks):
        out += word.to_bytes(4, "little") + bytes([mark >> 30])
    return bytes(out)


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def need(program):
    if shutil.which(program) is None:
        print(f"skipped: {program} is not installed (scripts/deps installs it)")
        sys.exit(SKIP)


def write(sample, fmt, pattern, rate, path):
    subprocess.run([sample, fmt, pattern, str(WORDS), str(rate), str(path)], check=True)


def write_to_pipe(sample, fmt, pattern, rate, path):
    """The file as written to standard output ("-") into a pipe, kept at path."""
    done = subprocess.run([sample, fmt, pattern, str(WORDS), str(rate), "-"], check=True,
                          stdout=subprocess.PIPE)
    Path(path).write_bytes(done.stdout)


def check_python(sample, folder):
    try:
        import numpy
    except ImportError:
        print(f"skipped: {sys.executable} has no numpy (Debian's python3-numpy)")
        sys.exit(SKIP)
    for pattern in ("counter", "random"):
        data, marks = make_words(pattern, WORDS)
        raw = folder / f"{pattern}.raw"
        write(sample, "raw", pattern, 1e6, raw)
        words = numpy.fromfile(raw, dtype=[("data", "<u4"), ("mark", "<u4")])
        if words["data"].tolist() != data or words["mark"].tolist() != marks:
            fail(f"numpy.fromfile does not give back the {pattern} words of the raw file")
        piped = folder / f"{pattern}-piped.raw"
        write_to_pipe(sample, "raw", pattern, 1e6, piped)
        if piped.read_bytes() != raw.read_bytes():
            fail(f"the {pattern} raw file on standard output differs from the one written")

        table = folder / f"{pattern}.csv"
        write(sample, "csv", pattern, 1e6, table)
        with open(table, newline="", encoding="ascii") as text:
            rows = list(csv.DictReader(text))
        if len(rows) != WORDS:
            fail(f"the csv file has {len(rows)} rows for {WORDS} words")
        for i, row in enumerate(rows):
            mark = int(row["mark"], 16)
            if (int(row["index"]) != i or int(row["data"], 16) != data[i] or mark != marks[i]
                    or int(row["counter"]) != mark & 0xFFFFF
                    or int(row["start_mark"]) != (mark >> 30) & 1
                    or int(row["second_mark"]) != mark >> 31):
                fail(f"csv row {i} is {row}, the word is {data[i]:#x} {marks[i]:#x}")
    print(f"numpy and csv read back {WORDS} words of each pattern")


def sigrok_samples(arguments):
    done = subprocess.run(["sigrok-cli", *arguments, "-O", "binary"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, check=False)
    if done.returncode != 0:
        fail(f"sigrok-cli {' '.join(arguments)}: {done.stderr.decode(errors='replace')}")
    out = done.stdout
    # The binary output puts a line before the samples when the input module
    # announces its sample rate on the way.
    if out.startswith(b"META "):
        out = out[out.index(b"\n") + 1:]
    return out


def check_sigrok(sample, folder):
    need("sigrok-cli")
    # At 20 M words/s the VCD time unit is 10 ns, five to a word, which
    # sigrok's VCD input takes as five samples unless told to downsample.
    for pattern, rate, units_per_word in (("counter", 1e6, 1), ("random", 20e6, 5),
                                          ("slow", 1e6, 1)):
        data, marks = make_words(pattern, WORDS)
        expected = sample_bytes(data, marks)
        session = folder / f"{pattern}.sr"
        write(sample, "sr", pattern, rate, session)
        if sigrok_samples(["-i", str(session)]) != expected:
            fail(f"sigrok-cli does not give back the {pattern} words of the sr file")
        piped = folder / f"{pattern}-piped.sr"
        write_to_pipe(sample, "sr", pattern, rate, piped)
        if sigrok_samples(["-i", str(piped)]) != expected:
            fail(f"sigrok-cli does not give back the {pattern} words of the sr file written "
                 "to standard output")
        # The zip is written by nkm itself, entry by entry: Info-ZIP checks each
        # entry's CRC and sizes against its headers and the central directory.
        if shutil.which("unzip") is not None:
            for zipped in (session, piped):
                tested = subprocess.run(["unzip", "-tq", str(zipped)], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
                if tested.returncode != 0:
                    fail(f"unzip -t finds faults in {zipped.name}:\n{tested.stdout}")
        shown = subprocess.run(["sigrok-cli", "-i", str(session), "--show"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout
        names = [f"- in{line}: logic" for line in range(32)]
        for line in [f"Samplerate: {int(rate)}", "Channels: 34", *names,
                     "- start_mark: logic", "- second_mark: logic"]:
            if line not in shown.splitlines():
                fail(f"sigrok-cli --show of the sr file lacks {line!r}:\n{shown}")

        dump = folder / f"{pattern}.vcd"
        write(sample, "vcd", pattern, rate, dump)
        got = sigrok_samples(["-i", str(dump), "-I", f"vcd:downsample={units_per_word}"])
        if got != expected:
            fail(f"sigrok-cli does not give back the {pattern} words of the vcd file "
                 f"({len(got)} bytes for {len(expected)})")
    print(f"sigrok-cli reads back {WORDS} words of each pattern from sr and vcd")


def replay_vcd(text, count):
    """Each word period's 34 lines from a value change dump whose unit is the period."""
    codes, lines, value, time = {}, [], 0, 0
    positions = {f"in{line}": line for line in range(32)}
    positions.update(start_mark=32, second_mark=33)
    for line in text.splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "$var":
            codes[parts[3]] = positions[parts[4]]
        elif line.startswith("#"):
            following = int(line[1:])
            lines += [value] * (min(following, count) - time)
            time = min(following, count)
        elif line[0] in "01" and line[1:] in codes:
            bit = 1 << codes[line[1:]]
            value = value | bit if line[0] == "1" else value & ~bit
    return lines


def check_gtkwave(sample, folder):
    need("vcd2fst")
    for pattern in ("counter", "random"):
        data, marks = make_words(pattern, WORDS)
        dump, fst = folder / f"{pattern}.vcd", folder / f"{pattern}.fst"
        write(sample, "vcd", pattern, 1e6, dump)
        done = subprocess.run(["vcd2fst", str(dump), str(fst)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
        if done.returncode != 0 or done.stdout.strip() or not fst.stat().st_size:
            fail(f"vcd2fst on the {pattern} vcd file: exit {done.returncode}: {done.stdout}")
        if shutil.which("fst2vcd") is None:
            continue
        back = subprocess.run(["fst2vcd", str(fst)], stdout=subprocess.PIPE, text=True,
                              timeout=60, check=True).stdout
        expected = [word | (mark >> 30) << 32 for word, mark in zip(data, marks)]
        if replay_vcd(back, WORDS) != expected:
            fail(f"the {pattern} words do not come back from vcd2fst's file through fst2vcd")
    print(f"vcd2fst converts the vcd file of each pattern, {WORDS} words, without complaint")


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("python", "sigrok", "gtkwave"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    check = {"python": check_python, "sigrok": check_sigrok, "gtkwave": check_gtkwave}
    with tempfile.TemporaryDirectory(prefix="nkm-capture-") as folder:
        check[sys.argv[2]](sys.argv[1], Path(folder))


if __name__ == "__main__":
    main()
