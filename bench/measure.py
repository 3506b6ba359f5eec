"""One measurement each: run a client (curl or wrk) against one server, check
every answer, and give back the figure. A server that cannot answer as
expected (an endpoint not there yet, a wrong status, a short body) raises
Unavailable with the reason, which the table shows instead of a number.
"""
import json
import os
import re
import socket
import subprocess
import time
import urllib.parse
import urllib.request
import urllib.error


class Unavailable(Exception):
    pass


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def median_rate(size, runs):
    """Bytes a second of the median run, or why there is none. On a shared
    machine one transfer of a gigabyte swings by a quarter either way, and
    the best of a few runs is whichever server had the luckiest one; the
    median of runs taken in turns tells the servers apart."""
    good = [v for v in runs if not isinstance(v, Unavailable)]
    return size / median(good) if good else runs[0]


def _run(argv, timeout):
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Unavailable("%s took longer than %d s" % (os.path.basename(argv[0]), timeout))
    if r.returncode != 0:
        raise Unavailable("%s exited %d: %s" % (os.path.basename(argv[0]), r.returncode,
                                                 r.stderr.decode(errors="replace").strip()[:200]))
    return r.stdout.decode()


def _quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _curl_config(path, entries):
    """A curl config file with one transfer per entry (a list of option pairs)."""
    with open(path, "w") as f:
        for i, opts in enumerate(entries):
            if i:
                f.write("next\n")
            for k, v in opts:
                f.write("%s = %s\n" % (k, _quote(v)))
    return path


def get(url, headers=None, timeout=60):
    """(status, body) of one GET."""
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        raise Unavailable("GET failed: %s" % e)


def whole_download(port, path, size, timeout=120):
    """Seconds for one whole download of size bytes. Read here with 1 MiB
    receives: curl's 16 KiB ones make the client, not the server, the limit
    on loopback."""
    deadline = time.monotonic() + timeout
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            n = s.recv_into(view)
            if not n or len(head) > 65536:
                raise Unavailable("no complete answer head")
            head += bytes(view[:n])
        head, body = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ")[1] if " " in lines[0] else "?"
        if status != "200":
            raise Unavailable("answers %s" % status)
        got = len(body)
        while got < size:
            if time.monotonic() > deadline:
                raise Unavailable("took longer than %d s" % timeout)
            n = s.recv_into(view)
            if not n:
                break
            got += n
    secs = time.monotonic() - t0
    if got != size:
        raise Unavailable("sent %d of %d bytes" % (got, size))
    return secs


def ranged_requests(url, offsets, length, work, timeout=300):
    """Seconds for one range request per offset, in order on one connection."""
    cfg = _curl_config(os.path.join(work, "ranges.curl"), [
        [("url", url), ("range", "%d-%d" % (o, o + length - 1)), ("output", "/dev/null"),
         ("write-out", "%{http_code} %{size_download} %{num_connects}\\n")] for o in offsets])
    t0 = time.monotonic()
    out = _run(["curl", "-sS", "--max-time", str(timeout), "-K", cfg], timeout + 10)
    secs = time.monotonic() - t0
    lines = out.split("\n")[:-1]
    if len(lines) != len(offsets):
        raise Unavailable("%d of %d answers" % (len(lines), len(offsets)))
    connects = 0
    for line in lines:
        code, got, conn = line.split()
        if code != "206":
            raise Unavailable("answers %s" % code)
        if int(got) != length:
            raise Unavailable("sent %s of %d bytes" % (got, length))
        connects += int(conn)
    return secs, connects


_RATE = re.compile(r"Requests/sec:\s+([\d.]+)")
_NON2XX = re.compile(r"Non-2xx or 3xx responses:\s+(\d+)")
_SOCKERR = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")


class Rate(float):
    """Requests per second, with the failed requests wrk counted (if any)."""

    def __new__(cls, value, note=""):
        r = super().__new__(cls, value)
        r.note = note
        return r


def request_rate(url, seconds, connections=50, threads=2, headers=None):
    """Requests per second with wrk on keep-alive connections; every answer
    must be 2xx. Timeouts and connect errors are counted in the note."""
    status, _ = get(url, headers)
    if status != 200:
        raise Unavailable("answers %d" % status)
    argv = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s"]
    for k, v in (headers or {}).items():
        argv += ["-H", "%s: %s" % (k, v)]
    out = _run(argv + [url], seconds + 60)
    m = _NON2XX.search(out)
    if m:
        raise Unavailable("%s answers were not 2xx" % m.group(1))
    m = _RATE.search(out)
    if not m:
        raise Unavailable("no rate in wrk's output")
    note = ""
    e = _SOCKERR.search(out)
    # Python's http.server closes every connection; wrk counts those as read
    # errors, which are not failures.
    if e and (int(e.group(1)) or int(e.group(3)) or int(e.group(4))):
        note = "errors: connect %s, write %s, timeout %s" % (e.group(1), e.group(3), e.group(4))
    return Rate(float(m.group(1)), note)


def _send_upload(url, src, size, put, name, timeout):
    """(status, seconds) of one upload of src on a connection of its own:
    the head and, for a form, the part's head and the closing boundary are
    written here, the file's bytes go by sendfile. curl reads the file in
    small pieces and copies each twice, which on loopback makes the client,
    not the server, the limit; every peer gets this same client."""
    parts = urllib.parse.urlsplit(url)
    host, port = parts.hostname, parts.port or 80
    path = parts.path + ("?" + parts.query if parts.query else "")
    if put:
        head_of_body, tail = b"", b""
        ctype = "application/octet-stream"
    else:
        boundary = "----bench" + os.urandom(12).hex()
        head_of_body = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
                        "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()
        ctype = "multipart/form-data; boundary=" + boundary
    length = len(head_of_body) + size + len(tail)
    head = ("%s %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % ("PUT" if put else "POST", path, host, port, ctype, length)).encode()
    deadline = time.monotonic() + timeout
    t0 = time.monotonic()
    with socket.create_connection((host, port), timeout=timeout) as sock, open(src, "rb") as f:
        try:
            sock.sendall(head + head_of_body)
            sent = 0
            while sent < size:
                if time.monotonic() > deadline:
                    raise Unavailable("took longer than %d s" % timeout)
                n = sock.sendfile(f, sent, size - sent)
                if not n:
                    raise Unavailable("the file ended at %d of %d bytes" % (sent, size))
                sent += n
            sock.sendall(tail)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered early: the status below says why
        status, headers, body = _read_answer(sock)
    return status, time.monotonic() - t0


def _read_answer(sock):
    """Status, headers (lower-case names) and body of one answer that ends
    with its Content-Length or with the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise Unavailable("no complete answer head")
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    want = int(headers["content-length"]) if "content-length" in headers else None
    while want is None or len(body) < want:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    return int(lines[0].split()[1]), headers, body


def upload(url, src, name, target, size, put=False, timeout=300):
    """Seconds for one upload of src (multipart as field "file", or a PUT);
    checks the stored file's size and removes it."""
    try:
        code, secs = _send_upload(url, src, size, put, name, timeout)
        if code not in (200, 201, 204):
            raise Unavailable("answers %d" % code)
        try:
            stored = os.path.getsize(target)
        except OSError:
            raise Unavailable("nothing stored at %s" % os.path.basename(target))
        if stored != size:
            raise Unavailable("stored %d of %d bytes" % (stored, size))
        return secs
    except OSError as e:
        raise Unavailable("upload: %s" % e)
    finally:
        try:
            os.remove(target)
        except OSError:
            pass


def _read_head(sock):
    """Status and headers (lower-case names) of one answer without a body."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise Unavailable("connection closed")
        data += more
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in head[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if int(headers.get("content-length", "0")) > 0 and headers.get("content-length") != str(
            len(data.split(b"\r\n\r\n", 1)[1])):
        raise Unavailable("answers with a body: %s" % head[0])
    return int(head[0].split()[1]), headers


def tus_upload(port, src, name, target, size, chunk, timeout=300):
    """Seconds for one resumable (tus) upload of src in PATCHes of chunk bytes
    on one connection, the bytes sent straight from the file; checks the
    stored file's size and removes it."""
    import base64
    meta = "filename " + base64.b64encode(name.encode()).decode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock, open(src, "rb") as f:
            start = time.monotonic()
            sock.sendall(("POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n"
                          "Upload-Length: %d\r\nUpload-Metadata: %s\r\nContent-Length: 0\r\n\r\n"
                          % (port, size, meta)).encode())
            status, headers = _read_head(sock)
            if status != 201:
                raise Unavailable("creation answers %d" % status)
            location = headers["location"]
            offset = 0
            while offset < size:
                n = min(chunk, size - offset)
                sock.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n"
                              "Content-Type: application/offset+octet-stream\r\nUpload-Offset: %d\r\n"
                              "Content-Length: %d\r\n\r\n" % (location, port, offset, n)).encode())
                sent = 0
                while sent < n:
                    sent += sock.sendfile(f, offset + sent, n - sent)
                status, headers = _read_head(sock)
                if status != 204:
                    raise Unavailable("PATCH answers %d" % status)
                offset += n
            secs = time.monotonic() - start
        try:
            stored = os.path.getsize(target)
        except OSError:
            raise Unavailable("nothing stored at %s" % os.path.basename(target))
        if stored != size:
            raise Unavailable("stored %d of %d bytes" % (stored, size))
        return secs
    except OSError as e:
        raise Unavailable("tus upload: %s" % e)
    finally:
        try:
            os.remove(target)
        except OSError:
            pass


def listing_entries(url, html=False):
    """Number of entries in one listing (checked once before timing)."""
    status, body = get(url)
    if status != 200:
        raise Unavailable("answers %d" % status)
    if html:
        return body.count(b"<li>")
    return len(json.loads(body))


def listing_seconds(url, reps, work, timeout=300):
    """Seconds of each of reps listings on one connection."""
    cfg = _curl_config(os.path.join(work, "listing.curl"), [
        [("url", url), ("output", "/dev/null"), ("write-out", "%{http_code} %{time_total}\\n")]
        for _ in range(reps)])
    out = _run(["curl", "-sS", "--max-time", str(timeout), "-K", cfg], timeout + 10)
    times = []
    for line in out.split("\n")[:-1]:
        code, secs = line.split()
        if code != "200":
            raise Unavailable("answers %s" % code)
        times.append(float(secs))
    if len(times) != reps:
        raise Unavailable("%d of %d answers" % (len(times), reps))
    return times


def concurrent_downloads(url, count, size, work, clients=2, timeout=300):
    """(seconds, completed) for count simultaneous downloads of size bytes,
    spread over a few curl processes."""
    runs = []
    per = count // clients
    t0 = time.monotonic()
    for c in range(clients):
        n = per if c < clients - 1 else count - per * (clients - 1)
        cfg = _curl_config(os.path.join(work, "concurrent%d.curl" % c), [
            [("url", url), ("output", "/dev/null"), ("write-out", "%{http_code} %{size_download}\\n")]
            for _ in range(n)])
        runs.append(subprocess.Popen(
            ["curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", str(n),
             "--max-time", str(timeout), "-K", cfg],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
    outs = []
    try:
        for r in runs:
            out, _ = r.communicate(timeout=timeout + 10)
            outs.append(out.decode())
    finally:
        for r in runs:
            if r.poll() is None:
                r.kill()
                r.wait()
    secs = time.monotonic() - t0
    done = 0
    for out in outs:
        for line in out.split("\n")[:-1]:
            code, got = line.split()
            if code == "200" and int(got) == size:
                done += 1
    return secs, done


SEND_PATH_CALLS = ("sendfile", "poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait",
                   "write", "writev", "sendmsg", "sendto")


def send_path_calls(pids, port, path, size, work, timeout=120):
    """The system calls of the send path (sendfile, the waits for the
    socket, the writes) the server makes for one whole download, counted by
    strace -c on every thread of the given processes, and the per-call
    counts."""
    out = os.path.join(work, "strace-%d.txt" % port)
    argv = ["strace", "-c", "-f", "-o", out]
    for p in pids:
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # strace attaches
        whole_download(port, path, size, timeout)
        time.sleep(0.3)
    finally:
        tracer.send_signal(2)
        try:
            tracer.wait(timeout=20)
        except subprocess.TimeoutExpired:
            tracer.kill()
            raise Unavailable("strace did not finish")
    calls = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(parts) >= 5 and parts[-1] in SEND_PATH_CALLS and parts[3].isdigit():
                calls[parts[-1]] = int(parts[3])
    if not calls:
        raise Unavailable("strace counted nothing")
    return Count(sum(calls.values()), calls)


class Count(int):
    """A number with the detail it is made of."""

    def __new__(cls, value, detail):
        c = super().__new__(cls, value)
        c.detail = detail
        return c


def raise_descriptor_limit(want):
    """Raises this process's descriptor limit (soft, and as root the hard one
    too) to at least want, where the system allows it."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, want))
            hard = want
        except (ValueError, OSError):
            pass
    _raise_nofile(want)


def _raise_nofile(want):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def _timed_get(port, timeout=5):
    """Seconds for one GET /api/info on a new connection."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    if not got.startswith(b"HTTP/1.1 200"):
        raise Unavailable("answers %r" % got[:40])
    return time.monotonic() - t0


def _p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def idle_connections(port, pid, count, probes=200, seconds=90):
    """Opens count connections and makes one request on each, one after
    another, so that all are kept alive and idle; then times fresh requests
    on new connections meanwhile. Returns (held, server RSS bytes, server
    threads, p99 seconds)."""
    if _raise_nofile(count + 256) < count + 64:
        raise Unavailable("descriptor limit too low")
    deadline = time.monotonic() + seconds
    req = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    socks = []
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise Unavailable("opening took longer than %d s" % seconds)
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            socks.append(s)
            s.sendall(req)
            got = b""
            while not got.endswith(b"}"):
                b = s.recv(65536)
                if not b:
                    raise Unavailable("a kept-alive connection was closed")
                got += b
        times = [_timed_get(port) for _ in range(probes)]
        rss = threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        held = 0
        for s in socks:
            try:
                s.setblocking(False)
                if s.recv(1):
                    held += 1  # stray bytes, but open
            except BlockingIOError:
                held += 1  # open and quiet, as it should be
            except OSError:
                pass
        return held, rss, threads, _p99(times)
    finally:
        for s in socks:
            s.close()


def slow_heads(port, count, seconds=15):
    """count clients each send one byte of a request head per second while
    a legitimate client's requests, ten a second, are timed; p99 in seconds."""
    if _raise_nofile(count + 256) < count + 64:
        raise Unavailable("descriptor limit too low")
    head = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 64 + b"\r\n\r\n"
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            socks.append(s)
        times = []
        start = time.monotonic()
        sent = 0
        while time.monotonic() - start < seconds:
            if sent < time.monotonic() - start + 1 and sent < len(head) - 4:
                for s in socks:
                    try:
                        s.send(head[sent:sent + 1])
                    except OSError:
                        pass
                sent += 1
            times.append(_timed_get(port))
            time.sleep(0.1)
        if not times:
            raise Unavailable("no request was timed")
        return _p99(times)
    finally:
        for s in socks:
            s.close()
