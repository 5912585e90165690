#!/usr/bin/env python3
"""Compares an sr capture of modules in step, as sigrok-cli reads it, with
each module's own raw capture: every module's words must be its own
capture's, from where its first word is, word for word, and every module's
second marks on the same samples. Prints "same", or what differs and exits 1.

  step_sr_compare.py CAPTURE.sr WORDS OWN-1.raw OWN-2.raw ...   (one raw file a module, in order)
"""

import subprocess
import sys
from pathlib import Path

import numpy

LINES = 34  # a module's 32 inputs and its two marks, in the sr file's channel order


def sr_channels(path, modules):
    """Each module's data words and second-mark flags: (modules, samples) arrays."""
    binary = path.with_suffix(".bin")
    subprocess.run(["sigrok-cli", "-i", str(path), "-O", "binary", "-o", str(binary)],
                   check=True, stdout=subprocess.DEVNULL)
    unit = (LINES * modules + 7) // 8
    raw = numpy.fromfile(binary, dtype=numpy.uint8)
    binary.unlink()
    bits = numpy.unpackbits(raw.reshape(-1, unit), axis=1, bitorder="little")
    weights = numpy.uint64(1) << numpy.arange(32, dtype=numpy.uint64)
    data = numpy.stack([(bits[:, LINES * m:LINES * m + 32].astype(numpy.uint64) * weights)
                        .sum(axis=1).astype(numpy.uint32) for m in range(modules)])
    seconds = numpy.stack([bits[:, LINES * m + 33] for m in range(modules)])
    return data, seconds


def main():
    capture, words, owns = Path(sys.argv[1]), int(sys.argv[2]), [Path(p) for p in sys.argv[3:]]
    data, seconds = sr_channels(capture, len(owns))
    if data.shape[1] != words:
        print(f"sigrok-cli read {data.shape[1]} samples, not {words}")
        return 1
    if not seconds.any():
        print("no second mark in the capture")
        return 1
    for m, own_path in enumerate(owns):
        own = numpy.fromfile(own_path, dtype="<u4")[0::2]
        found = numpy.flatnonzero(own == data[m, 0])
        if not any(f + words <= own.size and numpy.array_equal(own[f:f + words], data[m])
                   for f in found[:4]):
            print(f"module {m + 1} of the sr file is not its own capture's words")
            return 1
        if not numpy.array_equal(seconds[m], seconds[0]):
            print(f"module {m + 1}'s second marks are not on the first module's samples")
            return 1
    print("same")
    return 0


if __name__ == "__main__":
    sys.exit(main())
