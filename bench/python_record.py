"""The Python package's Nkm7.record(): the demo's random words (slot 8 of
crate NKM-0001) at RATE words/s for SECONDS into PATH, as bench/run has nkm
stream write the same file.

  python_record.py RATE SECONDS PATH

Prints the summary's JSON (the keys of nkm stream --json) on one line; a
failure prints its summary too, with the error's text under "error". Needs nkm
on the path and NumPy; the server is the one the libraries' environment names.
"""

import json
import sys

import nkm


def main():
    rate, seconds, path = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    with nkm.Nkm7("NKM-0001", 8) as module:
        module.configure(rate=rate)
        try:
            summary = module.record(path, seconds=seconds)
        except (nkm.NkmError, nkm.TriggerTimeoutError, ValueError) as error:
            whole = dict(getattr(error, "summary", None).json
                         if getattr(error, "summary", None) else {})
            whole["error"] = str(error)
            print(json.dumps(whole))
            return 1
    print(json.dumps(summary.json))
    return 0


if __name__ == "__main__":
    sys.exit(main())
