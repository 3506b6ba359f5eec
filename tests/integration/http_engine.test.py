"""The connection layer as clients meet it: long header fields, the Host
rule of HTTP/1.1, refused uploads, and many connections at once."""
import os
import socket
import threading
import time

import pytest

PW = "security:\n    password: s3cret\n"


def exchange(port, head, timeout=10):
    """Sends head (the server may stop taking it) and returns all it answers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send():
        try:
            s.sendall(head)
        except OSError:
            pass

    t = threading.Thread(target=send)
    t.start()
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except OSError:
        pass
    t.join()
    s.close()
    return out


@pytest.mark.parametrize("length,answer", [
    (100 * 1024, b"HTTP/1.1 200 OK\r\n"),
    (1000 * 1024, b"HTTP/1.1 200 OK\r\n"),
    (2 * 1024 * 1024, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
])
def test_one_long_header_field(server, length, answer):
    head = (b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"v" * length +
            b"\r\nConnection: close\r\n\r\n")
    got = exchange(server.port, head)
    assert got.startswith(answer), got[:200]
    # The server is still there and answers the next client.
    assert server.request("GET", "/api/info")[0] == 200
    assert server.proc.poll() is None


def test_http11_without_host_is_400(server):
    got = exchange(server.port, b"GET /api/info HTTP/1.1\r\nAccept: */*\r\n\r\n")
    assert got == (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"Connection: close\r\n\r\n400 Bad Request")
    # HTTP/1.0 knows no Host requirement.
    got = exchange(server.port, b"GET /api/info HTTP/1.0\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200]


PART_HEAD = (b'--xx\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n'
             b"Content-Type: application/octet-stream\r\n\r\n")


@pytest.mark.parametrize("config,sent,status", [
    pytest.param(PW, b"--xx\r\n" + b"a" * 4096, 401, id="refused by the password guard"),
    pytest.param("transfer:\n    max_file_size: 1000\n", PART_HEAD + b"a" * 4096, 413,
                 id="a file part past the size limit"),
])
def test_refused_upload_is_answered_without_its_body(start_server, config, sent, status):
    """A refusal goes out at once and closes the connection: the server
    neither waits for nor reads the rest of the announced body."""
    s = start_server(config)
    body_length = 50 * 1024 * 1024
    c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    c.sendall(b"POST /api/upload?path=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: multipart/form-data; boundary=xx\r\n"
              b"Content-Length: %d\r\n\r\n" % body_length + sent)
    c.settimeout(5)  # far below the 30 s the server would wait for more of the body
    started = time.monotonic()
    answer = b""
    while b"\r\n\r\n" not in answer:
        b = c.recv(65536)
        assert b, answer
        answer += b
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer
    head = answer.split(b"\r\n\r\n")[0].lower()
    assert b"\r\nconnection: close" in head, head
    # ... and the connection ends instead of waiting for the body.
    c.settimeout(5)
    while c.recv(65536):
        pass
    assert time.monotonic() - started < 5
    c.close()
    assert s.request("GET", "/api/auth/status")[0] == 200


def test_many_idle_connections_are_held_while_new_requests_are_answered(server):
    """5,000 idle connections, some kept alive after a request, some that
    never sent a byte: all stay open, a new client is answered at once, and
    the server does not spend a thread on each. Once they have gone, the
    memory they took is handed back."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 6000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 5200:
        pytest.skip("descriptor limit too low for 5,000 connections")
    def rss():
        with open("/proc/%d/status" % server.proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) * 1024

    assert server.request("GET", "/api/info")[0] == 200
    before = rss()
    held = []
    try:
        for i in range(5000):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            held.append(s)
        # Some made a request, one after another, and are now kept alive.
        for s in held[::2]:
            s.sendall(b"GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            while not got.endswith(b"}"):
                b = s.recv(4096)
                assert b, got
                got += b
            assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
        started = time.monotonic()
        status, _, _ = server.request("GET", "/api/info")
        assert status == 200
        assert time.monotonic() - started < 2
        with open("/proc/%d/status" % server.proc.pid) as f:
            threads = int(next(line for line in f if line.startswith("Threads:")).split()[1])
        assert threads < 64, threads
        # Every one of them is still open: no answer, no close.
        for s in held:
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(1)
        during = rss()
    finally:
        for s in held:
            s.close()
    assert server.request("GET", "/api/info")[0] == 200
    if "ASAN_OPTIONS" in os.environ:
        return  # the sanitizer's allocator keeps freed memory in quarantine by design
    assert during - before > 4 << 20, (before, during)  # else the check below proves nothing
    deadline = time.monotonic() + 10
    while rss() - before > (during - before) / 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert rss() - before <= (during - before) / 2, (before, during, rss())
