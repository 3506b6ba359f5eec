"""GET /files/...: whole files with conditional requests and content types,
single byte ranges, and the handler's own refusals."""
import hashlib
import json
import os
import socket
import urllib.parse

import pytest

MTIME_NS = 784887151_900_000_000  # Tue, 15 Nov 1994 08:12:31.9 GMT
LAST_MODIFIED = "Tue, 15 Nov 1994 08:12:31 GMT"
DIGITS = bytes(b"0123456789"[i % 10] for i in range(1000))  # 1000 bytes of text
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4  # binary from byte 8 on


def put(server, name, data=b"", mtime_ns=MTIME_NS):
    path = os.path.join(server.shared, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(mtime_ns, mtime_ns))
    return path


def get(server, name, headers=None, quote=True):
    return server.request("GET", "/files/" + (urllib.parse.quote(name, safe="/") if quote else name),
                          headers=headers)


def error(status, code, message):
    return status, json.dumps({"error_code": code, "message": message}, separators=(",", ":")).encode()


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    """One server for the read-only cases; each test uses its own names."""
    import conftest
    home = tmp_path_factory.mktemp("home")
    s = conftest.Server(home, conftest.free_port())
    yield s
    s.proc.kill()
    s.wait_exit()


def test_whole_file_from_a_subfolder(srv):
    put(srv, "sub/a.txt", b"hello\n")
    status, h, body = get(srv, "sub/a.txt")
    assert (status, body) == (200, b"hello\n")
    assert h["Content-Disposition"] == 'attachment; filename="a.txt"'
    assert h["Accept-Ranges"] == "bytes"
    assert h["Content-Type"] == "text/plain; charset=utf-8"
    assert h["Content-Length"] == "6"
    assert h["Last-Modified"] == LAST_MODIFIED


def test_large_file_arrives_intact(srv):
    data = os.urandom(1 << 20) * 12
    put(srv, "big.bin", data)
    status, h, body = get(srv, "big.bin")
    assert status == 200 and h["Content-Length"] == str(len(data))
    assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
    start = 5_000_001
    status, h, body = get(srv, "big.bin", {"Range": "bytes=%d-%d" % (start, start + 3_000_000)})
    assert status == 206 and body == data[start:start + 3_000_001]


@pytest.mark.parametrize("name,want", [
    ('say "hi".txt', "attachment; filename=\"say \\\"hi\\\".txt\"; filename*=UTF-8''say%20%22hi%22.txt"),
    ("报告.txt", "attachment; filename=\"__.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt"),
    ("plain name.txt", 'attachment; filename="plain name.txt"'),
])
def test_content_disposition_is_safe_for_any_name(srv, name, want):
    put(srv, name, b"x")
    status, h, _ = get(srv, name)
    assert status == 200
    assert h["Content-Disposition"] == want


def test_index_html_is_served_like_any_file(srv):
    put(srv, "site/index.html", b"<html>hi</html>")
    status, h, body = get(srv, "site/index.html")
    assert (status, body) == (200, b"<html>hi</html>")
    assert "Location" not in h
    assert h["Content-Type"] == "text/html; charset=utf-8"


@pytest.mark.parametrize("name,data,ctype", [
    ("m/page.HTML", b"plain words", "text/html; charset=utf-8"),  # extension wins over contents
    ("m/style.css", b"", "text/css; charset=utf-8"),
    ("m/pic.png", b"not a png at all", "image/png"),
    ("m/data.json", b"{}", "application/json"),
    ("m/noext", b"<!DOCTYPE html><p>x", "text/html; charset=utf-8"),  # sniffed
    ("m/doc.zzq", b"%PDF-1.7 ...", "application/pdf"),
    ("m/blob.zzq", bytes(range(256)), "application/octet-stream"),
    ("m/words.zzq", b"just some words", "text/plain; charset=utf-8"),
    ("m/empty", b"", "text/plain; charset=utf-8"),
])
def test_content_type_by_extension_then_sniffing(srv, name, data, ctype):
    put(srv, name, data)
    status, h, body = get(srv, name)
    assert (status, body) == (200, data)
    assert h["Content-Type"] == ctype
    assert h["Content-Length"] == str(len(data))


def test_head_answers_like_the_download(srv):
    put(srv, "h.txt", b"abc")
    status, h, body = srv.request("HEAD", "/files/h.txt")
    assert (status, body, h["Content-Length"]) == (200, b"", "3")


@pytest.mark.parametrize("setup,path,want", [
    (None, "", error(400, "INVALID_FILENAME", "Invalid filename: filename is empty")),
    (None, "e/.env", error(400, "INVALID_FILENAME", "Invalid filename: hidden files not allowed")),
    (None, "e/old..notes.txt", error(400, "INVALID_FILENAME", "Invalid filename: filename contains '..'")),
    ("link", "e/link.txt", error(400, "INVALID_FILENAME", "Invalid filename: symlink not allowed")),
    ("dirlink", "e/linkdir/t.txt", error(400, "INVALID_FILENAME", "Invalid filename: symlink not allowed")),
    ("dirlink", "e/linkdir/none.txt", error(400, "INVALID_FILENAME", "Invalid filename: symlink not allowed")),
    (None, "e/missing.txt", error(404, "FILE_NOT_FOUND", "File not found")),
    (None, "e/missingdir/x.txt", error(404, "FILE_NOT_FOUND", "File not found")),
    ("file", "e/f.txt/x", error(500, "STAT_ERROR", "Failed to stat file")),
    ("dir", "e/folder", error(400, "INVALID_FILE_TYPE", "Not a regular file")),
    ("fifo", "e/pipe", error(400, "INVALID_FILE_TYPE", "Not a regular file")),
])
def test_refusals(srv, setup, path, want):
    base = os.path.join(srv.shared, "e")
    os.makedirs(base, exist_ok=True)
    if setup == "link" and not os.path.lexists(os.path.join(base, "link.txt")):
        put(srv, "e/target.txt", b"secret")
        os.symlink("target.txt", os.path.join(base, "link.txt"))
    elif setup == "dirlink" and not os.path.lexists(os.path.join(base, "linkdir")):
        put(srv, "e/real/t.txt", b"secret")
        os.symlink("real", os.path.join(base, "linkdir"))
    elif setup == "file":
        put(srv, "e/f.txt", b"x")
    elif setup == "dir":
        os.makedirs(os.path.join(base, "folder"), exist_ok=True)
    elif setup == "fifo" and not os.path.exists(os.path.join(base, "pipe")):
        os.mkfifo(os.path.join(base, "pipe"))
    for h in ({}, {"Range": "bytes=0-1"}):  # the checks come before the range
        status, headers, body = get(srv, path, h)
        assert (status, body) == want
        assert headers["Content-Type"] == "application/json; charset=utf-8"
        assert "Content-Disposition" not in headers


def test_a_zero_byte_in_the_name_is_refused_not_cut_short(srv):
    put(srv, "z/f.txt", b"x")
    status, _, body = get(srv, "z/f.txt\0.html")
    assert status == 400
    assert json.loads(body)["error_code"] == "INVALID_FILENAME"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_gets_the_plain_text_answer(srv):
    os.chmod(put(srv, "locked.txt", b"x"), 0)
    status, h, body = get(srv, "locked.txt")
    assert (status, body) == (403, b"403 Forbidden\n")
    assert h["Content-Type"] == "text/plain; charset=utf-8"
    assert h["X-Content-Type-Options"] == "nosniff"
    assert h["Content-Disposition"] == 'attachment; filename="locked.txt"'


# -- byte ranges ---------------------------------------------------------

@pytest.mark.parametrize("value,start,end", [
    ("bytes=0-499", 0, 499),
    ("bytes=500-", 500, 999),
    ("bytes=-200", 800, 999),
    ("bytes=900-5000", 900, 999),
    ("bytes=999-999", 999, 999),
    ("bytes=-1000", 0, 999),
    ("bytes= 10-19 ,", 10, 19),
    ("bytes=+5-+6", 5, 6),
])
def test_single_range(srv, value, start, end):
    put(srv, "r/digits.txt", DIGITS)
    whole = get(srv, "r/digits.txt")[1]
    status, h, body = get(srv, "r/digits.txt", {"Range": value, "If-Modified-Since": "Mon, 14 Nov 1994 08:12:31 GMT"})
    assert status == 206
    assert body == DIGITS[start:end + 1]
    assert h["Content-Range"] == "bytes %d-%d/1000" % (start, end)
    assert h["Content-Length"] == str(end - start + 1)
    assert h["Accept-Ranges"] == "bytes"
    assert h["Content-Type"] == "text/plain; charset=utf-8"
    # A part of the file is named like the whole: never shown as a page.
    for name in ("Content-Disposition", "Last-Modified", "ETag"):
        assert h[name] == whole[name], name


@pytest.mark.parametrize("name,data,value,ctype", [
    ("r/pic.png", PNG, "bytes=0-99", "image/png"),
    ("r/pic.png", PNG, "bytes=500-599", "image/png"),
    ("r/noext", b"<html><body>" + b"x" * 600, "bytes=0-99", "text/html; charset=utf-8"),
    ("r/noext", b"<html><body>" + b"x" * 600, "bytes=500-599", "text/html; charset=utf-8"),  # not re-sniffed
    ("r/page.html", b"plain words " * 50, "bytes=0-20", "text/html; charset=utf-8"),
], ids=["png-head", "png-middle", "sniffed-head", "sniffed-middle", "by-extension"])
def test_range_content_type_is_the_whole_files(srv, name, data, value, ctype):
    put(srv, name, data)
    assert get(srv, name)[1]["Content-Type"] == ctype
    status, h, _ = get(srv, name, {"Range": value})
    assert status == 206
    assert h["Content-Type"] == ctype
    assert h["Content-Disposition"].startswith("attachment;")


INVALID = error(416, "INVALID_RANGE", "Invalid range")


@pytest.mark.parametrize("value,want,content_range", [
    ("bytes=1000-", INVALID, "bytes */1000"),
    ("bytes=-1001", INVALID, "bytes */1000"),
    ("bytes=-0", INVALID, "bytes */1000"),
    ("bytes=500-400", INVALID, "bytes */1000"),
    ("bytes=", INVALID, "bytes */1000"),
    ("Bytes=0-1", INVALID, "bytes */1000"),
    ("bytes 0-1", INVALID, "bytes */1000"),
    ("bytes=a-1", INVALID, "bytes */1000"),
    ("bytes=0-1-2", INVALID, "bytes */1000"),
    ("bytes=0-1,x", INVALID, "bytes */1000"),  # a bad piece among good ones
    ("bytes=0-1,5-6", error(416, "MULTIPLE_RANGES", "Multiple ranges not supported"), None),
    ("bytes=0-1,0-1", error(416, "MULTIPLE_RANGES", "Multiple ranges not supported"), None),
])
def test_unsatisfiable_and_multiple_ranges(srv, value, want, content_range):
    put(srv, "r/digits.txt", DIGITS)
    status, h, body = get(srv, "r/digits.txt", {"Range": value})
    assert (status, body) == want
    assert h.get("Content-Range") == content_range


@pytest.mark.parametrize("value", ["bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"])
def test_empty_file(srv, value):
    put(srv, "r/empty.txt", b"")
    status, h, body = get(srv, "r/empty.txt", {"Range": value})
    assert (status, body) == INVALID
    assert h["Content-Range"] == "bytes */0"
    status, h, body = get(srv, "r/empty.txt")
    assert (status, body) == (200, b"")
    assert h["Content-Length"] == "0"


def test_range_answers_keep_the_connection_usable(srv):
    put(srv, "r/digits.txt", DIGITS)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as c:
        req = "GET /files/r/digits.txt HTTP/1.1\r\nHost: x\r\nRange: %s\r\n\r\n"
        c.sendall((req % "bytes=0-9" + req % "bytes=990-").encode())
        got = b""
        while got.count(b"HTTP/1.1 206") < 2 or not got.endswith(DIGITS[990:]):
            chunk = c.recv(65536)
            assert chunk, got
            got += chunk
    assert got.count(b"Content-Range: bytes 0-9/1000") == 1
    assert got.count(b"Content-Range: bytes 990-999/1000") == 1


# -- conditional requests on the whole file ------------------------------

@pytest.mark.parametrize("headers,status", [
    ({"If-Modified-Since": LAST_MODIFIED}, 304),
    ({"If-Modified-Since": "Tuesday, 15-Nov-94 08:12:31 GMT"}, 304),
    ({"If-Modified-Since": "Tue Nov 15 08:12:31 1994"}, 304),
    ({"If-Modified-Since": "Tue, 15 Nov 1994 08:12:30 GMT"}, 200),
    ({"If-Modified-Since": "not a date"}, 200),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": '"abc"', "If-Modified-Since": LAST_MODIFIED}, 200),
    ({"If-Match": "*"}, 200),
    ({"If-Match": '"abc"'}, 412),
    ({"If-Unmodified-Since": "Tue, 15 Nov 1994 08:12:30 GMT"}, 412),
    ({"If-Unmodified-Since": LAST_MODIFIED}, 200),
    ({"If-Match": "*", "If-Unmodified-Since": "Tue, 15 Nov 1994 08:12:30 GMT"}, 200),
    ({"If-Match": '"abc"', "If-None-Match": "*"}, 412),
])
def test_conditional_requests(srv, headers, status):
    put(srv, "c/page.txt", b"contents")
    st, h, body = get(srv, "c/page.txt", headers)
    assert st == status
    # Kept on every answer: the handler's two headers and the time.
    assert h["Last-Modified"] == LAST_MODIFIED
    assert h["Content-Disposition"] == 'attachment; filename="page.txt"'
    assert h["Accept-Ranges"] == "bytes"
    if status == 200:
        assert body == b"contents"
    elif status == 304:
        assert body == b""
        assert "Content-Type" not in h and "Content-Length" not in h
    else:
        assert body == b""


def test_epoch_time_has_no_last_modified(srv):
    put(srv, "c/old.txt", b"x", mtime_ns=0)
    status, h, _ = get(srv, "c/old.txt", {"If-Modified-Since": LAST_MODIFIED})
    assert status == 200
    assert "Last-Modified" not in h


def test_percent_encoded_slash_names_a_subfolder(srv):
    put(srv, "p/q.txt", b"q")
    status, h, body = get(srv, "p%2Fq.txt", quote=False)
    assert (status, body) == (200, b"q")
    assert h["Content-Disposition"] == 'attachment; filename="q.txt"'


# -- validators: ETag, If-Range, If-None-Match ---------------------------

ETAG_FORM = r'"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\.[0-9a-f]+"'


def test_etag_is_strong_and_changes_when_the_file_is_replaced(srv):
    import re
    put(srv, "v/same.txt", b"version one")
    first = get(srv, "v/same.txt")[1]["ETag"]
    assert re.fullmatch(ETAG_FORM, first), first
    assert get(srv, "v/same.txt")[1]["ETag"] == first  # stable while nothing changes
    # Replaced by a file of the same size and time: another inode, another tag.
    tmp = put(srv, "v/other.txt", b"version two")
    os.replace(tmp, os.path.join(srv.shared, "v/same.txt"))
    assert get(srv, "v/same.txt")[1]["ETag"] != first
    # Changed in place, same size: another time, another tag.
    before = get(srv, "v/same.txt")[1]["ETag"]
    put(srv, "v/same.txt", b"version 3!!", mtime_ns=MTIME_NS + 5)
    assert get(srv, "v/same.txt")[1]["ETag"] != before


def test_resume_after_replacement_gets_the_whole_new_file(srv):
    """A client resuming with If-Range never gets old and new bytes spliced."""
    put(srv, "v/movie.bin", b"A" * 1000)
    h = get(srv, "v/movie.bin")[1]
    etag, date = h["ETag"], h["Last-Modified"]
    put(srv, "v/movie.bin", b"B" * 1000, mtime_ns=MTIME_NS + 10**9)  # rewritten a second later
    new_date = get(srv, "v/movie.bin")[1]["Last-Modified"]
    for validator, status in [(etag, 200), (date, 200), ("W/" + etag, 200), ("not a validator", 200),
                              (new_date, 206), (get(srv, "v/movie.bin")[1]["ETag"], 206)]:
        st, h, body = get(srv, "v/movie.bin", {"Range": "bytes=500-", "If-Range": validator})
        assert st == status, validator
        assert body == (b"B" * 1000 if status == 200 else b"B" * 500)
        assert h["Content-Disposition"] == 'attachment; filename="movie.bin"'
        if status == 200:
            assert "Content-Range" not in h and h["Content-Length"] == "1000"


def test_conditional_requests_by_etag(srv):
    put(srv, "v/cond.txt", b"contents")
    etag = get(srv, "v/cond.txt")[1]["ETag"]
    cases = [
        ({"If-None-Match": etag}, 304),
        ({"If-None-Match": "W/" + etag}, 304),              # weak comparison
        ({"If-None-Match": '"other", ' + etag}, 304),
        ({"If-None-Match": '"other"'}, 200),
        ({"If-None-Match": etag, "Range": "bytes=0-1"}, 304),
        ({"If-Modified-Since": LAST_MODIFIED, "Range": "bytes=0-1"}, 304),
        ({"If-Match": etag}, 200),
        ({"If-Match": "W/" + etag}, 412),                    # strong comparison
        ({"If-Match": '"other"', "Range": "bytes=0-1"}, 412),
        ({"If-Match": etag, "Range": "bytes=0-1"}, 206),
    ]
    for headers, status in cases:
        st, h, body = get(srv, "v/cond.txt", headers)
        assert st == status, headers
        assert h["ETag"] == etag
        assert h["Content-Disposition"] == 'attachment; filename="cond.txt"'
        if status == 304:
            assert body == b"" and "Content-Type" not in h

