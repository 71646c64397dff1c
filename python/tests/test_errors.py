"""Every failure is a Python exception, and the interpreter goes on: after
each test here, an aggregate still gives the command's report."""

import bz2
import errno
import gzip
import lzma
import os
import pathlib
import pickle
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import veltrano
from veltrano import _core
from support import command_report


@pytest.fixture(autouse=True)
def still_aggregates(inputs):
    path = inputs("rounding")
    expected = command_report(path)
    yield
    assert veltrano.aggregate(path).report() == expected


def run_python(script, *, user=None, env=None):
    """Runs a script in a new interpreter (as `user`, with `env`, when given)
    and returns what it printed; it must end with status 0. Another user
    runs the interpreter itself, not this one's link in a virtual
    environment, which may lie where only its owner may enter."""
    python = sys.executable if user is None else os.path.realpath(sys.executable)
    done = subprocess.run(
        [python, "-c", textwrap.dedent(script)], capture_output=True, text=True, user=user, env=env
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_missing_file(tmp_path, kind):
    path = kind(os.fsencode(tmp_path / "missing.txt") if kind is bytes else tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as caught:
        veltrano.aggregate(path)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == path


def test_directory(tmp_path):
    with pytest.raises(IsADirectoryError) as caught:
        veltrano.aggregate(tmp_path)
    assert caught.value.errno == errno.EISDIR and caught.value.filename == tmp_path


def test_file_without_read_permission():
    """As a user without the right to read it; root may read anything, so
    as root the check runs in an interpreter of the user nobody."""
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        secret = pathlib.Path(directory, "secret.txt")
        readable = pathlib.Path(directory, "readable.txt")
        for path, mode in [(secret, 0), (readable, 0o644)]:
            path.write_text("a;1.0\n")
            path.chmod(mode)
        script = f"""
            import errno, veltrano
            try:
                veltrano.aggregate({str(secret)!r})
            except PermissionError as error:
                assert error.errno == errno.EACCES and error.filename == {str(secret)!r}
                print("PermissionError")
            print(veltrano.aggregate({str(readable)!r}).report())
        """
        as_user = "nobody" if os.geteuid() == 0 else None
        env = None
        if as_user is not None:
            # The build tree may lie where only its owner may enter (a fresh
            # clone in a directory of mktemp): that user imports a copy.
            package = pathlib.Path(directory, "package")
            shutil.copytree(pathlib.Path(veltrano.__file__).parent, package / "veltrano")
            env = dict(os.environ, PYTHONPATH=str(package))
        assert run_python(script, user=as_user, env=env) == "PermissionError\n{a=1.0/1.0/1.0}\n"


BAD_ARGUMENTS = [
    ({"start": -1}, ValueError),
    ({"end": -1}, ValueError),
    ({"start": 10, "end": 5}, ValueError),
    ({"start": 1.5}, TypeError),
    ({"end": "3"}, TypeError),
    ({"start": True}, TypeError),
    ({"end": False}, TypeError),
    ({"threads": 0}, ValueError),
    ({"threads": -2}, ValueError),
    ({"threads": 2**32}, ValueError),
    ({"threads": 2.0}, TypeError),
    ({"threads": True}, TypeError),
    ({"path": 3}, TypeError),
    ({"path": None}, TypeError),
    ({"path": "a\0b"}, ValueError),
]


# The extension's functions check what the package's check: a call from
# Python never crashes the interpreter.
@pytest.mark.parametrize("function", [veltrano.aggregate, _core.aggregate], ids=["public", "core"])
@pytest.mark.parametrize("arguments, error", BAD_ARGUMENTS)
def test_bad_arguments(inputs, function, arguments, error):
    arguments = {"path": inputs("rounding"), **arguments}
    with pytest.raises(error):
        function(**arguments)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _core.merge([None]), TypeError),
        (lambda: _core.merge([_core.Table(), "table"]), TypeError),
        (lambda: _core.merge(None), TypeError),
        (lambda: _core.unpack(None), TypeError),
        (lambda: _core.unpack("VLT1"), TypeError),
        (lambda: _core.Table.report(None), TypeError),
    ],
)
def test_core_refuses_what_is_not_its_own(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "source, start, line, where",
    [
        ("file", None, 2, "line 2 (byte 6)"),
        # A range past the first byte: the lines before it are not counted.
        ("file", 3, None, "byte 6"),
        ("buffer", None, 2, "line 2 (byte 6)"),
    ],
)
def test_malformed_input(tmp_path, source, start, line, where):
    path = tmp_path / "malformed.txt"
    data = b"a;1.0\nno separator\nb;2.0\n"
    path.write_bytes(data)
    with pytest.raises(veltrano.MalformedInputError) as caught:
        if source == "file":
            veltrano.aggregate(path, start=start)
        else:
            veltrano.aggregate_buffer(data)
    error = caught.value
    assert isinstance(error, ValueError)
    named = path if source == "file" else None
    assert (error.path, error.line, error.offset) == (named, line, 6)
    prefix = f"{path}: " if source == "file" else ""
    assert str(error) == f"{prefix}{where}: no ';' before the line end: b'no separator'"
    # Dask's workers send exceptions back pickled.
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.path, again.line, again.offset, str(again)) == (type(error), named, line, 6, str(error))
    # The interpreter goes on.
    assert veltrano.aggregate(path, end=6).report() == "{a=1.0/1.0/1.0}"


def test_messages_escape_what_would_control_the_terminal(tmp_path):
    """A path's control characters (C0, DEL, C1), bidirectional overrides
    and isolates and bytes that are not UTF-8 are shown as \\xHH, as the
    command shows them; the error's path is the one given."""
    name = os.fsdecode(b"Z\xc3\xbcrich \xc2\x9b31m\xe2\x80\xae\x7f\xff.txt")
    path = tmp_path / name
    path.write_bytes(b"a;1.0\n\xe2\x80\xaebad\n")
    with pytest.raises(veltrano.MalformedInputError) as caught:
        veltrano.aggregate(path)
    shown = f"{tmp_path}/Z\u00fcrich \\xC2\\x9B31m\\xE2\\x80\\xAE\\x7F\\xFF.txt"
    assert str(caught.value) == f"{shown}: line 2 (byte 6): no ';' before the line end: b'\\xe2\\x80\\xaebad'"
    assert caught.value.path == path
    path.write_bytes(gzip.compress(b"a;1.0\n")[:-3])
    with pytest.raises(veltrano.CompressedDataError) as caught:
        veltrano.aggregate(os.fsencode(path))
    assert str(caught.value) == f"{shown}: the gzip data ends before its last member is complete"


@pytest.mark.parametrize(
    "bounds, fails",
    [
        ({"start": lambda size: size}, False),
        ({"end": lambda size: size}, False),
        ({"expected_size": lambda size: size}, False),
        ({"start": lambda size: size + 1}, True),
        ({"end": lambda size: size + 1}, True),
        ({"start": lambda size: 2**70}, True),
        ({"start": lambda size: 2**64 - 1}, True),
        ({"end": lambda size: 2**64 - 1}, True),
        ({"start": lambda size: 3, "end": lambda size: size + 1}, True),
        ({"expected_size": lambda size: size - 1}, True),
        ({"expected_size": lambda size: size + 1}, True),
        ({"expected_size": lambda size: 0}, True),
    ],
)
def test_a_range_past_the_end_is_an_error(inputs, bounds, fails):
    """Never the totals of part of a range: a file shorter than the range
    that was asked for, or of another size than the caller planned with
    (a file cut or grown since), is OSError(EIO) naming it."""
    path = inputs("rounding")
    size = path.stat().st_size
    arguments = {key: value(size) for key, value in bounds.items()}
    if not fails:
        assert veltrano.aggregate(path, **arguments).report() in {command_report(path), "{}"}
        return
    with pytest.raises(OSError) as caught:
        veltrano.aggregate(path, **arguments)
    assert caught.value.errno == errno.EIO and caught.value.filename == path


@pytest.mark.parametrize("source", ["fifo", "pipe", "pipe as a file object"])
def test_ctrl_c_interrupts_a_wait(tmp_path, inputs, source):
    """SIGINT ends an aggregate that waits on a FIFO without a writer, or on
    a pipe that is not written (by path, or as a file object read through
    readinto), with KeyboardInterrupt within a second; the interpreter goes
    on and aggregates again."""
    rounding = inputs("rounding")
    if source == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
    else:
        path = "/dev/stdin"
    given = "sys.stdin.buffer" if source == "pipe as a file object" else repr(str(path))
    script = f"""
        import sys, veltrano
        try:
            veltrano.aggregate({given})
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        print(veltrano.aggregate({str(rounding)!r}).report())
    """
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        if source != "fifo":
            child.stdin.write("a;1.0\n" * 1000)
            child.stdin.flush()
        # The run's thread is there: the call is under way.
        deadline = time.monotonic() + 30
        while len(os.listdir(f"/proc/{child.pid}/task")) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # Not a measure of speed: a bound, past which the wait was not cut.
        assert select.select([child.stdout], [], [], 5)[0], "no KeyboardInterrupt"
        assert child.stdout.readline() == "KeyboardInterrupt\n"
        assert time.monotonic() - sent < 1
        child.stdin.close()
        assert child.wait(timeout=30) == 0
        assert child.stdout.read() == command_report(rounding) + "\n"
    finally:
        child.kill()
        child.wait()


def test_failed_allocation(inputs):
    """A failed allocation in a worker is a MemoryError: address space for the
    mapping and the stacks of two threads (the run's, which the caller waits
    for, and its worker's), not for the worker's 8 MiB station table."""
    path = inputs("builtin")
    script = f"""
        import resource, veltrano
        size = dict(line.split(":", 1) for line in open("/proc/self/status"))["VmSize"]
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        stack = 8 * 2**20 if stack == resource.RLIM_INFINITY else stack
        room = int(size.split()[0]) * 1024 + {path.stat().st_size} + stack + 4 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))
        try:
            veltrano.aggregate({str(path)!r}, threads=1)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(veltrano.aggregate({str(path)!r})))
    """
    assert run_python(script) == "MemoryError\n752\n"


@pytest.mark.parametrize("main_first", [False, True], ids=["fresh", "after the main interpreter"])
def test_a_sub_interpreter_is_refused(main_first):
    """Importing in a sub-interpreter raises ImportError, whether the module
    is loaded there first or copied from the main interpreter, instead of
    letting a later call wait for ever."""
    pytest.importorskip("_xxsubinterpreters")
    script = f"""
        import sys, _xxsubinterpreters as interpreters
        if {main_first}:
            import veltrano
        sub = interpreters.create()
        for module in ["veltrano._core", "veltrano"]:
            try:
                interpreters.run_string(sub, f"import sys; sys.path[:] = {{sys.path!r}}; import {{module}}")
            except interpreters.RunFailedError as error:
                print(error)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    refused = "<class 'ImportError'>: veltrano works in the main interpreter only, not in a sub-interpreter\n"
    assert done.stdout == 2 * refused
