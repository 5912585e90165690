#!/usr/bin/env python3
"""Streams one second from an NKM7 into NumPy arrays, passes every packet
through the library's data check, and prints the count.

  python3 stream_one_second.py [SERIAL SLOT] [--rate WORDS_PER_SECOND]

Without a serial and slot it takes the first NKM7 of the first crate the server
knows (NKM_SERVER_ADDRESS, NKM_SERVER_PORT; default 127.0.0.1:7707).
"""

import argparse
import sys

import numpy as np

import nkm

PACKETS = 10  # a tenth of a second each


def first_nkm7():
    for crate in nkm.crates():
        if crate.nkm7_slots:
            return crate.serial, crate.nkm7_slots[0]
    sys.exit("stream_one_second: the server knows no NKM7")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("serial", nargs="?")
    parser.add_argument("slot", nargs="?", type=int)
    parser.add_argument("--rate", type=float, default=1_000_000)
    options = parser.parse_args()
    serial, slot = (options.serial, options.slot) if options.slot else first_nkm7()

    with nkm.Nkm7(serial, slot) as module:
        rate = module.configure(rate=options.rate)
        words = max(1, round(rate / PACKETS))
        data = np.empty(words, np.uint32)
        marks = np.empty(words, np.uint32)
        verified = 0
        with module.stream() as stream:
            for _ in range(PACKETS):
                count = stream.read_into(data, marks)
                verified += stream.check(data, marks, count)
    print(f"{verified} words from {serial} slot {slot} at {rate:.0f} words/s, "
          f"all passed the data check")


if __name__ == "__main__":
    try:
        main()
    except nkm.NkmError as error:
        sys.exit(f"stream_one_second: {error}")
