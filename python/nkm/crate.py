"""Crates through libnkmapi: the list of a server's crates and the module-type
codes in the 16 slots of one crate."""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from types import TracebackType

from . import _library as lib
from .errors import check, error_for


def encode_serial(serial: str | bytes) -> bytes:
    """The serial as the libraries take it: 1 to 16 bytes, no zero byte."""
    raw = serial.encode("utf-8", "surrogateescape") if isinstance(serial, str) else bytes(serial)
    if not 1 <= len(raw) <= lib.SERIAL_LENGTH or b"\0" in raw:
        raise ValueError(f"a crate serial is 1 to {lib.SERIAL_LENGTH} bytes with no zero byte, "
                         f"not {serial!r}")
    return raw


def decode_serial(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def server_endpoint() -> tuple[int, int]:
    """The server's address (IPv4, host byte order) and port, as NKM_Init fills
    them in from NKM_SERVER_ADDRESS and NKM_SERVER_PORT or their defaults."""
    channel = lib.TCrateChannel()
    check(lib.crate_library().NKM_Init(ctypes.byref(channel)), "NKM_Init")
    return channel.ServerAddress, channel.ServerPort


@dataclass(frozen=True)
class CrateInfo:
    """One crate of the server: its serial and the module-type code of each of
    its 16 slots (``codes[0]`` is slot 1; 0x0707 is an NKM7, 0x0000 empty)."""

    serial: str
    codes: tuple[int, ...]

    @property
    def nkm7_slots(self) -> list[int]:
        """The slots (1 to 16) that hold an NKM7."""
        return [slot for slot, code in enumerate(self.codes, 1) if code == lib.CODE_NKM7]

    @property
    def modules(self) -> dict[int, int]:
        """The slots that hold a module, each with its module-type code."""
        return {slot: code for slot, code in enumerate(self.codes, 1) if code != lib.CODE_EMPTY}

    def __repr__(self) -> str:
        modules = ", ".join(f"{slot}: 0x{code:04X}" for slot, code in self.modules.items())
        return (f"CrateInfo(serial={self.serial!r}, nkm7_slots={self.nkm7_slots}, "
                f"modules={{{modules}}})")


class _Channel:
    """One TCrateChannel record and the connection it has open."""

    def __init__(self, serial: bytes) -> None:
        self._library = lib.crate_library()
        self._record = lib.TCrateChannel()
        self._pointer = ctypes.byref(self._record)
        self._lock = threading.Lock()
        self._open = False
        check(self._library.NKM_Init(self._pointer), "NKM_Init")
        self._record.CrateSerial = serial
        check(self._library.NKM_Open(self._pointer), "NKM_Open")
        self._open = True

    def call(self, name: str, *arguments) -> int:
        if not self._open:
            raise error_for(lib.ERR_NOT_OPEN, name)
        return check(getattr(self._library, name)(self._pointer, *arguments), name)

    def close(self) -> None:
        with self._lock:
            if not self._open:
                return
            self._open = False
        check(self._library.NKM_Close(self._pointer), "NKM_Close")

    @property
    def closed(self) -> bool:
        return not self._open

    def __del__(self) -> None:
        # A channel dropped open would hold its connection until the process ends.
        if getattr(self, "_open", False):
            self._library.NKM_Close(self._pointer)


def crate_serials() -> list[str]:
    """The serials of the crates the server knows, through a server connection."""
    channel = _Channel(b"")
    try:
        table = lib.SerialTable()
        count = channel.call("NKM_GetCrates", ctypes.byref(table))
        return [decode_serial(table[index].raw) for index in range(count)]
    finally:
        channel.close()


class Crate:
    """An open crate connection: ``with nkm.Crate("NKM-0001") as crate:``.

    The connection opens when the object is made and closes on ``close()``,
    at the end of the ``with`` block (also on an exception), or when the object
    is collected. Raises NkmError when the crate cannot be opened
    (``NKM_ERR_UNKNOWN_CRATE`` for an unknown serial, the connection errors).
    """

    def __init__(self, serial: str | bytes) -> None:
        raw = encode_serial(serial)
        self.serial: str = decode_serial(raw)
        self._channel = _Channel(raw)

    def codes(self) -> tuple[int, ...]:
        """The module-type codes of the 16 slots, slot 1 first."""
        table = lib.CodeTable()
        self._channel.call("NKM_GetCrateModules", ctypes.byref(table))
        return tuple(table)

    def info(self) -> CrateInfo:
        """The crate's serial and slot codes."""
        return CrateInfo(self.serial, self.codes())

    def nkm7_slots(self) -> list[int]:
        """The slots (1 to 16) that hold an NKM7."""
        return self.info().nkm7_slots

    def close(self) -> None:
        """Closes the connection; closing a closed crate does nothing."""
        self._channel.close()

    @property
    def closed(self) -> bool:
        """Whether the connection was closed."""
        return self._channel.closed

    def __enter__(self) -> Crate:
        if self.closed:
            raise error_for(lib.ERR_NOT_OPEN, "NKM_Open")
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<nkm.Crate {self.serial!r} {'closed' if self.closed else 'open'}>"


def crates() -> list[CrateInfo]:
    """The crates the server knows, each with its serial and its slots' module
    codes; ``CrateInfo.nkm7_slots`` names the NKM7s.

    Reaches the server named by NKM_SERVER_ADDRESS and NKM_SERVER_PORT
    (default 127.0.0.1:7707). Raises NkmError: NkmConnectionError when no
    server answers there.
    """
    found = []
    for serial in crate_serials():
        with Crate(serial) as crate:
            found.append(crate.info())
    return found

