"""aggregate of a binary file object: its rows from its position to its end,
as a file of those bytes, whichever way the object is read."""

import contextlib
import gzip
import io
import os
import socket
import threading

import pytest

import veltrano
from support import INPUTS, same_totals

HEADER = b"station;temperature\n"


class ReadintoOnly:
    """A file object with nothing but readinto, which gives a few bytes at a
    time."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readinto(self, buffer):
        return self.data.readinto(memoryview(buffer)[:4093])


@contextlib.contextmanager
def written_by_a_thread(data, make):
    """make() gives (a file object to read, a function that writes `data` to
    it and closes its end); a thread writes while the caller reads."""
    reader, write = make()
    thread = threading.Thread(target=write, args=(data,))
    thread.start()
    try:
        with reader:
            yield reader
    finally:
        thread.join()


def pipe():
    r, w = os.pipe()

    def write(data):
        with open(w, "wb") as f:
            f.write(data)

    return open(r, "rb"), write


def socket_pair():
    a, b = socket.socketpair()

    def write(data):
        with b:
            b.sendall(data)

    with a:
        return a.makefile("rb"), write


@contextlib.contextmanager
def file_object(kind, data, tmp_path):
    """`data` in a file object of the kind, positioned at its first byte."""
    if kind in ("file", "file after a header"):
        path = tmp_path / "rows"
        header = HEADER if kind == "file after a header" else b""
        path.write_bytes(header + data)
        with open(path, "rb") as f:
            if header:
                assert f.readline() == HEADER  # the read-ahead has passed the rows' start
            yield f
    elif kind == "gzip":
        path = tmp_path / "rows.gz"
        path.write_bytes(gzip.compress(data))
        with gzip.open(path, "rb") as f:
            yield f
    elif kind == "written, not flushed":
        with open(tmp_path / "rows", "w+b") as f:
            f.write(HEADER)
            f.flush()
            f.seek(0)
            assert f.readline() == HEADER
            f.write(data)  # still in the object's buffer
            f.seek(len(HEADER))
            yield f
    elif kind == "BytesIO":
        yield io.BytesIO(data)
    elif kind == "readinto only":
        yield ReadintoOnly(data)
    else:
        with written_by_a_thread(data, pipe if kind == "pipe" else socket_pair) as f:
            yield f


KINDS = ["file", "file after a header", "gzip", "written, not flushed", "BytesIO", "readinto only", "pipe", "socket"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(INPUTS))
def test_a_file_object_is_its_bytes(inputs, tmp_path, kind, name):
    data = inputs(name).read_bytes()
    whole = veltrano.aggregate(inputs(name))
    for threads in [1, 2, 3, 8]:
        with file_object(kind, data, tmp_path) as f:
            assert same_totals(veltrano.aggregate(f, threads=threads), whole), threads
            assert f.readinto(bytearray(1)) == 0  # left at its end


@pytest.mark.parametrize("kind", KINDS)
def test_errors_count_from_the_position(tmp_path, kind):
    """A byte-order mark at the position is an input's start; a malformed
    row's line and offset count from there, as in a file of those bytes; a
    run that stops early does not wait for the rest."""
    rows = b"\xef\xbb\xbfa;1.0\nb;2.0\nno temperature\n" + b"c;3.0\n" * 500_000
    with file_object(kind, rows, tmp_path) as f, pytest.raises(veltrano.MalformedInputError) as raised:
        veltrano.aggregate(f, threads=2)
    assert (raised.value.line, raised.value.offset) == (3, 15)
    name = getattr(f, "name", None)  # a pipe's or a socket's is its descriptor
    assert raised.value.path == (name if isinstance(name, str) else None)
    with file_object(kind, b"\xef\xbb\xbfa;1.0\n", tmp_path) as f:
        assert veltrano.aggregate(f).report() == "{a=1.0/1.0/1.0}"


def test_what_is_no_binary_file_object(tmp_path):
    path = tmp_path / "rows"
    path.write_bytes(b"a;1.0\n")
    with open(path) as text, pytest.raises(TypeError, match="binary file object"):
        veltrano.aggregate(text)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="binary file object"):
        veltrano.aggregate(3)  # type: ignore[arg-type]
    with open(path, "rb") as f, pytest.raises(ValueError, match="need a path"):
        veltrano.aggregate(f, start=0)

    class Odd(ReadintoOnly):
        def __init__(self, given):
            self.given = given

        def readinto(self, buffer):
            return self.given

    for given, match in [(None, "non-blocking"), (-1, "readinto gave -1"), (2**30, "readinto gave")]:
        with pytest.raises(ValueError, match=match):
            veltrano.aggregate(Odd(given))

    class Failing(ReadintoOnly):
        def readinto(self, buffer):
            raise OSError(5, "the source failed")

    with pytest.raises(OSError, match="the source failed"):
        veltrano.aggregate(Failing(b""))
