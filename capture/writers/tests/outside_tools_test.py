#!/usr/bin/env python3
"""Writes known words through nkm_capture_sample and reads the files back with
programs that no one here wrote: numpy and Python's csv module, sigrok-cli,
GTKWave's vcd2fst (and fst2vcd). Each check gives back every word, or fails.

  outside_tools_test.py SAMPLE_PROGRAM python|sigrok|gtkwave|h5py

Exits 77 (a skip to ctest) when the outside program is not installed.
"""

import csv
import json
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SKIP = 77
WORDS = 5000


def mark_word(index, data, start, second):
    counter = index & 0xFFFFF
    check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFF
    return counter | check << 20 | (0x40000000 if start else 0) | (0x80000000 if second else 0)


MIXED_RUN = 65536


def make_words(pattern, count):
    """The words nkm_capture_sample writes for that pattern (capture_words.h)."""
    data, marks, state = [], [], 1
    for i in range(count):
        counting = (i // MIXED_RUN) % 2 == 0 if pattern == "mixed" else pattern != "random"
        if counting:
            word = (i // 16 if pattern == "slow" else i) & 0xFFFFFFFF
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


SLOTS = (3, 4, 16)


def module_words(module, count):
    """Module `module`'s words of a capture of modules in step (capture_words.h
    ModuleWords): the random words, each data byte xor'ed with module + 1, the
    flags from the data's bits `module` and module + 8."""
    data, marks = [], []
    for i, word in enumerate(make_words("random", count)[0]):
        word ^= 0x01010101 * (module + 1)
        data.append(word)
        marks.append(mark_word(i, word, (word >> module) & 1, (word >> (module + 8)) & 1))
    return data, marks


def write_modules(sample, fmt, rate, path, count=WORDS):
    subprocess.run([sample, "modules", ",".join(map(str, SLOTS)), fmt, str(count), str(rate),
                    str(path)], check=True)


def module_samples(modules):
    """sigrok's logic samples of 34 channels a module, channel k at bit k of the
    sample, ceil(34 * modules / 8) bytes."""
    unit = (34 * len(modules) + 7) // 8
    out = bytearray()
    for frame in zip(*(zip(data, marks) for data, marks in modules)):
        bits = 0
        for m, (word, mark) in enumerate(frame):
            bits |= (word | (mark >> 30) << 32) << (34 * m)
        out += bits.to_bytes(unit, "little")
    return bytes(out)


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def need(program):
    if shutil.which(program) is None:
        print(f"skipped: {program} is not installed (scripts/deps installs it)")
        sys.exit(SKIP)


def write(sample, fmt, pattern, rate, path, trigger_index=None, count=WORDS):
    """The file; with a trigger index, saying as a triggered capture's does
    which word is its trigger word."""
    more = [] if trigger_index is None else [str(trigger_index)]
    subprocess.run([sample, fmt, pattern, str(count), str(rate), str(path), *more], check=True)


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
    check_python_modules(sample, folder, numpy)
    print(f"numpy and csv read back {WORDS} words of each pattern, and of {len(SLOTS)} modules")


def check_python_modules(sample, folder, numpy):
    """Modules in step: the raw files through their index and the frames on
    standard output, as docs/capture-formats.md reads them, and the csv
    file's columns by slot."""
    modules = [module_words(m, WORDS) for m in range(len(SLOTS))]
    raw = folder / "modules.raw"
    write_modules(sample, "raw", 1e6, raw)
    index = json.loads(raw.read_text(encoding="utf-8"))
    if [module["slot"] for module in index["modules"]] != list(SLOTS):
        fail(f"the raw index names the slots {index['modules']}, not {SLOTS}")
    for m, (data, marks) in enumerate(modules):
        words = numpy.fromfile(folder / index["modules"][m]["file"],
                               dtype=[("data", "<u4"), ("mark", "<u4")])
        if words["data"].tolist() != data or words["mark"].tolist() != marks:
            fail(f"numpy does not give back module {m}'s words from its raw file")
    piped = subprocess.run([sample, "modules", ",".join(map(str, SLOTS)), "raw", str(WORDS),
                            "1e6", "-"], check=True, stdout=subprocess.PIPE).stdout
    frames = numpy.frombuffer(piped, dtype=[("data", "<u4"), ("mark", "<u4")])
    frames = frames.reshape(-1, len(SLOTS))
    for m, (data, marks) in enumerate(modules):
        if frames[:, m]["data"].tolist() != data or frames[:, m]["mark"].tolist() != marks:
            fail(f"numpy does not give back module {m}'s words from column {m} of the frames")
    table = folder / "modules.csv"
    write_modules(sample, "csv", 1e6, table)
    with open(table, newline="", encoding="ascii") as text:
        rows = list(csv.DictReader(text))
    if len(rows) != WORDS:
        fail(f"the modules' csv file has {len(rows)} rows for {WORDS} words")
    for m, (data, marks) in enumerate(modules):
        s = f"s{SLOTS[m]}."
        if ([int(row[s + "data"], 16) for row in rows] != data
                or [int(row[s + "mark"], 16) for row in rows] != marks
                or [int(row[s + "start_mark"]) for row in rows] != [k >> 30 & 1 for k in marks]):
            fail(f"the csv columns {s}* do not give back module {m}'s words")


def sigrok_samples(arguments, timeout=60):
    try:
        done = subprocess.run(["sigrok-cli", *arguments, "-O", "binary"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        fail(f"sigrok-cli {' '.join(arguments)} did not end within {timeout} s")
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
        triggered = folder / f"{pattern}-triggered.sr"
        write(sample, "sr", pattern, rate, triggered, trigger_index=1000)
        if sigrok_samples(["-i", str(triggered)]) != expected:
            fail(f"sigrok-cli does not give back the {pattern} words of the sr file with a "
                 "[trigger] section")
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
        triggered = folder / f"{pattern}-triggered.vcd"
        write(sample, "vcd", pattern, rate, triggered, trigger_index=1000)
        for name in (dump, triggered):
            got = sigrok_samples(["-i", str(name), "-I", f"vcd:downsample={units_per_word}"])
            if got != expected:
                fail(f"sigrok-cli does not give back the {pattern} words of {name.name} "
                     f"({len(got)} bytes for {len(expected)})")
    check_mixed_sr(sample, folder)
    check_vcd_rates(sample, folder)
    check_sigrok_modules(sample, folder)
    print(f"sigrok-cli reads back {WORDS} words of each pattern from sr and vcd")


def check_sigrok_modules(sample, folder):
    """Modules in step: sigrok-cli shows every module's channels by slot, and
    gives each module's words from the sr and the vcd file."""
    expected = module_samples([module_words(m, WORDS) for m in range(len(SLOTS))])
    session, dump = folder / "modules.sr", folder / "modules.vcd"
    write_modules(sample, "sr", 1e6, session)
    write_modules(sample, "vcd", 1e6, dump)
    if sigrok_samples(["-i", str(session)]) != expected:
        fail("sigrok-cli does not give back every module's words of the sr file")
    if sigrok_samples(["-i", str(dump), "-I", "vcd:downsample=1"]) != expected:
        fail("sigrok-cli does not give back every module's words of the vcd file")
    names = [f"- s{slot}.{line}: logic" for slot in SLOTS
             for line in [*(f"in{n}" for n in range(32)), "start_mark", "second_mark"]]
    for name in (session, dump):
        shown = subprocess.run(["sigrok-cli", "-i", str(name), "--show"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout
        listed = [line for line in shown.splitlines() if line.endswith(": logic")]
        if listed != names:
            fail(f"sigrok-cli --show of {name.name} lists {listed}, not {names}")


def check_mixed_sr(sample, folder):
    """Counter and random words in turn, an entry of each: the random ones are
    stored, not deflated, and sigrok-cli reads the file whole."""
    count = 4 * MIXED_RUN + 100
    data, marks = make_words("mixed", count)
    session = folder / "mixed.sr"
    write(sample, "sr", "mixed", MIXED_RUN, session, count=count)
    with zipfile.ZipFile(session) as archive:
        methods = {info.filename: info.compress_type for info in archive.infolist()}
    expected_methods = {f"logic-1-{n}": zipfile.ZIP_STORED if n % 2 == 0 else zipfile.ZIP_DEFLATED
                        for n in range(1, 6)}
    if {name: methods.get(name) for name in expected_methods} != expected_methods:
        fail(f"the mixed sr file's entries are not stored and deflated in turn: {methods}")
    if sigrok_samples(["-i", str(session)]) != sample_bytes(data, marks):
        fail("sigrok-cli does not give back the words of the sr file of stored and deflated "
             "entries")
    if shutil.which("unzip") is not None:
        tested = subprocess.run(["unzip", "-tq", str(session)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if tested.returncode != 0:
            fail(f"unzip -t finds faults in {session.name}:\n{tested.stdout}")


# Rates whose period no VCD unit divides, then common ones that one does.
VCD_RATES = (7, 3000, 6000, 48000, 3_000_000, 1, 1000, 44100, 1_000_000, 20_000_000)
UNIT_PS = {"s": 10**12, "ms": 10**9, "us": 10**6, "ns": 10**3, "ps": 1}


def vcd_units_per_second(text):
    number, unit = text.split("$timescale", 1)[1].split("$end", 1)[0].split()
    return 10**12 // (int(number) * UNIT_PS[unit])


def check_vcd_rates(sample, folder):
    """At every rate the VCD opens in sigrok-cli within 10 s and gives the raw
    file's words: one sample a word with downsample where the unit divides
    the period, else the samples at the words' own times in the file."""
    count = 2000
    for rate in VCD_RATES:
        raw, dump = folder / f"rate-{rate}.raw", folder / f"rate-{rate}.vcd"
        write(sample, "raw", "random", rate, raw, count=count)
        write(sample, "vcd", "random", rate, dump, count=count)
        words = raw.read_bytes()
        expected = b"".join(words[8 * i:8 * i + 4] + bytes([words[8 * i + 7] >> 6])
                            for i in range(count))
        per_second = vcd_units_per_second(dump.read_text(encoding="ascii"))
        if per_second % rate == 0:
            got = sigrok_samples(["-i", str(dump), "-I", f"vcd:downsample={per_second // rate}"],
                                 timeout=10)
        else:
            samples = sigrok_samples(["-i", str(dump), "-I", "vcd"], timeout=10)
            # Word n at n / rate seconds, rounded to the nearest unit.
            times = [(2 * n * per_second + rate) // (2 * rate) for n in range(count)]
            got = b"".join(samples[5 * t:5 * t + 5] for t in times)
        if got != expected:
            fail(f"sigrok-cli does not give back the raw file's words from the vcd file at "
                 f"{rate} words/s ({len(got)} bytes for {len(expected)})")
    print(f"sigrok-cli reads the vcd file at {len(VCD_RATES)} rates, each word as the raw file's")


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
        # With the trigger's comment in its header, as a triggered capture has it.
        write(sample, "vcd", pattern, 1e6, dump, trigger_index=1000)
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
    check_gtkwave_save_file(sample, folder)


GTKWAVE_PROBE = """
foreach word {WORDS} {
  gtkwave::setMarker $word
  for {set i 0} {$i < [gtkwave::getTotalNumTraces]} {incr i} {
    puts "trace $word [gtkwave::getTraceNameFromIndex $i] [gtkwave::getTraceValueAtMarkerFromIndex $i]"
  }
}
gtkwave::/File/Quit
"""


def check_gtkwave_save_file(sample, folder):
    """GTKWave itself, on a virtual display, shows the save file's three
    traces: the 32 inputs as one word in hex, and the two flags."""
    if shutil.which("gtkwave") is None or shutil.which("xvfb-run") is None:
        print("skipped the save file: gtkwave or xvfb-run is not installed")
        return
    data, marks = make_words("counter", WORDS)
    dump = folder / "shown.vcd"
    write(sample, "vcd", "counter", 1e6, dump)
    subprocess.run([sample, "gtkw", str(dump)], check=True)
    probe = folder / "probe.tcl"
    words = (42, 257, 1000, 4999)
    probe.write_text(GTKWAVE_PROBE.replace("WORDS", " ".join(map(str, words))), encoding="ascii")
    try:
        done = subprocess.run(["xvfb-run", "-a", "gtkwave", "-S", str(probe), str(dump),
                               str(folder / "shown.gtkw")], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
    except subprocess.TimeoutExpired:
        fail("gtkwave did not end its probe within 60 s")
    shown = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("trace ")]
    expected = []
    for word in words:
        expected += [[str(word), "data[31:0]", f"{data[word]:08X}"],
                     [str(word), "start_mark", str(marks[word] >> 30 & 1)],
                     [str(word), "second_mark", str(marks[word] >> 31)]]
    if shown != expected:
        fail(f"gtkwave with the save file shows {shown}, not {expected}:\n{done.stdout}")
    print("gtkwave shows the save file's word and flags at each word asked")
    check_gtkwave_modules(sample, folder, probe, words)


def check_gtkwave_modules(sample, folder, probe, words):
    """Modules in step: the save file's three traces of every module, by slot."""
    modules = [module_words(m, WORDS) for m in range(len(SLOTS))]
    dump = folder / "modules.vcd"
    write_modules(sample, "vcd", 1e6, dump)
    subprocess.run([sample, "gtkw", str(dump), ",".join(map(str, SLOTS))], check=True)
    try:
        done = subprocess.run(["xvfb-run", "-a", "gtkwave", "-S", str(probe), str(dump),
                               str(folder / "modules.gtkw")], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
    except subprocess.TimeoutExpired:
        fail("gtkwave did not end its probe of the modules' file within 60 s")
    shown = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("trace ")]
    expected = []
    for word in words:
        for slot, (data, marks) in zip(SLOTS, modules):
            expected += [[str(word), f"\\s{slot}.data[31:0]", f"{data[word]:08X}"],
                         [str(word), f"\\s{slot}.start_mark", str(marks[word] >> 30 & 1)],
                         [str(word), f"\\s{slot}.second_mark", str(marks[word] >> 31)]]
    if shown != expected:
        fail(f"gtkwave with the modules' save file shows {shown}, not {expected}:\n{done.stdout}")
    print("gtkwave shows every module's word and flags by slot")


def check_h5py(sample, folder):
    """h5py reads the h5 files of each compression word for word, the second
    marks' positions, the attributes, modules in step by slot and a
    triggered window's trigger word."""
    try:
        import h5py  # noqa: PLC0415 (skipped without it)
        import numpy  # noqa: PLC0415
    except ImportError:
        print("h5py is not installed")
        sys.exit(SKIP)
    for compression in ("none", "lzf", "deflate"):
        for pattern in ("counter", "random"):
            data, marks = make_words(pattern, WORDS)
            path = folder / f"{pattern}-{compression}.h5"
            write(sample, f"h5-{compression}", pattern, 1e6, path)
            with h5py.File(path, "r") as file:
                if list(file["data"][:]) != data or list(file["marks"][:]) != marks:
                    fail(f"h5py reads other words from {path.name}")
                seconds = [i for i, mark in enumerate(marks) if mark >> 31]
                if list(file["second_marks"][:]) != seconds:
                    fail(f"{path.name}'s second_marks are not the second-marked words")
                if file.attrs["rate"] != 1e6 or file.attrs["compression"] != compression:
                    fail(f"{path.name}'s attributes: {dict(file.attrs)}")
                stored = file["data"].compression
                if stored != {"none": None, "lzf": "lzf", "deflate": "gzip"}[compression]:
                    fail(f"{path.name} is stored with {stored}")
    path = folder / "modules.h5"
    write_modules(sample, "h5", 1e6, path)
    with h5py.File(path, "r") as file:
        if list(file.attrs["slots"]) != list(SLOTS):
            fail(f"the modules' file names the slots {list(file.attrs['slots'])}")
        for m, slot in enumerate(SLOTS):
            data, marks = module_words(m, WORDS)
            group = file[f"s{slot}"]
            if list(group["data"][:]) != data or list(group["marks"][:]) != marks:
                fail(f"h5py reads other words of slot {slot}")
            if group.attrs["slot"] != slot:
                fail(f"group s{slot} says slot {group.attrs['slot']}")
    path = folder / "event.h5"
    write(sample, "h5", "counter", 1e6, path, trigger_index=1000)
    with h5py.File(path, "r") as file:
        if file.attrs["trigger_word"] != 1000 or file.attrs["trigger_condition"] != "in3=r,in5=1":
            fail(f"the triggered window's attributes: {dict(file.attrs)}")
    print("h5py reads every word of each compression, the modules by slot and the trigger word")


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("python", "sigrok", "gtkwave", "h5py"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    check = {"python": check_python, "sigrok": check_sigrok, "gtkwave": check_gtkwave,
             "h5py": check_h5py}
    with tempfile.TemporaryDirectory(prefix="nkm-capture-") as folder:
        check[sys.argv[2]](sys.argv[1], Path(folder))


if __name__ == "__main__":
    main()
