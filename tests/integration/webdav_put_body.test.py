"""How a WebDAV PUT body reaches the file when it arrives in awkward ways:
partly with the request head, in pieces, after "100 Continue", followed at
once by the next request on the same connection, cut short, or too large.
Large bodies leave the connection's buffer and move straight from the socket
into the file, so each case runs with a body larger than that buffer too."""
import os
import socket
import time

import pytest

from conftest import read_answer

DELETE_ON = "features:\n    enable_delete: true\n"
MiB = 1024 * 1024


def pattern(n, seed=0):
    """n bytes that differ everywhere, so a shifted or repeated piece shows."""
    block = bytes((i * 7 + seed) & 0xFF for i in range(251))
    return (block * (n // len(block) + 1))[:n]


def put_head(name, length, extra=""):
    return ("PUT /dav/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n"
            % (name, length, extra)).encode()


@pytest.fixture
def dav(start_server):
    return start_server(DELETE_ON + "transfer:\n    max_file_size: %d\n" % (16 * MiB))


def send_in_steps(sock, steps):
    for piece in steps:
        sock.sendall(piece)
        time.sleep(0.02)


# Each way splits "head + body + next request" into the pieces the client sends.
WAYS = {
    # The whole body and the next request arrive together with the head.
    "all in one send": lambda head, body, nxt: [head + body + nxt],
    # The first bytes of the body came with the head; the rest follows later.
    "body starts with the head": lambda head, body, nxt: [head + body[:1000], body[1000:], nxt],
    "head alone, body in pieces": lambda head, body, nxt: [head] + [body[i:i + 300000] for i in
                                                                     range(0, len(body), 300000)] + [nxt],
    # The next request rides in the same send as the body's last bytes.
    "next request glued to the body": lambda head, body, nxt: [head, body[:-10], body[-10:] + nxt],
}


@pytest.mark.parametrize("size", [10, 5000, 3 * MiB + 17])
@pytest.mark.parametrize("way", WAYS)
def test_the_body_is_stored_exactly_and_the_next_request_answered(dav, way, size):
    body = pattern(size, seed=size & 0xFF)
    nxt = b"GET /dav/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with socket.create_connection(("127.0.0.1", dav.port), timeout=10) as s:
        send_in_steps(s, WAYS[way](put_head("f.bin", size), body, nxt))
        st, _, _, rest = read_answer(s)
        assert st == 201
        st, _, got, _ = read_answer(s, rest)
        assert st == 200
        assert got == body
    with open(os.path.join(dav.shared, "f.bin"), "rb") as f:
        assert f.read() == body


def test_a_body_after_continue_is_stored_and_the_connection_reused(dav):
    body = pattern(2 * MiB + 3)
    with socket.create_connection(("127.0.0.1", dav.port), timeout=10) as s:
        s.sendall(put_head("c.bin", len(body), "Expect: 100-continue\r\n"))
        st, _, _, rest = read_answer(s)
        assert st == 100
        s.sendall(body)
        st, _, _, rest = read_answer(s, rest)
        assert st == 201
        s.sendall(put_head("c.bin", 3) + b"new")
        st, _, _, _ = read_answer(s, rest)
        assert st == 204
    with open(os.path.join(dav.shared, "c.bin"), "rb") as f:
        assert f.read() == b"new"


# How much of a body the client sends before it goes away: with the head
# only, part of it inside the connection's buffer, and well beyond.
@pytest.mark.parametrize("sent", [0, 1000, 2 * MiB + 5])
def test_a_body_cut_short_stores_nothing_and_keeps_the_old_file(dav, sent):
    old = b"the old contents"
    with open(os.path.join(dav.shared, "keep.txt"), "wb") as f:
        f.write(old)
    declared = 4 * MiB
    body = pattern(sent)
    with socket.create_connection(("127.0.0.1", dav.port), timeout=10) as s:
        s.sendall(put_head("keep.txt", declared) + body[:1000])
        time.sleep(0.05)
        s.sendall(body[1000:])
        time.sleep(0.1)
    # The server notices the end and drops what it had; the file stays as it was.
    deadline = time.time() + 5
    while time.time() < deadline and sorted(os.listdir(dav.shared)) != ["keep.txt"]:
        time.sleep(0.05)
    assert sorted(os.listdir(dav.shared)) == ["keep.txt"]
    st, _, got = dav.request("GET", "/dav/keep.txt")
    assert (st, got) == (200, old)


@pytest.mark.parametrize("exists", [False, True])
def test_a_body_over_the_size_limit_is_refused_before_anything_is_stored(start_server, exists):
    s = start_server(DELETE_ON + "transfer:\n    max_file_size: %d\n" % MiB)
    if exists:
        with open(os.path.join(s.shared, "big.bin"), "wb") as f:
            f.write(b"small")
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        # The client sends everything at once without waiting: the refusal
        # must still arrive, and nothing of the body be kept.
        c.sendall(put_head("big.bin", MiB + 1) + pattern(64 * 1024))
        st, h, _, _ = read_answer(c)
        assert st == 413
    assert sorted(os.listdir(s.shared)) == (["big.bin"] if exists else [])
    if exists:
        with open(os.path.join(s.shared, "big.bin"), "rb") as f:
            assert f.read() == b"small"
    # Exactly at the limit is fine.
    st, _, _ = s.request("PUT", "/dav/big.bin", body=pattern(MiB))
    assert st == (204 if exists else 201)
    assert os.path.getsize(os.path.join(s.shared, "big.bin")) == MiB


NO_PROGRESS_LIMIT = 30  # seconds without a byte moving before the server cuts a transfer off


def test_a_stalled_body_is_cut_off_after_the_no_progress_limit(dav):
    old = b"the old contents"
    with open(os.path.join(dav.shared, "keep.txt"), "wb") as f:
        f.write(old)

    def receiving():
        """The server's open files of a PUT under way: unnamed until it ends."""
        out = []
        for fd in os.listdir("/proc/%d/fd" % dav.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (dav.proc.pid, fd))
            except FileNotFoundError:
                continue
            if target.startswith(dav.shared + "/") and target.endswith(" (deleted)"):
                out.append(target)
        return out

    # Well past what the connection buffers, then silence with the socket open.
    sent = pattern(2 * MiB)
    with socket.create_connection(("127.0.0.1", dav.port), timeout=NO_PROGRESS_LIMIT + 20) as s:
        # From before the first byte: the server's last progress comes later.
        started = time.monotonic()
        s.sendall(put_head("keep.txt", 4 * MiB) + sent)
        while not receiving() and time.monotonic() - started < 15:
            time.sleep(0.05)
        assert receiving(), "the PUT never began"
        while receiving() and time.monotonic() - started < NO_PROGRESS_LIMIT + 15:
            time.sleep(0.1)
        took = time.monotonic() - started
        assert not receiving(), "still receiving after %.0f s" % took
        assert took >= NO_PROGRESS_LIMIT - 1
        s.settimeout(10)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
    assert sorted(os.listdir(dav.shared)) == ["keep.txt"]
    with open(os.path.join(dav.shared, "keep.txt"), "rb") as f:
        assert f.read() == old
