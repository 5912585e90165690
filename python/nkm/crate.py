"""Crates through libnkmapi: the list of a server's crates and the module-type
codes in the 16 slots of one crate."""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Callable, Sequence

from . import _library as lib
from .errors import check, error_for

if TYPE_CHECKING:
    # The modules import this one: Crate's calls import them when made.
    from .in_step import Capture
    from .session import Progress, Summary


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

    def capture(self, slots: Sequence[int] | str, *, words: int, rate: float | None = None,
                mark_source: int | None = None, on_error: str = "stop",
                progress: Callable[[Progress], object] | None = None) -> Capture:
        """Records the modules of ``slots`` (a list such as ``[3, 4, 8]``, or
        ``"all"``: every NKM7 of the crate) in step, ``words`` words each,
        into arrays, and returns the Capture: ``data`` and ``marks`` of
        shape (modules, words), row m the module of ``slots[m]``, column 0 the
        word its start mark fell on in every module, and the ``summary``
        with each module's ModuleSummary in ``summary.modules``::

            taken = crate.capture([3, 4, 8], rate=1_000_000, words=2_000_000)
            seconds = taken.marks & nkm.MARK_SECOND_FLAG != 0
            assert (seconds == seconds[0]).all()   # every mark on one column

        Each module is opened through a connection of its own and closed at
        the end; the first module (or the slot ``mark_source`` names) drives
        the start and second marks of the others over the crate's mark line,
        and every second mark must fall on the same word in every module.
        ``rate`` is the words per second of every module (None: each one's
        last configured). ``on_error`` and ``progress`` are record()'s.

        Raises NotInStepError when a module never saw the start mark (off the
        mark line, say); OutOfStepError with ``on_error="stop"`` when a
        module's second mark was off the mark source's word, its ``slot``,
        ``word`` and ``offset`` (words later) naming the first; the errors of
        Nkm7.record() for the rest. With ``on_error="continue"`` the capture
        goes on and ``summary.out_of_step`` and each module's
        ``out_of_step``, ``first_out_of_step_word`` and
        ``first_out_of_step_offset`` tell it.
        """
        from . import in_step
        return in_step.capture(self, slots, words=words, rate=rate, mark_source=mark_source,
                               on_error=on_error, progress=progress)

    def record(self, path: str | os.PathLike | None, slots: Sequence[int] | str, *,
               format: str | None = None, rate: float | None = None,
               words: int | None = None, seconds: float | None = None,
               continuous: bool = False, split_words: int | None = None,
               split_seconds: float | None = None, keep: int | None = None,
               trigger: str | None = None, pre: int = 1000, post: int = 1000, repeat: int = 1,
               trigger_timeout: float | None = None, mark_source: int | None = None,
               on_error: str = "stop",
               progress: Callable[[Progress], object] | None = None,
               compression: str | None = None) -> Summary:
        """Records the modules of ``slots`` in step into one capture file as
        Nkm7.record() records one (the same arguments, the same errors) and
        returns the Summary, each module's in ``summary.modules``::

            summary = crate.record("capture.sr", [3, 4], rate=1_000_000, words=2_000_000)

        The file holds every module, its channels named by slot (``s3.in0``,
        ``s4.second_mark``; one slot keeps Nkm7.record()'s names); a trigger
        names the module it looks at (``s4.in3=r``), and each window is cut
        from every module at the same words. ``slots``, ``rate``,
        ``mark_source`` and the errors of modules out of step are as for
        capture(). The modules are opened and closed as there.
        """
        from . import in_step
        return in_step.record(self, path, slots, format=format, rate=rate, words=words,
                              seconds=seconds, continuous=continuous, split_words=split_words,
                              split_seconds=split_seconds, keep=keep, trigger=trigger, pre=pre,
                              post=post, repeat=repeat, trigger_timeout=trigger_timeout,
                              mark_source=mark_source, on_error=on_error, progress=progress,
                              compression=compression)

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

