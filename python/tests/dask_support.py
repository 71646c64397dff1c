"""What the Dask tests share: shard files and the command's report of all of
them, the same shards behind URLs (file://, memory://, http:// from a server
on 127.0.0.1 that the tests start), and files with malformed rows."""

import asyncio
import contextlib
import shutil
import socket
import threading

import pytest

import support

# Three shards of different seeds and stations, each ending with a newline
# as veltrano-gen writes them; at the smallest split each is 2 or 3 ranges.
SHARDS = [
    support.generated(650_000, seed=11),
    support.generated(400_000, seed=12, stations=3_000),
    support.generated(500_000, seed=13),
]
KINDS = ["local", "file", "memory", "http"]
# The header that the server's /private/ asks for.
TOKEN = {"X-Token": "secret"}
# Every request the http server has had: (method, path, its Range header).
SERVED = []


@pytest.fixture(scope="session")
def shards(tmp_path_factory):
    """(shard paths, the concatenated file, its command report)."""
    directory = tmp_path_factory.mktemp("shards")
    paths = []
    for i, make in enumerate(SHARDS):
        paths.append(directory / f"shard-{i}.txt")
        make(paths[-1])
    whole = directory.parent / f"{directory.name}-all.txt"
    whole.write_bytes(b"".join(path.read_bytes() for path in paths))
    return paths, whole, support.command_report(whole)


@contextlib.contextmanager
def http_server(root):
    """An aiohttp server on 127.0.0.1, on a thread of its own, serving the
    files under `root`; yields its base URL. A path's first segment may say
    how it is served:
      /<path>            as a web server should: ranges honoured, and a
                         directory as a page of links (fsspec globs over them)
      /private/<path>    the same, to requests with the TOKEN header only
      /truncated/<path>  a GET's body cut off halfway, the connection closed
      /lying/<path>      a size 100 bytes smaller than the file's, and every
                         range served from the whole file
      /no-ranges/<path>  every GET answered 200 with the whole file
    """
    from aiohttp import web

    async def handle(request):
        SERVED.append((request.method, request.path, request.headers.get("Range")))
        mode, _, rest = request.path.lstrip("/").partition("/")
        if mode not in ("private", "truncated", "lying", "no-ranges"):
            mode = ""
        if mode == "private" and request.headers.get("X-Token") != TOKEN["X-Token"]:
            raise web.HTTPForbidden()
        path = root / (rest if mode not in ("", "private") else request.path.lstrip("/"))
        if path.is_dir():
            prefix = request.path.rstrip("/")
            links = "".join(f'<a href="{prefix}/{child.name}">{child.name}</a>\n' for child in sorted(path.iterdir()))
            return web.Response(text=f"<html><body>\n{links}</body></html>\n", content_type="text/html")
        if not path.is_file():
            raise web.HTTPNotFound()
        if mode in ("", "private"):
            return web.FileResponse(path)
        data = path.read_bytes()
        if mode == "no-ranges":
            return web.Response(body=data)
        ranged = request.http_range
        start, stop = ranged.start or 0, len(data) if ranged.stop is None else min(ranged.stop, len(data))
        if mode == "lying":
            told = len(data) - 100
            if request.method == "HEAD":
                return web.Response(headers={"Content-Length": str(told)})
            return web.Response(
                status=206, body=data[start:stop], headers={"Content-Range": f"bytes {start}-{stop - 1}/{told}"}
            )
        if request.method == "HEAD":
            return web.Response(headers={"Content-Length": str(len(data))})
        response = web.StreamResponse(status=206 if request.http_range.start is not None else 200)
        response.content_length = stop - start
        await response.prepare(request)
        await response.write(data[start : start + (stop - start) // 2])
        request.transport.close()
        return response

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    loop = asyncio.new_event_loop()
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    loop.run_until_complete(runner.setup())
    loop.run_until_complete(web.SockSite(runner, listening).start())
    thread = threading.Thread(target=loop.run_forever, name="http server", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listening.getsockname()[1]}"
    finally:
        asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(timeout=30)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(timeout=30)
        loop.close()


@pytest.fixture(scope="session")
def http_root(tmp_path_factory):
    """(the directory that the server serves, its base URL)."""
    root = tmp_path_factory.mktemp("served")
    (root / "private").mkdir()
    with http_server(root) as url:
        yield root, url


def put_memory(name, data):
    """Writes memory://<name> of this process."""
    import fsspec

    fsspec.filesystem("memory").pipe(f"/{name}", data)


def locate(paths, kind, http_root, directory, client=None):
    """The files `paths` as `kind` sees them, stored in `directory` of its
    place: (their paths or URLs, a pattern of them). Each process has a
    memory filesystem of its own: memory:// files are written in this one
    and in the workers of `client`."""
    if kind == "local":
        return [str(path) for path in paths], str(paths[0].parent / "*")
    if kind == "file":
        return [f"file://{path}" for path in paths], f"file://{paths[0].parent}/*"
    if kind == "memory":
        for path in paths:
            name, data = f"{directory}/{path.name}", path.read_bytes()
            put_memory(name, data)
            if client is not None:
                client.run(put_memory, name, data)
        return [f"memory://{directory}/{path.name}" for path in paths], f"memory://{directory}/*"
    root, url = http_root
    (root / directory).mkdir(exist_ok=True)
    for path in paths:
        shutil.copyfile(path, root / directory / path.name)
    return [f"{url}/{directory}/{path.name}" for path in paths], f"{url}/{directory}/*"


def with_bad_rows(directory, rows):
    """Two files of generated rows with malformed rows at the given
    (file, fraction of the file) places: (their paths, and per file the
    (line, offset) of each bad row, in order)."""
    paths = [directory / "bad-0.txt", directory / "bad-1.txt"]
    data = [support.generated(600_000, seed=21 + i)(paths[i]) for i in range(2)]
    bad = {0: [], 1: []}
    for file, fraction in sorted(rows, key=lambda place: -place[1]):
        at = data[file].index(b"\n", int(len(data[file]) * fraction)) + 1
        data[file] = data[file][:at] + b"Oslo;12\n" + data[file][at:]
    for file in range(2):
        paths[file].write_bytes(data[file])
        offset = 0
        for line, row in enumerate(data[file].split(b"\n"), 1):
            if row == b"Oslo;12":
                bad[file].append((line, offset))
            offset += len(row) + 1
    return paths, bad


def outcome(call):
    """What a call gives, comparable across ways in: the Totals (their packed
    integers and report), or the error's type, errno, line, offset and
    message, with the path it names written PATH."""
    import os
    import pickle

    import veltrano

    try:
        totals = call()
    except veltrano.MalformedInputError as error:
        message = str(error).replace(os.fsdecode(error.path), "PATH") if error.path is not None else str(error)
        return type(error).__name__, error.line, error.offset, message
    except OSError as error:
        return type(error).__name__, error.errno, error.strerror
    return "totals", pickle.dumps(totals), totals.report()


def rows_of(size):
    """`size` (at least 6) bytes of whole rows."""
    whole = (size - 6) // 6
    return b"b" * (size - 5 - 6 * whole) + b";1.0\n" + b"a;1.0\n" * whole


@pytest.fixture
def reads(monkeypatch):
    """reads(url): the (start, end) of every cat_file of the filesystem of
    `url` from now on, in this process."""
    import fsspec.core

    seen = []

    def spy(url):
        # fsspec keeps one instance per filesystem and options, the one the
        # tasks of Dask's local scheduler use.
        filesystem = fsspec.core.url_to_fs(url)[0]
        original = filesystem.cat_file

        def cat_file(path, start=None, end=None, **kwargs):
            seen.append((start, end))
            return original(path, start=start, end=end, **kwargs)

        monkeypatch.setattr(filesystem, "cat_file", cat_file)
        return seen

    return spy


@contextlib.contextmanager
def fifo_with(path, data):
    """A FIFO at `path` that a thread writes `data` to once a reader opens
    it; yields its path. If no reader took all of it, the thread is let go."""
    import os

    os.mkfifo(path)

    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)

    writer = threading.Thread(target=write, name="FIFO writer", daemon=True)
    writer.start()
    try:
        yield path
    finally:
        if writer.is_alive():
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            try:
                while writer.is_alive():
                    try:
                        os.read(reader, 1 << 16)
                    except BlockingIOError:
                        writer.join(0.01)
            finally:
                os.close(reader)
