"""python3 -m nkm: lists the crates the server knows, one line each, with the
module in each slot; NKM7 modules are marked. Exits as the nkm command does:
0, 2 for a command line it does not take, 3 with the library's message on
standard error when no server answers or a library fails."""

from __future__ import annotations

import argparse
import sys

import nkm

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_LIBRARY = 3

_DESCRIPTION = """\
Lists the crates the crate server knows, one line each, with the module-type
code in each slot that holds a module; NKM7 modules are marked NKM7.

The libraries find the server through NKM_SERVER_ADDRESS and NKM_SERVER_PORT
(default 127.0.0.1:7707) and wait NKM_TIMEOUT_MS for each answer (default
3000); NKM_LIBRARY_DIR names a folder to load them from. The nkm command does
this and more: ports, marks and streams to capture files."""

_EPILOG = """\
exit codes:
  0  all good (a server that knows no crate says so on standard error)
  2  a command line that does not parse
  3  no server, or a library error (its name and message are printed)"""


def describe(crate: nkm.CrateInfo) -> str:
    slots = ", ".join(f"{slot} {'NKM7' if code == nkm.CODE_NKM7 else f'0x{code:04X}'}"
                      for slot, code in crate.modules.items())
    return f"{crate.serial}: {slots or 'no modules'}"


def main(arguments: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m nkm", description=_DESCRIPTION,
                                     epilog=_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"nkm {nkm.__version__}")
    try:
        parser.parse_args(arguments)
    except SystemExit as ending:
        return EXIT_OK if ending.code in (0, None) else EXIT_USAGE
    try:
        found = nkm.crates()
    except (nkm.NkmError, nkm.LibraryNotFoundError) as error:
        print(f"nkm: {error}", file=sys.stderr)
        return EXIT_LIBRARY
    for crate in found:
        print(describe(crate))
    if not found:
        print("nkm: the server knows no crate", file=sys.stderr)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
