#!/usr/bin/env python3
"""Measures Pelmor against nginx, Python's http.server and a node+busboy
receiver on 127.0.0.1 and prints one table. Started by bench/run, which
builds Pelmor, installs the peers and gives this script a fresh work folder
(and, normally, a network namespace of its own with nothing but loopback).

Runs of one figure are interleaved across the servers, so that a burst of
load from elsewhere on the machine hurts all of them alike, and the lead
changes from round to round. Single transfers (downloads, ranges, archives)
take the median run, since one of them swings by a quarter on a shared
machine; request rates and uploads take the best run, listings the median.
"""
import argparse
import base64
import os
import random
import signal
import sys
import time

import archive_phase
import dav_phase
import measure
import peers
import procs
import thumbs
from measure import Unavailable, median, median_rate
from table import (AT_LEAST, AT_MOST, GiB, MiB, Aim, Row, faster, mib, mib_s, ms, per_s, quicker, render)

PORT_PELMOR, PORT_PELMOR_PW, PORT_NGINX, PORT_PYTHON, PORT_BUSBOY = 18080, 18081, 18082, 18083, 18084
PORT_RCLONE = 18085
PASSWORD = "bench-secret"


class Sizes:
    def __init__(self, quick):
        self.quick = quick
        self.big = 128 * MiB if quick else GiB
        self.mid = 8 * MiB if quick else 64 * MiB
        self.ranges = 100 if quick else 1000
        self.range_len = 1000 * 1000
        self.lists = (1000, 10000) if quick else (10000, 100000)
        self.list_reps = (3, 1) if quick else (7, 2)  # per round
        self.concurrent = 20 if quick else 200
        self.wrk_seconds = 2 if quick else 8
        self.download_runs = 2 if quick else 9
        self.rounds = 1 if quick else 2
        self.range_rounds = 1 if quick else 9  # a round takes about half a second a server
        self.wrk_rounds = 1 if quick else 5
        self.list_rounds = 1 if quick else 3
        self.idle = 1000 if quick else 10000
        self.slow = 200 if quick else 2000


def say(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def say_runs(unit, runs):
    """Every run of a figure in order, so that a reader sees the spread the median hides."""
    for name, values in runs.items():
        say("  %s, %s: %s" % (name, unit, " ".join("%.0f" % v for v in values)))


def size_text(n):
    return "%d GiB" % (n // GiB) if n % GiB == 0 else "%d MiB" % (n // MiB)


def attempt(fn, *args, **kw):
    try:
        return fn(*args, **kw)
    except Unavailable as e:
        return e


def known(v):
    return not isinstance(v, Unavailable)


def best(values, pick=max):
    good = [v for v in values if known(v)]
    return pick(good) if good else values[0]


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def make_data(work, sz, big_files=True):
    share = os.path.join(work, "share")
    for d in ("share", "dav", "busboy", "logs", "home"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    block = random.Random(7).randbytes(MiB)
    for name, size in (("big.bin", sz.big), ("mid.bin", sz.mid)) if big_files else ():
        with open(os.path.join(share, name), "wb") as f:
            for _ in range(size // MiB):
                f.write(block)
    with open(os.path.join(share, "small.json"), "w") as f:
        f.write('{"password_required":false}')
    for n in sz.lists:
        d = os.path.join(share, "list%d" % n)
        os.mkdir(d)
        for i in range(n):
            # Names of varied length, like a real folder's.
            with open(os.path.join(d, "file-%06d%s.dat" % (i, "x" * (i % 17))), "wb"):
                pass


def phase_download(servers, sz, rows):
    say("whole download of %s, %d runs each" % (size_text(sz.big), sz.download_runs))
    paths = {"pelmor": "/files/big.bin"}
    times = {s.name: [] for s in servers}
    cpu = {s.name: [] for s in servers}  # seconds per GiB, one per run
    for s in servers:
        procs.reset_peak(s.pids())
    turn = list(servers)
    for _ in range(sz.download_runs):
        for s in turn:
            if times[s.name] and not known(times[s.name][-1]):
                continue
            c0 = procs.cpu_seconds(s.pids())
            v = attempt(measure.whole_download, s.port, paths.get(s.name, "/big.bin"), sz.big)
            if known(v):
                cpu[s.name].append((procs.cpu_seconds(s.pids()) - c0) / (sz.big / GiB))
            times[s.name].append(v)
        turn.reverse()
    peak = {s.name: procs.peak_rss(s.pids()) for s in servers}
    say_runs("MiB/s", {k: [sz.big / MiB / t for t in v if known(t)] for k, v in times.items()})
    rate = {k: median_rate(sz.big, v) for k, v in times.items()}
    # The median run: a burst of load elsewhere inflates single runs.
    cpu_per_gib = {k: median(v) if v else times[k][0] for k, v in cpu.items()}
    fig = "Download %s, throughput, median run" % size_text(sz.big)
    rows.append(Row(fig, "nginx", rate["pelmor"], rate["nginx"], mib_s, faster, AT_LEAST(1.0)))
    rows.append(Row(fig, "http.server", rate["pelmor"], rate["http.server"], mib_s, faster))
    fig = "Download, server CPU per GiB, median run (lower is better)"
    sec = lambda v: "%.3f s" % v  # noqa: E731
    rows.append(Row(fig, "nginx", cpu_per_gib["pelmor"], cpu_per_gib["nginx"], sec, faster, AT_MOST(1.0)))
    rows.append(Row(fig, "http.server", cpu_per_gib["pelmor"], cpu_per_gib["http.server"], sec, faster))
    fig = "Download, peak resident memory (lower is better)"
    for p in ("nginx", "http.server"):
        ours = peak["pelmor"] if known(rate["pelmor"]) else rate["pelmor"]
        rows.append(Row(fig, p, ours, peak[p], mib, faster))


def phase_ranges(pel, ngx, sz, work, rows):
    say("%d ranged requests of 1 MB" % sz.ranges)
    rnd = random.Random(11)
    offsets = [rnd.randrange(0, sz.big - sz.range_len) for _ in range(sz.ranges)]
    res = {"pelmor": [], "nginx": []}
    # A single round swings by a third with where the scheduler puts the
    # client and the server's thread; the median of many short rounds, in
    # turns and each time led by the other server, does not.
    turn = [(pel, "/files/big.bin"), (ngx, "/big.bin")]
    for _ in range(sz.range_rounds):
        for s, path in turn:
            res[s.name].append(attempt(measure.ranged_requests, s.url(path), offsets, sz.range_len, work))
        turn.reverse()
    rate = {}
    for k, v in res.items():
        good = [secs for secs, _ in (x for x in v if known(x))]
        rate[k] = sz.ranges / median(good) if good else v[0]
    say_runs("req/s", {k: [sz.ranges / secs for secs, _ in (x for x in v if known(x))] for k, v in res.items()})
    rows.append(Row("%d ranged requests of 1 MB, one connection, median of %d rounds" % (sz.ranges, sz.range_rounds),
                    "nginx", rate["pelmor"], rate["nginx"], per_s, faster, AT_LEAST(1.0)))


def phase_small(started, work, pel, ngx, py, binary, sz, rows):
    say("small requests, 50 keep-alive connections, %d s each" % sz.wrk_seconds)
    pw = peers.start_pelmor(started, work, binary, PORT_PELMOR_PW, PASSWORD)
    auth = {"Authorization": "Basic " + base64.b64encode(("user:" + PASSWORD).encode()).decode()}
    targets = [
        ("status", pel, "/api/auth/status", None),
        ("nginx", ngx, "/small.json", None),
        ("python", py, "/small.json", None),
        ("info", pel, "/api/info", None),
        ("info-pw", pw, "/api/info", auth),
    ]
    res = {t[0]: [] for t in targets}
    try:
        for _ in range(sz.wrk_rounds):
            for key, s, path, headers in targets:
                res[key].append(attempt(measure.request_rate, s.url(path), sz.wrk_seconds, headers=headers))
            targets.reverse()
    finally:
        started.stop(pw.proc)
    say_runs("req/s", {k: [x for x in v if known(x)] for k, v in res.items()})
    r = {k: best(v) for k, v in res.items()}
    fig = "Small requests: GET /api/auth/status (log on) vs a small static file"
    rows.append(Row(fig, "nginx", r["status"], r["nginx"], per_s, faster, AT_LEAST(1.2)))
    rows.append(Row(fig, "http.server", r["status"], r["python"], per_s, faster))
    rows.append(Row("Small requests: GET /api/info (no password) vs a small static file", "nginx",
                    r["info"], r["nginx"], per_s, faster))
    rows.append(Row("Small requests: GET /api/info with password vs without", "Pelmor, no password",
                    r["info-pw"], r["info"], per_s, faster, AT_LEAST(0.90)))


def phase_upload(pel, ngx, bb, work, sz, rows):
    # The resumable upload runs in the same rounds as the multipart ones, so
    # a burst of load elsewhere falls on both figures it is compared with.
    say("multipart upload and resumable (tus) upload in 32 MiB PATCHes of %s, %d runs each"
        % (size_text(sz.big), sz.rounds))
    src = os.path.join(work, "share", "big.bin")
    tus_target = os.path.join(work, "share", "up-tus.bin")
    plans = [
        (pel, "/api/upload", os.path.join(work, "share", "up-pelmor.bin"), False),
        (ngx, "/dav/up-nginx.bin", os.path.join(work, "dav", "up-nginx.bin"), True),
        (bb, "/upload", os.path.join(work, "busboy", "up-busboy.bin"), False),
        (pel, "tus", tus_target, None),
    ]
    key = lambda s, path: "tus" if path == "tus" else s.name
    res = {key(s, path): [] for s, path, *_ in plans}
    for s, *_ in plans:
        procs.reset_peak(s.pids())
    # Pelmor's peak memory is taken per kind of upload: reset before each
    # of its runs, read right after.
    pel_peak = {"pelmor": 0, "tus": 0}
    for _ in range(sz.rounds):
        for s, path, target, put in plans:
            k = key(s, path)
            if res[k] and not known(res[k][-1]):
                continue
            if s is pel:
                procs.reset_peak(pel.pids())
            if k == "tus":
                v = attempt(measure.tus_upload, pel.port, src, os.path.basename(target), target, sz.big, 32 * MiB)
            else:
                v = attempt(measure.upload, s.url(path), src, os.path.basename(target), target, sz.big, put=put)
            res[k].append(v)
            if s is pel:
                pel_peak[k] = max(pel_peak[k], procs.peak_rss(pel.pids()))
    peak = {s.name: procs.peak_rss(s.pids()) for s, *_ in plans if s is not pel}
    peak["pelmor"] = pel_peak["pelmor"]
    rate = {k: (sz.big / best(v, min) if known(best(v, min)) else best(v)) for k, v in res.items()}
    tus_rate = rate["tus"]
    tus_peak = pel_peak["tus"] if known(tus_rate) else tus_rate
    fig = "Upload %s through tus in 32 MiB PATCHes" % size_text(sz.big)
    rows.append(Row(fig, "Pelmor multipart", tus_rate, rate["pelmor"], mib_s, faster, AT_LEAST(0.9)))
    rows.append(Row(fig, "nginx PUT", tus_rate, rate["nginx"], mib_s, faster, AT_LEAST(1.2)))
    fig = "tus upload, peak resident memory (lower is better)"
    rows.append(Row(fig, "—", tus_peak, None, mib, aim=Aim("< 32 MiB", lambda v: v < 32 * MiB), absolute=True))

    fig = "Upload %s, multipart (nginx: WebDAV PUT of the same bytes)" % size_text(sz.big)
    rows.append(Row(fig, "nginx PUT", rate["pelmor"], rate["nginx"], mib_s, faster, AT_LEAST(1.2)))
    rows.append(Row(fig, "node busboy", rate["pelmor"], rate["busboy"], mib_s, faster, AT_LEAST(1.0)))
    ours = peak["pelmor"] if known(rate["pelmor"]) else rate["pelmor"]
    fig = "Upload, peak resident memory (lower is better)"
    rows.append(Row(fig, "—", ours, None, mib, aim=Aim("< 32 MiB", lambda v: v < 32 * MiB), absolute=True))
    rows.append(Row(fig, "nginx PUT", ours, peak["nginx"], mib, faster))
    rows.append(Row(fig, "node busboy", ours, peak["busboy"], mib, faster))


def phase_listing(pel, ngx, py, work, sz, rows):
    for n, reps in zip(sz.lists, sz.list_reps):
        say("listing of %d entries, median of %d" % (n, reps * sz.list_rounds))
        urls = [(pel, "/api/files?path=list%d" % n, False), (ngx, "/list%d/" % n, False), (py, "/list%d/" % n, True)]
        times = {}
        for s, path, html in urls:
            count = attempt(measure.listing_entries, s.url(path), html)
            if known(count) and count != n:
                count = Unavailable("listed %d of %d entries" % (count, n))
            times[s.name] = [] if known(count) else count
        for _ in range(sz.list_rounds):
            for s, path, _ in urls:
                if known(times[s.name]):
                    got = attempt(measure.listing_seconds, s.url(path), reps, work)
                    times[s.name] = times[s.name] + got if known(got) else got
        t = {k: median(v) if known(v) else v for k, v in times.items()}
        fig = "Listing of %d entries, median time (ratio: times faster)" % n
        aim = AT_LEAST(1.3)
        rows.append(Row(fig, "nginx JSON autoindex", t["pelmor"], t["nginx"], ms, quicker, aim))
        rows.append(Row(fig, "http.server HTML", t["pelmor"], t["http.server"], ms, quicker))


def phase_concurrent(servers, work, sz, rows):
    say("%d concurrent downloads of %s" % (sz.concurrent, size_text(sz.mid)))
    res = {}
    for s in servers:
        path = "/files/mid.bin" if s.name == "pelmor" else "/mid.bin"
        got = attempt(measure.get, s.url(path), {"Range": "bytes=0-0"})
        if not known(got) or got[0] not in (200, 206):
            res[s.name] = got if not known(got) else Unavailable("answers %d" % got[0])
            continue
        secs, done = measure.concurrent_downloads(s.url(path), sz.concurrent, sz.mid, work)
        res[s.name] = (secs, done)
    fig = "%d concurrent downloads of %s, aggregate (completed)" % (sz.concurrent, size_text(sz.mid))

    def show(v):
        return "%.0f MiB/s (%d/%d)" % (sz.mid * v[1] / v[0] / MiB, v[1], sz.concurrent)

    def ratio(o, t):
        return (o[1] / o[0]) / (t[1] / t[0]) if t[1] else float("inf")

    all_done = Aim("all complete", lambda v: v[1] == sz.concurrent)
    rows.append(Row(fig, "nginx", res["pelmor"], res["nginx"], show, ratio, all_done, absolute=True))
    rows.append(Row(fig, "http.server", res["pelmor"], res["http.server"], show, ratio))


def phase_engine(pel, ngx, sz, work, rows):
    say("send-path system calls of one %s download (strace -c)" % size_text(sz.big))
    calls = {}
    for s, path in ((pel, "/files/big.bin"), (ngx, "/big.bin")):
        calls[s.name] = attempt(measure.send_path_calls, s.pids(), s.port, path, sz.big, work)
        if known(calls[s.name]):
            say("  %s: %s" % (s.name, calls[s.name].detail))
    fig = "sendfile+poll+write calls, one %s download (lower is better)" % size_text(sz.big)
    rows.append(Row(fig, "nginx", calls["pelmor"], calls["nginx"], str, faster, AT_MOST(1.5)))

    say("%d idle keep-alive connections held" % sz.idle)
    got = attempt(measure.idle_connections, pel.port, pel.proc.pid, sz.idle)
    part = (lambda i: got[i]) if known(got) else (lambda i: got)
    fig = "%d idle keep-alive connections" % sz.idle
    rows.append(Row(fig + ": held", "—", part(0), None, lambda v: "%d" % v,
                    aim=Aim("all", lambda v: v == sz.idle), absolute=True))
    rows.append(Row(fig + ": server memory (RSS)", "—", part(1), None, mib,
                    aim=Aim("< 64 MiB", lambda v: v < 64 * MiB), absolute=True))
    rows.append(Row(fig + ": server threads", "—", part(2), None, lambda v: "%d" % v,
                    aim=Aim("≤ 16", lambda v: v <= 16), absolute=True))
    rows.append(Row(fig + ": a fresh request meanwhile, p99", "—", part(3), None, ms,
                    aim=Aim("< 20 ms", lambda v: v < 0.020), absolute=True))

    say("%d clients sending their request head one byte per second" % sz.slow)
    p99 = attempt(measure.slow_heads, pel.port, sz.slow)
    rows.append(Row("%d clients sending their head a byte a second: a legitimate request, p99" % sz.slow, "—",
                    p99, None, ms, aim=Aim("< 50 ms", lambda v: v < 0.050), absolute=True))


def report_dead(servers, work):
    """Names of the servers that have exited, with the end of each one's log."""
    dead = []
    for s in servers:
        if s.proc.poll() is None:
            continue
        dead.append("%s (exit status %d)" % (s.name, s.proc.returncode))
        log = os.path.join(work, "logs", s.name + ".log")
        try:
            with open(log, "rb") as f:
                tail = f.read()[-4000:].decode(errors="replace")
        except OSError:
            tail = "(no log)"
        say("%s exited with status %d; the end of its log:\n%s" % (s.name, s.proc.returncode, tail))
    return dead


# The phases that read big.bin or mid.bin (the uploads send big.bin).
BIG_FILE_PHASES = {"download", "ranges", "concurrent", "upload", "engine", "archive", "dav"}
PHASES = ("download", "ranges", "small", "upload", "listing", "concurrent", "engine", "archive", "thumbnails", "dav")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="an empty folder for the data, removed by the caller")
    ap.add_argument("--pelmor", required=True, help="the release build of the server")
    ap.add_argument("--label", default="", help="what was measured (commit)")
    ap.add_argument("--quick", action="store_true", help="small sizes, to check the harness")
    ap.add_argument("--only", default="", help="comma-separated phases to run (%s); all by default" % ", ".join(PHASES))
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    if only - set(PHASES):
        ap.error("unknown phase: %s" % ", ".join(sorted(only - set(PHASES))))
    only = only or set(PHASES)
    sz = Sizes(args.quick)

    # SIGTERM and SIGHUP end the run through the same clean-up as an error.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda n, f: sys.exit(128 + n))

    # The connection figures hold thousands of sockets: the servers started
    # below inherit a limit that allows them (raised as far as root may).
    measure.raise_descriptor_limit(2 * max(sz.idle, sz.slow) + 1024)
    started = procs.Started(os.path.join(args.work, "pids"))
    rows = []
    failed = ""
    load_before = loadavg()
    t0 = time.monotonic()
    try:
        say("making test data in %s" % args.work)
        make_data(args.work, sz, big_files=bool(only & BIG_FILE_PHASES))
        pel = peers.start_pelmor(started, args.work, args.pelmor, PORT_PELMOR)
        ngx = peers.start_nginx(started, args.work, PORT_NGINX)
        py = peers.start_python(started, args.work, PORT_PYTHON)
        bb = peers.start_busboy(started, args.work, PORT_BUSBOY)
        servers = [pel, ngx, py, bb]
        phases = {
            "download": lambda: phase_download([pel, ngx, py], sz, rows),
            "ranges": lambda: phase_ranges(pel, ngx, sz, args.work, rows),
            "small": lambda: phase_small(started, args.work, pel, ngx, py, args.pelmor, sz, rows),
            "upload": lambda: phase_upload(pel, ngx, bb, args.work, sz, rows),
            "listing": lambda: phase_listing(pel, ngx, py, args.work, sz, rows),
            "concurrent": lambda: phase_concurrent([pel, ngx, py], args.work, sz, rows),
            "engine": lambda: phase_engine(pel, ngx, sz, args.work, rows),
            "archive": lambda: archive_phase.phase_archive(pel, sz, args.work, sz.download_runs, rows, say),
            "thumbnails": lambda: thumbs.phase_thumbnails(pel, args.work, sz, rows, say),
            "dav": lambda: dav_phase.phase_dav(started, pel, ngx, sz, args.work, PORT_RCLONE, rows, say),
        }
        for phase in (p for name, p in phases.items() if name in only):
            phase()
            dead = report_dead(servers, args.work)
            if dead:
                failed = "%s stopped during the run" % ", ".join(dead)
                break
    finally:
        started.stop_all()
    load_after = loadavg()

    cores = os.cpu_count()
    print()
    print("Pelmor benchmarks%s: %d cores, data on %s, %.0f s" % (
        " of " + args.label if args.label else "", cores, "tmpfs" if args.work.startswith("/dev/shm") else "disk",
        time.monotonic() - t0))
    print("Ratio: Pelmor ÷ peer; for times, peer ÷ Pelmor (higher is faster).")
    print("Load average (1, 5, 15 min) before: %s; after: %s" % (
        " ".join("%.2f" % x for x in load_before), " ".join("%.2f" % x for x in load_after)))
    if args.quick:
        print("NOTE: a quick run checks the harness; its sizes are too small for meaningful figures.")
    if max(load_before[0], load_after[0]) >= 0.5 * cores:
        print("NOTE: the machine was busy during this run; the figures are noisy.")
    if failed:
        print("FAILED: %s; the figures after it were not measured." % failed)
    print()
    print(render(rows))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
