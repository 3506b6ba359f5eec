"""The archive figures: a folder of 1,000 files as one ZIP against a plain
download of the same amount from Pelmor, the server's memory meanwhile, the
time to the first byte for a folder of 10,000 entries, and the local zip
tool writing the same tree to /dev/null."""
import os
import random
import socket
import subprocess
import time
import urllib.request

import measure
import procs
from measure import Unavailable, median_rate
from table import AT_LEAST, Aim, MiB, Row, faster, mib, mib_s, ms, quicker

FILES = 1000


def make_archive_data(share, total):
    d = os.path.join(share, "arch%d" % FILES)
    os.makedirs(d, exist_ok=True)
    each = total // FILES
    block = random.Random(13).randbytes(each)
    for i in range(FILES):
        with open(os.path.join(d, "photo-%04d.jpg" % i), "wb") as f:
            f.write(block)
    return d


def archive_length(port, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method="HEAD")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return int(r.headers["Content-Length"])
    except OSError as e:
        raise Unavailable("HEAD failed: %s" % e)


def first_byte_seconds(port, path):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                raise Unavailable("no answer")
            got += chunk
        if got.split(b"\r\n\r\n", 1)[1] == b"":
            s.recv(1)
        return time.monotonic() - t0


def phase_archive(pel, sz, work, runs, rows, say):
    folder = make_archive_data(os.path.join(work, "share"), sz.big)
    path = "/api/archive?path=arch%d" % FILES
    say("archive of %d files totalling %d MiB, %d runs" % (FILES, sz.big // MiB, runs))
    try:
        length = archive_length(pel.port, path)
    except Unavailable as e:
        length = e
    procs.reset_peak(pel.pids())
    cold, again, plain = [], [], []
    for i in range(runs):
        # The plain download leads every other round and closes the rest.
        if i % 2 == 0 or isinstance(length, Unavailable):
            plain.append(measure.whole_download(pel.port, "/files/big.bin", sz.big))
        if isinstance(length, Unavailable):
            break
        # New modification times make every file unknown to the server's CRC
        # cache, so each round has a first run (CRCs computed while sending)
        # and a second with them known: each the median of as many runs as
        # the plain download.
        stamp = time.time() - 3600 + i
        for name in os.listdir(folder):
            os.utime(os.path.join(folder, name), (stamp, stamp))
        cold.append(measure.whole_download(pel.port, path, length))
        again.append(measure.whole_download(pel.port, path, length))
        if i % 2 == 1:
            plain.append(measure.whole_download(pel.port, "/files/big.bin", sz.big))
    peak = procs.peak_rss(pel.pids())
    plain_rate = median_rate(sz.big, plain)
    fig = "Archive of %d files (%d MiB), throughput vs a plain download" % (FILES, sz.big // MiB)
    if isinstance(length, Unavailable):
        rows.append(Row(fig, "Pelmor /files/", length, plain_rate, mib_s, faster, AT_LEAST(0.9)))
        return
    rows.append(Row(fig + ", first run, median", "Pelmor /files/", median_rate(length, cold), plain_rate, mib_s,
                    faster, AT_LEAST(0.9)))
    if again:
        rows.append(Row(fig + ", CRCs cached, median", "Pelmor /files/", median_rate(length, again), plain_rate, mib_s,
                        faster, AT_LEAST(0.9)))
    rows.append(Row("Archive, peak resident memory", "—", peak, None, mib, None, Aim("≤ 32 MiB", lambda v: v <= 32 * MiB), absolute=True))

    ttfb = min(first_byte_seconds(pel.port, "/api/archive?path=list10000") for _ in range(5))
    rows.append(Row("Archive of 10,000 entries, time to first byte", "—", ttfb, None, ms, None, Aim("≤ 50 ms", lambda v: v <= 0.050),
                    absolute=True))

    try:
        t0 = time.monotonic()
        with open(os.devnull, "wb") as null:
            subprocess.run(["zip", "-0", "-r", "-q", "-", os.path.basename(folder)], cwd=os.path.dirname(folder),
                           stdout=null, check=True, timeout=600)
        zip_secs = time.monotonic() - t0
    except (OSError, subprocess.SubprocessError) as e:
        zip_secs = Unavailable(str(e))
    best = min(cold + again)
    rows.append(Row("Archive stream vs zip -0 -r to /dev/null, time", "zip -0", best, zip_secs, ms, quicker,
                    AT_LEAST(1.0)))
