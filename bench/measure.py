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
import urllib.request
import urllib.error


class Unavailable(Exception):
    pass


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


def upload(url, src, name, target, size, put=False, timeout=300):
    """Seconds for one upload of src (multipart as field "file", or a PUT);
    checks the stored file's size and removes it."""
    argv = ["curl", "-sS", "-o", "/dev/null", "--max-time", str(timeout), "-H", "Expect:",
            "-w", "%{http_code} %{time_total}"]
    if put:
        argv += ["-T", src, url]
    else:
        argv += ["-F", "file=@%s;filename=%s;type=application/octet-stream" % (src, name), url]
    try:
        out = _run(argv, timeout + 10)
        code, secs = out.split()
        if code not in ("200", "201", "204"):
            raise Unavailable("answers %s" % code)
        try:
            stored = os.path.getsize(target)
        except OSError:
            raise Unavailable("nothing stored at %s" % os.path.basename(target))
        if stored != size:
            raise Unavailable("stored %d of %d bytes" % (stored, size))
        return float(secs)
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
