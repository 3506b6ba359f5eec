"""The server under load and under faults, on loopback only: many kept-alive
connections doing everything at once, clients that stall, a full disk, and
an interrupt while downloads are running.

Each server here writes its output to files (the request log of a loaded
server would fill a pipe nobody reads and hold the server up).
LOAD_SECONDS and LOAD_CONNECTIONS shorten the load run for local tries.
"""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import conftest

BOUNDARY = "----pelmorLoadBoundary"
LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "60"))
LOAD_CONNECTIONS = int(os.environ.get("LOAD_CONNECTIONS", "500"))
NO_PROGRESS_LIMIT = 30  # seconds without a byte moving before the server cuts a transfer off
STOP_GRACE = 5


class LoggedServer:
    """The binary with its output in files, listening on 127.0.0.1 only."""

    def __init__(self, home, shared=None, policy="overwrite"):
        self.home = str(home)
        self.shared = os.path.realpath(shared or os.path.join(self.home, "share"))
        os.makedirs(self.shared, exist_ok=True)
        self.port = conftest.free_port()
        conftest.write_config(os.path.join(self.home, ".config", "pelmor", "config.yaml"), f"""server:
    port: {self.port}
    listen_addr: 127.0.0.1
    lan_only: true
transfer:
    max_file_size: 10737418240
    max_concurrent: 3
    conflict_policy: {policy}
storage:
    default: local
    backends:
        - name: local
          type: local
          root_path: {self.shared}
""")
        self.out = open(os.path.join(self.home, "stdout.log"), "wb")
        self.err = open(os.path.join(self.home, "stderr.log"), "wb")
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", ""), "TERM": "dumb"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.proc = subprocess.Popen([conftest.BIN], env=env, stdout=self.out, stderr=self.err)
        if not conftest.wait_port(self.port):
            self.kill()
            raise RuntimeError("server did not start listening: " + self.stderr())
        # The probe connection of wait_port is gone once only the listener is left.
        self.settled_fds(1, timeout=5)

    def open_files(self):
        """What the server's descriptors point at: paths, or "socket:[inode]"."""
        out = []
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)))
            except FileNotFoundError:
                pass
        return out

    def fds(self):
        """Descriptors of this test's making: TCP sockets on the server's port
        (the listener included) and files under the shared folder. The
        discovery loop's own sockets come and go and are left out."""
        ours = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    cols = line.split()
                    if int(cols[1].rsplit(":", 1)[1], 16) == self.port:
                        ours.add("socket:[%s]" % cols[9])
        return sum(1 for t in self.open_files() if t in ours or t.startswith(self.shared + "/"))

    def settled_fds(self, want, timeout=10):
        """The descriptor count once it is back at want (or the last count seen)."""
        deadline = time.time() + timeout
        n = self.fds()
        while n != want and time.time() < deadline:
            time.sleep(0.2)
            n = self.fds()
        return n

    def stderr(self):
        self.err.flush()
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()


@pytest.fixture
def make_server(tmp_path):
    started = []

    def make(**kw):
        home = tmp_path / ("home%d" % len(started))
        home.mkdir()
        s = LoggedServer(home, **kw)
        started.append(s)
        return s

    yield make
    for s in started:
        s.kill()


def multipart(name, data):
    return (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name)).encode()
            + data + ("\r\n--%s--\r\n" % BOUNDARY).encode())


def upload_head(length):
    return ("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (BOUNDARY, length)).encode()


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def leftovers(folder):
    """Names an unfinished upload could leave: old-style or hidden temporary files."""
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp") or n.startswith("."))


def pending_upload(server):
    """The open file of an upload still under way: it has no name until it ends."""
    return [p for p in server.open_files() if p.startswith(server.shared + "/") and p.endswith(" (deleted)")]


# --- 500 kept-alive connections -------------------------------------------------

class Failure(Exception):
    pass


async def read_answer(reader):
    """One answer on a kept-alive connection: (status, headers, body)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    else:
        raise Failure("answer without a length: %r" % head)
    if headers.get("connection", "").lower() == "close":
        raise Failure("server closed a kept-alive connection: %r" % head)
    return status, headers, body


async def client(n, port, files, stop_at, counts, failures):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    step = n  # each connection starts at another point of the mix
    try:
        while time.monotonic() < stop_at:
            kind = ("list", "token", "range", "upload")[step % 4]
            step += 1
            name, data = files[step % len(files)]
            if kind == "list":
                writer.write(b"GET /api/files?path=data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                status, _, body = await read_answer(reader)
                if status != 200 or sorted(e["name"] for e in json.loads(body)) != sorted(f[0] for f in files):
                    raise Failure("listing: %d %r" % (status, body[:200]))
            elif kind == "token":
                writer.write(b"GET /api/download-token?filename=data/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             % name.encode())
                status, _, body = await read_answer(reader)
                if status != 200:
                    raise Failure("token: %d %r" % (status, body))
                token = json.loads(body)["token"]
                writer.write(b"GET /files/data/%s?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             % (name.encode(), token.encode()))
                status, _, body = await read_answer(reader)
                if status != 200 or body != data:
                    raise Failure("download %s: %d, %d bytes" % (name, status, len(body)))
            elif kind == "range":
                start = (step * 7919) % (len(data) - 100)
                writer.write(b"GET /files/data/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%d-%d\r\n\r\n"
                             % (name.encode(), start, start + 99))
                status, _, body = await read_answer(reader)
                if status != 206 or body != data[start:start + 100]:
                    raise Failure("range of %s: %d, %d bytes" % (name, status, len(body)))
            else:
                payload = data[:4096 + (step % 32) * 1024]
                body = multipart("up-%d.bin" % n, payload)
                writer.write(upload_head(len(body)) + body)
                status, _, answer = await read_answer(reader)
                if status != 200 or json.loads(answer)["size"] != len(payload):
                    raise Failure("upload: %d %r" % (status, answer))
            counts[kind] = counts.get(kind, 0) + 1
    except Exception as e:  # every kind of failure counts, and the first few are shown
        failures.append("connection %d: %s: %s" % (n, type(e).__name__, e))
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass


async def run_load(port, files, seconds, connections):
    counts, failures = {}, []
    stop_at = time.monotonic() + seconds
    await asyncio.gather(*(client(n, port, files, stop_at, counts, failures) for n in range(connections)))
    return counts, failures


def test_kept_alive_connections_with_mixed_requests(make_server):
    server = make_server()
    data_dir = os.path.join(server.shared, "data")
    os.makedirs(data_dir)
    files = []
    for i, size in enumerate((1000, 64 * 1024, 300 * 1024)):
        data = os.urandom(size)
        with open(os.path.join(data_dir, "f%d.bin" % i), "wb") as f:
            f.write(data)
        files.append(("f%d.bin" % i, data))
    before = server.fds()

    started = time.monotonic()
    counts, failures = asyncio.run(run_load(server.port, files, LOAD_SECONDS, LOAD_CONNECTIONS))
    took = time.monotonic() - started
    total = sum(counts.values())
    print("\n%d connections, %.0f s: %d requests (%.0f/s) %s" % (LOAD_CONNECTIONS, took, total, total / took, counts))

    assert failures == [], "%d failed connections, first: %s" % (len(failures), failures[:5])
    assert all(counts.get(k, 0) >= LOAD_CONNECTIONS // 4 for k in ("list", "token", "range", "upload")), counts
    assert server.settled_fds(before) == before, "descriptors before %d, after %d" % (before, server.fds())
    assert leftovers(server.shared) == []
    assert server.proc.poll() is None


# --- stalled clients ------------------------------------------------------------

def test_stalled_upload_and_download_are_cut_off_and_leave_nothing(make_server):
    server = make_server()
    big = os.path.join(server.shared, "big.bin")
    sparse_file(big, 256 << 20)
    before = server.fds()

    # An upload that stops after 100 KiB of a 1 MiB file, and a download whose
    # reader stops reading after the head; both connections stay open.
    # Times count from before the first byte: each transfer's last progress
    # comes later, so neither can be cut off sooner than the limit after this.
    body = multipart("stalled.bin", os.urandom(1 << 20))
    started = time.monotonic()
    up = socket.create_connection(("127.0.0.1", server.port))
    up.sendall(upload_head(len(body)) + body[:100 * 1024])
    down = socket.socket()
    down.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    down.connect(("127.0.0.1", server.port))
    down.sendall(b"GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert down.recv(12) == b"HTTP/1.1 200"
    while not pending_upload(server) and time.monotonic() - started < 15:
        time.sleep(0.05)
    temp = pending_upload(server)
    assert len(temp) == 1 and big in server.open_files()  # both under way
    temp = temp[0]

    # Watch the server's own descriptors: the temporary file of the upload
    # and the file being sent stay open until the server gives up on them.
    ends = {}
    while len(ends) < 2 and time.monotonic() - started < NO_PROGRESS_LIMIT + 15:
        files = server.open_files()
        for name, path in (("upload", temp), ("download", big)):
            if name not in ends and path not in files:
                ends[name] = time.monotonic() - started
        time.sleep(0.1)
    print("\ncut off after %s" % {k: "%.1f s" % v for k, v in ends.items()})
    assert set(ends) == {"upload", "download"}, "still open after %d s" % (NO_PROGRESS_LIMIT + 15)
    for name, t in ends.items():
        assert t >= NO_PROGRESS_LIMIT - 1, (name, t)

    # Both connections end; the download was cut short.
    for sock in (up, down):
        sock.settimeout(10)
        received = 0
        try:
            while chunk := sock.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        sock.close()
    assert received < 256 << 20
    assert sorted(os.listdir(server.shared)) == ["big.bin"]
    assert server.settled_fds(before) == before


# --- a full disk ----------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs, unmounted on every way out."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "small-disk"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
    try:
        yield str(mount)
    finally:
        if subprocess.run(["umount", str(mount)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def post_upload(port, name, data):
    body = multipart(name, data)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(upload_head(len(body)) + body)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
            head, _, rest = answer.partition(b"\r\n\r\n")
            m = re.search(rb"Content-Length: (\d+)", head)
            if m and len(rest) >= int(m.group(1)):
                break
    head, _, rest = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest


def test_full_disk_during_upload(make_server, small_disk):
    server = make_server(shared=small_disk)
    status, body = post_upload(server.port, "too-big.bin", os.urandom(2 << 20))
    assert status == 500, body
    answer = json.loads(body)
    assert answer["error_code"] == "SAVE_FILE_ERROR"
    assert answer["message"].startswith("Failed to save file: ")
    assert "no space left on device" in answer["message"]
    assert os.listdir(small_disk) == []
    # The space is free again: a file that fits is stored.
    status, body = post_upload(server.port, "fits.bin", os.urandom(100 << 10))
    assert status == 200, body
    assert os.listdir(small_disk) == ["fits.bin"]


# --- an interrupt while downloads run ---------------------------------------------

def test_interrupt_during_50_downloads_stops_within_the_grace(make_server):
    server = make_server()
    sparse_file(os.path.join(server.shared, "big.bin"), 1 << 30)
    readers = []
    for _ in range(50):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        readers.append(s)
    for s in readers:
        s.settimeout(10)
        assert s.recv(12) == b"HTTP/1.1 200"  # every download is running

    server.proc.send_signal(signal.SIGINT)
    started = time.monotonic()
    try:
        code = server.proc.wait(timeout=STOP_GRACE + 10)
    finally:
        for s in readers:
            s.close()
    took = time.monotonic() - started
    print("\nstopped %.1f s after the interrupt" % took)
    assert code == 0
    assert STOP_GRACE - 0.5 <= took <= STOP_GRACE + 2.5
    err = server.stderr()
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server forced to shutdown: context deadline exceeded$",
                     err, re.M), err
    server.out.flush()
    with open(server.out.name, "rb") as f:
        assert "✅ Server exited" in f.read().decode()
