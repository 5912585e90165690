"""The exceptions of the package: every negative result of a library call
raises an NkmError, or the subclass for its meaning, with the code and the
library's own name and message for it."""

from __future__ import annotations

import os
from typing import Callable

from . import _library as lib


class NkmError(Exception):
    """A library call failed.

    Attributes:
        code: the negative result code (``-25``).
        name: the library's name for it (``"NKM7_ERR_MODULE_FAULT"``).
        message: the library's one-line message for the operator.
        function: the C function that answered it (``"NKM7_ReadPort"``).
    """

    def __init__(self, code: int, name: str, message: str, function: str) -> None:
        super().__init__(code, name, message, function)
        self.code = code
        self.name = name
        self.message = message
        self.function = function

    def __str__(self) -> str:
        return f"{self.function}: {self.name} ({self.code}): {self.message}"


class NotOpenError(NkmError):
    """The crate or module is not open: never opened, or closed
    (``*_ERR_NOT_OPEN``; ``*_ERR_BAD_RECORD`` when another thread closed it
    while the call was on its way)."""


class ModuleBusyError(NkmError):
    """Another client holds the module (``NKM7_ERR_MODULE_BUSY``). Raised only
    by ``Nkm7(..., allow_busy=False)``, which closes the module first."""


class SettingsInUseError(NkmError):
    """Another client streams the module at other settings, or changed the
    settings since this one configured it (``NKM7_ERR_SETTINGS_IN_USE``):
    nothing was changed or started; configure again once the other stream has
    stopped, or stream at the settings it runs at."""


class NkmTimeoutError(NkmError, TimeoutError):
    """The crate server did not answer within the time-out (``*_ERR_TIMEOUT``),
    or a packet brought no word within its own."""


class NkmConnectionError(NkmError, ConnectionError):
    """The crate server cannot be reached, or the connection to it was lost
    (``*_ERR_CONNECT``, ``*_ERR_CONNECTION_LOST``)."""


def _words(count: int) -> str:
    return f"{count} {'word' if count == 1 else 'words'}"


class DataCheckError(NkmError):
    """The data check failed: a stream word was lost, corrupted or dropped
    (``NKM7_ERR_DATA_CHECK``).

    Attributes:
        verified: the number of words verified good from index 0 on.
        losses: each place of the packet where stream words never arrived, in
            order, as (index of the first word after them, words lost): exact
            however many they were. Empty when the words all came and one
            failed its check.
        lost: the words lost in all, the sum of ``losses``.
        behind: for each place of ``losses``, in the same order, how many of
            its words the server sent and the module library had no room for,
            because they were not read in time: the client fell behind (0
            where the server never sent them). Empty when the library is older
            than 1.3 and cannot tell.
        fell_behind: whether the client fell behind at any place.
        summary: from Nkm7.record(), what the capture did up to the fault
            (its indices are then the stream's, 0 its first word); else None.
    """

    def __init__(self, code: int, name: str, message: str, function: str,
                 verified: int = 0, losses: tuple[tuple[int, int], ...] = (),
                 behind: tuple[int, ...] = (), summary=None) -> None:
        super().__init__(code, name, message, function)
        self.verified = verified
        self.losses = tuple(losses)
        self.lost = sum(words for _, words in self.losses)
        self.behind = tuple(behind)
        self.fell_behind = any(self.behind)
        self.summary = summary

    def __str__(self) -> str:
        text = f"{super().__str__()} ({self.verified} words verified good"
        behind = self.behind if len(self.behind) == len(self.losses) else (0,) * len(self.losses)
        for (index, words), in_library in zip(self.losses, behind):
            if in_library:
                text += (f", the client fell behind at word {index}: {_words(in_library)} "
                         f"the library had no room for")
            if words > in_library:
                sent = "" if not in_library else " that the server never sent"
                text += f", {_words(words - in_library)}{sent} lost before word {index}"
        return text + ")"


class CaptureFileError(NkmError, OSError):
    """A capture file could not be made, written, flushed or closed, or the
    reader of the pipe it went to went away (``NKMC_ERR_OPEN``,
    ``NKMC_ERR_WRITE``, ``NKMC_ERR_OUTPUT_CLOSED``). ``message`` is the
    library's text, naming the file and the reason; ``summary`` what the
    capture did before it, or None when it did not start."""

    def __init__(self, code: int, name: str, message: str, function: str,
                 summary=None) -> None:
        super().__init__(code, name, message, function)
        self.summary = summary


class NotInStepError(NkmError):
    """Modules recorded in step are not: one never saw the mark source's start
    mark, so no word of it is known to be word 0 (``NKMC_ERR_NOT_IN_STEP``; a
    module off the crate's mark line, one whose marks another client's
    settings took). ``message`` is the library's text, naming the slot;
    ``summary`` what the capture did before it, or None."""

    def __init__(self, code: int, name: str, message: str, function: str,
                 summary=None) -> None:
        super().__init__(code, name, message, function)
        self.summary = summary


class OutOfStepError(NotInStepError):
    """A module recorded in step fell out of it: a second mark of the mark
    source's came on another word of that module's stream, or not at all, and
    the capture stopped there (``on_error="stop"``).

    Attributes:
        slot: the first module out of step, by the word where it was.
        word: the capture's word of the mark source's second mark there.
        offset: how many words later that module's own mark came (negative:
            earlier); None when it had none near.
        summary: what the capture did up to there, its ``modules`` each
            module's count of marks out of step.
    """

    def __init__(self, code: int, name: str, message: str, function: str, slot: int = 0,
                 word: int = 0, offset: int | None = None, summary=None) -> None:
        if offset is None:
            where = "no second mark of its own matches the mark source's there"
        else:
            where = f"its second mark {_words(abs(offset))} {'later' if offset > 0 else 'earlier'}"
        # The library's text for the code is that of a module that never saw
        # the start mark: this one did, and left the step later.
        message = message or f"slot {slot} out of step at word {word}: {where}"
        super().__init__(code, name, message, function, summary=summary)
        self.slot = slot
        self.word = word
        self.offset = offset


class ModuleBusyWarning(UserWarning):
    """A module was opened although another client holds it too. The module is
    open and usable; ``warnings.simplefilter("error", nkm.ModuleBusyWarning)``
    makes such an open fail instead (the module is closed first)."""


_CLASS_OF_CODE: dict[int, type[NkmError]] = {
    lib.ERR_NOT_OPEN: NotOpenError,
    # The package hands the libraries only records it made and initialised:
    # one they do not know is one that a close on another thread ended.
    lib.ERR_BAD_RECORD: NotOpenError,
    lib.ERR_MODULE_BUSY: ModuleBusyError,
    lib.ERR_SETTINGS_IN_USE: SettingsInUseError,
    lib.ERR_TIMEOUT: NkmTimeoutError,
    lib.ERR_CONNECT: NkmConnectionError,
    lib.ERR_CONNECTION_LOST: NkmConnectionError,
    lib.ERR_UNRESOLVED: NkmConnectionError,
    lib.ERR_DATA_CHECK: DataCheckError,
}


def _texts(function: str) -> tuple[Callable, Callable]:
    if function.startswith("NKM7_"):
        library = lib.module_library()
        return library.NKM7_ResultName, library.NKM7_ResultMessage
    library = lib.crate_library()
    return library.NKM_ResultName, library.NKM_ResultMessage


def error_for(code: int, function: str, *, texts_of: str | None = None, **extra) -> NkmError:
    """The exception for a negative result of the C function named; the code's
    name and message from the library of ``texts_of`` when given (a module
    library's code that a capture session's function passes on)."""
    name_of, message_of = _texts(texts_of or function)
    kind = _CLASS_OF_CODE.get(code, NkmError)
    message = lib.text(message_of(code))
    if code == lib.ERR_UNRESOLVED and "NKM_SERVER_ADDRESS" in os.environ:
        # The library's message names the variable, not the host name in it.
        message += f" (NKM_SERVER_ADDRESS={os.environ['NKM_SERVER_ADDRESS']})"
    return kind(code, lib.text(name_of(code)), message, function, **extra)


def check(result: int, function: str) -> int:
    """The result when it is success (zero and up); raises for a negative one."""
    if result < 0:
        raise error_for(result, function)
    return result
