"""python3 -m nkm: lists the crates the server knows, one line each, with the
module in each slot; NKM7 modules are marked. Exit code 0, or 1 with the
library's message on standard error."""

from __future__ import annotations

import sys

import nkm


def describe(crate: nkm.CrateInfo) -> str:
    slots = ", ".join(f"{slot} {'NKM7' if code == nkm.CODE_NKM7 else f'0x{code:04X}'}"
                      for slot, code in crate.modules.items())
    return f"{crate.serial}: {slots or 'no modules'}"


def main() -> int:
    try:
        found = nkm.crates()
    except (nkm.NkmError, nkm.LibraryNotFoundError) as error:
        print(f"nkm: {error}", file=sys.stderr)
        return 1
    for crate in found:
        print(describe(crate))
    if not found:
        print("nkm: the server knows no crate", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
