"""The WebDAV figures: a PUT of the big file into /dav/ against nginx's
WebDAV PUT of the same bytes, GET /dav/<file> against Pelmor's own /files/
download of the same file, and PROPFIND Depth 1 of the folder of 10,000
entries against `rclone serve webdav` on the same shared folder (rclone with
its defaults, as people run it).

A server without WebDAV at /dav/ (PROPFIND gets no 207) gives "n/a" rows and the peers are
still measured, so that their halves of the harness stay checked."""
import os
import re
import shutil

import measure
import peers
import procs
from measure import Unavailable, median, median_rate
from table import AT_LEAST, GiB, MiB, Row, faster, mib_s, ms, quicker

PROPFIND_BODY = ('<?xml version="1.0" encoding="utf-8"?>'
                 '<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/>'
                 '<D:getlastmodified/><D:getetag/><D:getcontenttype/></D:prop></D:propfind>')
LIST_ENTRIES = 10000


def size_text(n):
    return "%d GiB" % (n // GiB) if n % GiB == 0 else "%d MiB" % (n // MiB)


def _run_curl(argv, timeout):
    """The lines curl writes out; curl's own failure is Unavailable."""
    return measure._run(["curl", "-sS", "--max-time", str(timeout)] + argv, timeout + 10).split("\n")


def dav_status(server):
    """The status of a PROPFIND Depth 0 of /dav/: 207 where WebDAV is served."""
    line = _run_curl(["-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 0",
                      server.url("/dav/")], 30)[0]
    return int(line) if line.isdigit() else 0


def unavailable_dav(server):
    """None where /dav/ is served, else why not."""
    try:
        status = dav_status(server)
    except Unavailable as e:
        return e
    if status == 207:
        return None
    # Without the WebDAV routes, /dav/ is an unknown address (404) or a page of the web client (200).
    return Unavailable("no WebDAV at /dav/: PROPFIND answers %d" % status)


def responses_in(body):
    """How many <response> elements a multistatus holds, whatever prefix the server gives DAV:."""
    return len(re.findall(rb"<(?:[A-Za-z][\w.-]*:)?response[\s>]", body))


def propfind_entries(url, work):
    path = os.path.join(work, "propfind.xml")
    body = os.path.join(work, "propfind-answer.xml")
    with open(path, "w") as f:
        f.write(PROPFIND_BODY)
    try:
        code = _run_curl(["-o", body, "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1",
                          "-H", "Content-Type: application/xml; charset=utf-8", "--data-binary", "@" + path, url],
                         120)[0]
        if code != "207":
            raise Unavailable("answers %s" % code)
        with open(body, "rb") as f:
            return responses_in(f.read()) - 1  # the folder itself comes first
    finally:
        if os.path.exists(body):
            os.remove(body)


def propfind_seconds(url, reps, work, timeout=300):
    """Seconds of each of reps PROPFINDs Depth 1 on one connection."""
    body = os.path.join(work, "propfind.xml")
    with open(body, "w") as f:
        f.write(PROPFIND_BODY)
    one = [("url", url), ("request", "PROPFIND"), ("header", "Depth: 1"),
           ("header", "Content-Type: application/xml; charset=utf-8"), ("data-binary", "@" + body),
           ("output", "/dev/null"), ("write-out", "%{http_code} %{time_total}\\n")]
    cfg = measure._curl_config(os.path.join(work, "propfind.curl"), [one for _ in range(reps)])
    times = []
    for line in _run_curl(["-K", cfg], timeout)[:-1]:
        code, secs = line.split()
        if code != "207":
            raise Unavailable("answers %s" % code)
        times.append(float(secs))
    if len(times) != reps:
        raise Unavailable("%d of %d answers" % (len(times), reps))
    return times


def start_rclone(started, work, port):
    """rclone serve webdav on the shared folder, read-only, without a configuration file of its own."""
    rclone = shutil.which("rclone")
    if rclone is None:
        raise Unavailable("rclone is not installed")
    home = os.path.join(work, "home", "rclone")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "RCLONE_CONFIG": os.path.join(home, "rclone.conf")}
    p = started.start([rclone, "serve", "webdav", os.path.join(work, "share"), "--addr", "127.0.0.1:%d" % port,
                       "--read-only"], os.path.join(work, "logs", "rclone.log"), env=env)
    try:
        procs.wait_port(port, p)
    except RuntimeError as e:
        started.stop(p)
        raise Unavailable("rclone %s" % e)
    return peers.Server("rclone", port, p)


def _best_rate(size, runs):
    good = [v for v in runs if not isinstance(v, Unavailable)]
    return size / min(good) if good else runs[0]


def phase_dav(started, pel, ngx, sz, work, rclone_port, rows, say):
    missing = unavailable_dav(pel)
    if missing:
        say("Pelmor serves no WebDAV here (%s): its figures are n/a, the peers are measured" % missing)
    src = os.path.join(work, "share", "big.bin")

    say("WebDAV PUT of %s, %d runs each" % (size_text(sz.big), sz.rounds))
    plans = [(pel, "/dav/dav-put-pelmor.bin", os.path.join(work, "share", "dav-put-pelmor.bin")),
             (ngx, "/dav/dav-put-nginx.bin", os.path.join(work, "dav", "dav-put-nginx.bin"))]
    puts = {s.name: ([missing] if missing and s is pel else []) for s, _, _ in plans}
    for _ in range(sz.rounds):
        for s, path, target in plans:
            if puts[s.name] and isinstance(puts[s.name][-1], Unavailable):
                continue
            try:
                puts[s.name].append(measure.upload(s.url(path), src, os.path.basename(target), target, sz.big,
                                                   put=True))
            except Unavailable as e:
                puts[s.name].append(e)
    rate = {k: _best_rate(sz.big, v) for k, v in puts.items()}
    rows.append(Row("WebDAV PUT of %s" % size_text(sz.big), "nginx PUT", rate["pelmor"], rate["nginx"], mib_s,
                    faster, AT_LEAST(1.2)))

    say("GET /dav/ against /files/ of %s, %d runs each" % (size_text(sz.big), sz.download_runs))
    gets = {"/dav/big.bin": [missing] if missing else [], "/files/big.bin": []}
    turn = list(gets)
    for _ in range(sz.download_runs):
        for path in turn:
            runs = gets[path]
            if runs and isinstance(runs[-1], Unavailable):
                continue
            try:
                runs.append(measure.whole_download(pel.port, path, sz.big))
            except Unavailable as e:
                runs.append(e)
        turn.reverse()
    dav_rate, files_rate = (median_rate(sz.big, gets[p]) for p in ("/dav/big.bin", "/files/big.bin"))
    rows.append(Row("GET /dav/ of %s, throughput, median run" % size_text(sz.big), "Pelmor /files/", dav_rate,
                    files_rate, mib_s, faster, AT_LEAST(0.95)))

    n = LIST_ENTRIES
    reps = sz.list_reps[list(sz.lists).index(n)] if n in sz.lists else 3
    say("PROPFIND Depth 1 of %d entries, median of %d" % (n, reps * sz.list_rounds))
    try:
        rcl = start_rclone(started, work, rclone_port)
    except Unavailable as e:
        rcl = e
    try:
        targets = [("pelmor", pel, "/dav/list%d/" % n, missing), ("rclone", rcl, "/list%d/" % n, None)]
        times = {}
        for name, s, path, why in targets:
            if why or isinstance(s, Unavailable):
                times[name] = why or s
                continue
            try:
                count = propfind_entries(s.url(path), work)
                times[name] = [] if count == n else Unavailable("listed %d of %d entries" % (count, n))
            except Unavailable as e:
                times[name] = e
        for _ in range(sz.list_rounds):
            for name, s, path, _ in targets:
                if isinstance(times[name], Unavailable):
                    continue
                try:
                    times[name] += propfind_seconds(s.url(path), reps, work)
                except Unavailable as e:
                    times[name] = e
    finally:
        if not isinstance(rcl, Unavailable):
            started.stop(rcl.proc)
    t = {k: v if isinstance(v, Unavailable) else median(v) for k, v in times.items()}
    rows.append(Row("PROPFIND Depth 1 of %d entries, median time (ratio: times faster)" % n, "rclone serve webdav",
                    t["pelmor"], t["rclone"], ms, quicker, AT_LEAST(2.0)))
