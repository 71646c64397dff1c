"""What type checkers see: the stub of the extension matches it, and mypy
sees every public signature (py.typed) as a user's code meets them."""

import os
import subprocess
import sys
import textwrap

import pytest

import support

pytest.importorskip("mypy")


def mypy_env():
    # The build tree's package is found through MYPYPATH; an installed one
    # through the interpreter's site-packages, as a user's is.
    return dict(os.environ, MYPYPATH=str(support.PACKAGE_DIR)) if not support.INSTALLED else None


def test_stub_matches_the_extension(tmp_path):
    # pybind11 gives its classes a metaclass of its own, which no stub names.
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("veltrano._core.Table\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", allowlist, "veltrano._core"],
        capture_output=True, text=True, env=mypy_env(), cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_sees_the_signatures(tmp_path):
    code = tmp_path / "user.py"
    code.write_text(textwrap.dedent("""\
        import io
        import veltrano
        import veltrano.dask
        totals = veltrano.aggregate("measurements.txt", threads=2, start=0, end=10)
        reveal_type(totals["Oslo"].mean)
        reveal_type(totals["Oslo"].count)
        reveal_type(totals + veltrano.merge([totals]))
        reveal_type(veltrano.dask.aggregate(["a.txt"], split_bytes=2**26))
        reveal_type(veltrano.__version__)
        veltrano.aggregate(3)
        veltrano.aggregate("a", start="0")
        totals.report(1)
        with open("a", "rb") as f:
            veltrano.aggregate(f)
        veltrano.aggregate(io.BytesIO(b"a;1.0\\n"))
        veltrano.aggregate_buffer(b"a;1.0\\n")
        veltrano.aggregate_buffer(memoryview(bytearray(b"a;1.0\\n")))
        veltrano.aggregate_buffer("a;1.0\\n")
    """))
    # Dask, distributed, fsspec and pandas as Any: analysing them would take
    # a minute, and they are not what is checked.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-dask.*,distributed.*,fsspec.*,pandas.*]\nfollow_imports = skip\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", config, "--strict", "--no-error-summary",
         "--cache-dir", tmp_path / "cache", code],
        capture_output=True, text=True, env=mypy_env(), cwd=tmp_path,
    )
    lines = [line.split(" ", 1)[1].split("  [")[0] for line in done.stdout.splitlines()]
    # What a buffer is named depends on mypy's version; a str is none.
    assert lines[-1].startswith('error: Argument 1 to "aggregate_buffer" has incompatible type "str"; expected ')
    assert lines[:-1] == [
        'note: Revealed type is "builtins.float"',
        'note: Revealed type is "builtins.int"',
        'note: Revealed type is "veltrano.Totals"',
        'note: Revealed type is "veltrano.Totals"',
        'note: Revealed type is "builtins.str"',
        'error: Argument 1 to "aggregate" has incompatible type "int"; '
        'expected "Union[Union[str, bytes, PathLike[str], PathLike[bytes]], BinaryIO]"',
        'error: Argument "start" to "aggregate" has incompatible type "str"; expected "Optional[int]"',
        'error: Too many arguments for "report" of "Totals"',
    ], done.stdout + done.stderr
