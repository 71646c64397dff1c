"""What the Dask tests share: shard files and the command's report of all of
them, the same shards behind URLs (file://, memory://, http:// from an nginx
on 127.0.0.1 that the tests start), and files with malformed rows."""

import contextlib
import shutil
import socket
import subprocess
import time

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


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def nginx(root, scratch):
    """An nginx in the foreground, one process, serving `root` on 127.0.0.1
    with directory listings (fsspec globs over them) and a /private/ that
    answers only requests with the TOKEN header; yields its base URL."""
    executable = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(3):  # the free port may be taken before nginx binds it
        port = _free_port()
        config = scratch / "nginx.conf"
        temp_paths = "".join(
            f"  {kind}_temp_path {scratch / kind};\n" for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"]
        )
        config.write_text(
            f"daemon off; master_process off; pid {scratch / 'nginx.pid'};\n"
            "events { worker_connections 256; }\n"
            f"http {{\n  access_log off;\n{temp_paths}"
            f"  server {{\n    listen 127.0.0.1:{port};\n    root {root};\n    autoindex on;\n"
            f"    location /private/ {{ if ($http_x_token != \"{TOKEN['X-Token']}\") {{ return 403; }} }}\n"
            "  }\n}\n"
        )
        server = subprocess.Popen([executable, "-p", scratch, "-e", "stderr", "-c", config], stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while server.poll() is None and time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.02)
        if server.poll() is None:
            break
    else:
        raise RuntimeError(f"nginx did not start: {server.stderr.read().decode()}")
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(timeout=10)
        server.stderr.close()


@pytest.fixture(scope="session")
def http_root(tmp_path_factory):
    """(the directory that the server serves, its base URL)."""
    root = tmp_path_factory.mktemp("served")
    (root / "private").mkdir()
    with nginx(root, tmp_path_factory.mktemp("nginx")) as url:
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
