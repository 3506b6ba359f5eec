"""Large JSON answers in gzip for clients that accept it; files, ranges,
small answers and other clients get the bytes as they are."""
import gzip
import json
import os

import pytest

ENTRIES = 200  # a listing of about 20 KB


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    import conftest
    home = tmp_path_factory.mktemp("home")
    s = conftest.Server(home, conftest.free_port())
    for i in range(ENTRIES):
        with open(os.path.join(s.shared, "entry-%04d-%s.txt" % (i, "é" * (i % 5))), "wb") as f:
            f.write(b"x" * i)
    # A JSON file large enough to be coded if files were.
    with open(os.path.join(s.shared, "data.json"), "w") as f:
        json.dump([{"n": i} for i in range(2000)], f)
    yield s
    s.proc.kill()
    s.wait_exit()


def plain_listing(srv):
    status, headers, body = srv.request("GET", "/api/files", headers={"Accept-Encoding": "identity"})
    assert status == 200 and headers["Content-Encoding"] is None
    assert len(json.loads(body)) == ENTRIES + 1
    return body


@pytest.mark.parametrize("accept,coded", [
    (None, False),  # http.client then asks for identity
    ("gzip", True),
    ("GZIP", True),
    ("x-gzip", True),
    ("gzip, deflate, br, zstd", True),
    ("*", True),
    ("gzip;q=0", False),
    ("*;q=0", False),
    ("br", False),
    ("deflate", False),
    ("identity;q=1, gzip;q=0.5", False),
    ("gzip;q=0.001, identity;q=0", True),
])
def test_listing_coding_follows_accept_encoding(srv, accept, coded):
    plain = plain_listing(srv)
    status, headers, body = srv.request("GET", "/api/files",
                                        headers={"Accept-Encoding": accept} if accept is not None else None)
    assert status == 200
    assert "Accept-Encoding" in headers.get_all("Vary")
    assert "Origin" in headers.get_all("Vary")  # the field the guards add stays
    assert int(headers["Content-Length"]) == len(body)
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    if coded:
        assert headers["Content-Encoding"] == "gzip"
        assert len(body) < len(plain) // 3
        assert gzip.decompress(body) == plain
    else:
        assert headers["Content-Encoding"] is None
        assert body == plain


def test_head_names_the_coded_length(srv):
    _, got, body = srv.request("GET", "/api/files", headers={"Accept-Encoding": "gzip"})
    status, headers, head_body = srv.request("HEAD", "/api/files", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and head_body == b""
    assert headers["Content-Encoding"] == "gzip"
    assert int(headers["Content-Length"]) == len(body) == int(got["Content-Length"])


@pytest.mark.parametrize("method,path,headers,want", [
    ("GET", "/api/auth/status", {}, 200),  # a small JSON answer
    ("GET", "/api/files?path=nowhere", {}, 500),  # a small error
    ("GET", "/files/data.json", {}, 200),  # a file
    ("GET", "/files/data.json", {"Range": "bytes=0-4095"}, 206),  # a part of one
])
def test_answers_left_as_they_are(srv, method, path, headers, want):
    _, _, plain = srv.request(method, path, headers={**headers, "Accept-Encoding": "identity"})
    status, got, body = srv.request(method, path, headers={**headers, "Accept-Encoding": "gzip;q=1"})
    assert status == want
    assert got["Content-Encoding"] is None
    assert "Accept-Encoding" not in (got.get_all("Vary") or [])
    assert body == plain


def test_keep_alive_after_coded_answers(srv):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    try:
        bodies = []
        for accept in ("gzip", "identity", "gzip"):
            conn.request("GET", "/api/files", headers={"Accept-Encoding": accept})
            r = conn.getresponse()
            body = r.read()
            bodies.append(gzip.decompress(body) if r.headers["Content-Encoding"] == "gzip" else body)
        assert bodies[0] == bodies[1] == bodies[2]
    finally:
        conn.close()
