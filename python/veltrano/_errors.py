"""The exceptions of veltrano, apart from the extension so that it can raise them."""

import os


class VeltranoError(RuntimeError):
    """The core gave up: the platform failed (the file could not be mapped, a
    thread could not be started) or one thread's station table is full. The
    message is the reason."""

    __module__ = "veltrano"


class MalformedInputError(ValueError):
    """A row of the input is not ``<station>;<temperature>``.

    ``line`` is the row's 1-based line number (None when a byte range that
    starts past the file's first byte was read: the lines before it were not
    counted), ``offset`` the byte offset of its first byte in the file; the
    message names the file, both and what is wrong.
    """

    __module__ = "veltrano"

    def __init__(self, message, line, offset):
        super().__init__(message)
        self.line = line
        self.offset = offset

    # Exceptions of Dask's workers travel pickled; the default would rebuild
    # it from the message alone.
    def __reduce__(self):
        return (type(self), (str(self), self.line, self.offset))


def malformed_input_error(path, line, offset, reason, text):
    """The MalformedInputError of the row that the core found malformed;
    ``line`` 0 means not counted, ``text`` is the row's first bytes, shown as
    a bytes literal."""
    where = f"line {line} (byte {offset})" if line else f"byte {offset}"
    return MalformedInputError(f"{os.fsdecode(path)}: {where}: {reason}: {text!r}", line or None, offset)
