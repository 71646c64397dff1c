"""The exceptions of veltrano, apart from the extension so that it can raise them."""

import os


class VeltranoError(RuntimeError):
    """The core gave up: the platform failed (the file could not be mapped, a
    thread could not be started) or one thread's station table is full. The
    message is the reason."""

    __module__ = "veltrano"


class MalformedInputError(ValueError):
    """A row of the input is not ``<station>;<temperature>``.

    ``line`` is the row's 1-based line number, ``offset`` the byte offset of
    its first byte; the message names the file, both and what is wrong.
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
    ``text`` is the row's first bytes, shown as a bytes literal."""
    return MalformedInputError(
        f"{os.fsdecode(path)}: line {line} (byte {offset}): {reason}: {text!r}", line, offset
    )
