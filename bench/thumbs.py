"""Thumbnail figures: a fresh thumbnail of a 24-megapixel JPEG against
Debian's vipsthumbnail on the same file, a cached one against the plain
small request, and the server's memory while it makes eight at once."""
import os
import shutil
import subprocess
import threading
import time

import measure
import procs
from measure import Unavailable
from table import AT_LEAST, MiB, Aim, Row, mib, ms, per_s, quicker, faster

WIDTH, HEIGHT = 6000, 4000  # 24 megapixels


def make_photos(share, count):
    """count copies (each its own inode, so each is a fresh thumbnail) of one 24-MP JPEG."""
    d = os.path.join(share, "photos")
    os.makedirs(d, exist_ok=True)
    src = os.path.join(d, "source.jpg")
    # Smooth shapes plus noise: closer to a photo than either alone.
    r = subprocess.run(["sh", "-c", "vips gaussnoise {d}/n.v {w} {h} --mean 128 --sigma 30 && "
                        "vips sines {d}/s.v {w} {h} --hfreq 3 --vfreq 2 && "
                        "vips linear {d}/s.v {d}/s2.v 60 0 && vips add {d}/n.v {d}/s2.v {d}/a.v && "
                        "vips bandjoin_const {d}/a.v {d}/b.v '0 0' && "
                        "vips copy {d}/b.v '{src}[Q=90]' && rm -f {d}/*.v".format(d=d, w=WIDTH, h=HEIGHT, src=src)],
                       capture_output=True)
    if r.returncode != 0:
        raise Unavailable("vips could not make the photo: %s" % r.stderr.decode(errors="replace")[:200])
    names = []
    for i in range(count):
        name = "photo-%02d.jpg" % i
        shutil.copyfile(src, os.path.join(d, name))
        names.append("photos/" + name)
    return src, names


def _timed(fn):
    t = time.monotonic()
    fn()
    return time.monotonic() - t


def phase_thumbnails(pel, work, sz, rows, say):
    runs = 2 if sz.quick else 5
    say("thumbnails of a %d-megapixel JPEG, %d runs each" % (WIDTH * HEIGHT // 1000000, runs))
    if not shutil.which("vipsthumbnail"):
        unavailable = Unavailable("no vipsthumbnail")
        src, names = None, []
    else:
        try:
            src, names = make_photos(os.path.join(work, "share"), runs + 8 + 1)
            unavailable = None
        except Unavailable as e:
            unavailable, src, names = e, None, []

    def fetch(name):
        status, body = measure.get(pel.url("/api/thumbnail/" + name + "?size=256"), timeout=120)
        if status != 200 or not body:
            raise Unavailable("answers %d" % status)

    ours, theirs = [], []
    if not unavailable:
        out = os.path.join(work, "vipsthumbnail-out.webp")
        for i in range(runs):
            try:
                ours.append(_timed(lambda: fetch(names[i])))
            except Unavailable as e:
                ours.append(e)
            theirs.append(_timed(lambda: subprocess.run(
                ["vipsthumbnail", src, "-s", "256", "-o", out + "[Q=80,strip]"], check=True, capture_output=True)))
    fresh_ours = min([v for v in ours if not isinstance(v, Unavailable)], default=unavailable or ours[0])
    fresh_theirs = min(theirs, default=unavailable)
    rows.append(Row("Thumbnail of a 24-MP JPEG at 256, fresh (ratio: times faster)", "vipsthumbnail",
                    fresh_ours, fresh_theirs, ms, quicker, AT_LEAST(1 / 1.2)))

    # A cached thumbnail against the plain small request, same client.
    say("cached thumbnail vs GET /api/auth/status, %d s each" % sz.wrk_seconds)
    if unavailable:
        cached = small = unavailable
    else:
        cached_url = pel.url("/api/thumbnail/" + names[runs] + "?size=256")
        measure.get(cached_url, timeout=120)  # made once, then served from the cache
        res = {"cached": [], "small": []}
        turn = [("cached", cached_url), ("small", pel.url("/api/auth/status"))]
        for _ in range(sz.wrk_rounds):
            for key, url in turn:
                try:
                    res[key].append(measure.request_rate(url, sz.wrk_seconds))
                except Unavailable as e:
                    res[key].append(e)
            turn.reverse()
        for key, v in res.items():
            say("  %s, req/s: %s" % (key, " ".join("%.0f" % x for x in v if not isinstance(x, Unavailable))))
        pick = lambda v: max([x for x in v if not isinstance(x, Unavailable)], default=v[0])  # noqa: E731
        cached, small = pick(res["cached"]), pick(res["small"])
    rows.append(Row("Cached thumbnail vs GET /api/auth/status", "Pelmor, small request",
                    cached, small, per_s, faster, AT_LEAST(0.8)))

    # Eight fresh ones at once: the server's peak memory.
    say("8 concurrent fresh thumbnails of 24-MP JPEGs")
    if unavailable:
        peak = unavailable
    else:
        procs.reset_peak(pel.pids())
        errors = []

        def one(name):
            try:
                fetch(name)
            except Unavailable as e:
                errors.append(e)

        threads = [threading.Thread(target=one, args=(n,)) for n in names[runs + 1:runs + 9]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = errors[0] if errors else procs.peak_rss(pel.pids())
    rows.append(Row("8 concurrent fresh 24-MP thumbnails, server peak resident memory", "—", peak, None, mib,
                    aim=Aim("< 200 MiB", lambda v: v < 200 * MiB), absolute=True))
