"""The exceptions of veltrano, apart from the extension so that it can raise them."""

from __future__ import annotations

import os
from typing import Optional, Tuple, Union

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class VeltranoError(RuntimeError):
    """The core gave up: no worker thread could start, or one of its own
    invariants did not hold (an internal error). The message is the reason."""

    __module__ = "veltrano"


class MalformedInputError(ValueError):
    """A row of the input is not ``<station>;<temperature>``.

    ``path`` is the file (None for a buffer), ``line`` the row's 1-based line
    number (None when a byte range that starts past the file's first byte was
    read: the lines before it were not counted), ``offset`` the byte offset of
    its first byte; the message says all three and what is wrong.
    """

    __module__ = "veltrano"

    # Pickled as (message,) and these attributes (BaseException.__reduce__),
    # as Dask's workers send exceptions back.
    def __init__(
        self, message: str, line: Optional[int] = None, offset: Optional[int] = None, path: Optional[_Path] = None
    ) -> None:
        super().__init__(message)
        self.line = line
        self.offset = offset
        self.path = path
        # (index of the row among those of the aggregated range, what is
        # wrong, the row's first bytes): what veltrano.dask needs to say
        # the row's line in its file.
        self._row: Optional[Tuple[int, str, bytes]] = None


class CompressedDataError(MalformedInputError):
    """The compressed data of the input (gzip, zstd, xz or bzip2) is damaged:
    invalid, failing its checksum, ending inside a member or frame, or
    followed by bytes that start none. ``path`` is the file (None for a
    buffer); ``line`` and ``offset`` are None; the message says what is
    wrong. No totals are given of the rows decoded before the damage."""

    __module__ = "veltrano"


def _prefix(path: Optional[_Path]) -> str:
    """The path as messages show it, and ": "; nothing for a buffer. As the
    command shows it: a name cannot move the cursor or reorder the line."""
    if path is None:
        return ""
    # Imported here: the extension imports this module while it loads.
    from veltrano import _core

    return f"{_core.display_path(path)}: "


def malformed_input_error(
    path: Optional[_Path], line: int, offset: int, reason: str, text: bytes, row_index: int
) -> MalformedInputError:
    """The MalformedInputError of a malformed row: ``line`` 0 means not
    counted, ``text`` is the row's first bytes, shown as a bytes literal."""
    where = f"line {line} (byte {offset})" if line else f"byte {offset}"
    error = MalformedInputError(f"{_prefix(path)}{where}: {reason}: {text!r}", line or None, offset, path)
    error._row = (row_index, reason, text)
    return error


def compressed_range_error(path: Optional[_Path], compression: str) -> ValueError:
    """The ValueError of a byte range asked of a compressed input
    (``compression`` is "gzip", "zstd", "xz" or "bzip2"): its rows lie at no
    offset of its bytes, so it is read whole."""
    article = "an" if compression == "xz" else "a"
    return ValueError(
        f"{_prefix(path)}{article} {compression}-compressed file is read whole: no byte range (start, end) of it"
    )


def damaged_input_error(path: Optional[_Path], what: str) -> "CompressedDataError":
    """The CompressedDataError of damaged compressed data: ``what`` says what
    is wrong, e.g. "the gzip data is damaged (invalid block type)"."""
    return CompressedDataError(f"{_prefix(path)}{what}", None, None, path)
