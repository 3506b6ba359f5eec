"""GET /api/archive: a stored ZIP of a folder that the common readers accept,
with a length known up front, byte ranges, resumption by the common download
tools, and a short body when the tree changes during the send."""
import hashlib
import io
import json
import os
import re
import socket
import subprocess
import time
import zipfile

import pytest

TREE = {
    "photos/a.jpg": os.urandom(300 * 1024),
    "photos/sub/b.txt": b"bee\n",
    "photos/sub/deeper/c.txt": b"sea",
    "photos/ünï cödé.txt": b"utf-8 name",
    "photos/zero": b"",
    "photos/.hidden": b"hidden",
    "photos/sub/.git/config": b"hidden folder",
    "top.txt": b"top",
}
EXPECTED = {  # what the archive of "photos" holds
    "a.jpg": TREE["photos/a.jpg"], "empty/": None, "sub/": None, "sub/b.txt": b"bee\n",
    "sub/deeper/": None, "sub/deeper/c.txt": b"sea", "zero": b"", "ünï cödé.txt": b"utf-8 name",
}


def make_tree(root, outside):
    for rel, data in TREE.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "photos", "empty"))
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "secret"), "w") as f:
        f.write("secret")
    os.symlink(outside, os.path.join(root, "photos", "linked-dir"))
    os.symlink(os.path.join(outside, "secret"), os.path.join(root, "photos", "linked-file"))


@pytest.fixture
def tree_server(server, tmp_path):
    make_tree(server.shared, str(tmp_path / "outside"))
    return server


def url(server, query):
    return "http://127.0.0.1:%d/api/archive?%s" % (server.port, query)


def contents(body):
    z = zipfile.ZipFile(io.BytesIO(body))
    assert z.testzip() is None
    out = {}
    for info in z.infolist():
        assert info.flag_bits & 0x800, info.filename
        assert info.compress_type == zipfile.ZIP_STORED
        out[info.filename] = None if info.is_dir() else z.read(info)
    return out


def test_archive_of_a_folder_opens_in_every_reader(tree_server, tmp_path):
    s = tree_server
    status, headers, body = s.request("GET", "/api/archive?path=photos")
    assert status == 200
    assert headers["Content-Type"] == "application/zip"
    assert headers["Content-Disposition"] == 'attachment; filename="photos.zip"'
    assert headers["Accept-Ranges"] == "bytes"
    assert int(headers["Content-Length"]) == len(body)
    assert re.fullmatch(r'"[0-9a-f]{32}"', headers["ETag"])
    assert headers["Last-Modified"].endswith(" GMT")
    assert contents(body) == EXPECTED  # no hidden names, no links, the empty folder kept

    z = zipfile.ZipFile(io.BytesIO(body))
    a = z.getinfo("a.jpg")
    assert a.date_time[:5] == time.localtime(os.stat(os.path.join(s.shared, "photos/a.jpg")).st_mtime)[:5]
    assert b"UT\x05\x00\x01" in a.extra  # extended timestamp

    path = tmp_path / "photos.zip"
    path.write_bytes(body)
    r = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "No errors detected" in r.stdout, r.stdout + r.stderr
    r = subprocess.run(["7z", "t", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "Everything is Ok" in r.stdout, r.stdout + r.stderr

    # The same tree gives the same bytes and validators.
    status2, headers2, body2 = s.request("GET", "/api/archive?path=photos")
    assert (status2, headers2["ETag"], body2) == (200, headers["ETag"], body)


@pytest.mark.parametrize("query,names,disposition", [
    ("path=photos&name=sub&name=a.jpg&name=a.jpg", {"a.jpg", "sub/", "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt"},
     "photos.zip"),
    ("", {"top.txt", "photos/", "photos/a.jpg", "photos/empty/", "photos/sub/", "photos/sub/b.txt",
          "photos/sub/deeper/", "photos/sub/deeper/c.txt", "photos/zero", "photos/ünï cödé.txt"}, "Pelmor.zip"),
    ("path=photos/sub/deeper", {"c.txt"}, "deeper.zip"),
    ("path=photos/empty", set(), "empty.zip"),
], ids=["selection", "whole share", "nested folder", "empty folder"])
def test_what_an_archive_holds(tree_server, query, names, disposition):
    status, headers, body = tree_server.request("GET", "/api/archive?" + query)
    assert status == 200, body
    assert set(contents(body)) == names
    assert headers["Content-Disposition"] == 'attachment; filename="%s"' % disposition


@pytest.mark.parametrize("query,status,code", [
    ("path=missing", 404, "FILE_NOT_FOUND"),
    ("path=top.txt", 409, "NOT_A_FOLDER"),
    ("path=../x", 400, "INVALID_FILENAME"),
    ("path=photos/linked-dir", 400, "INVALID_FILENAME"),
    ("path=photos&name=linked-file", 400, "INVALID_FILENAME"),
    ("path=photos&name=.hidden", 400, "INVALID_FILENAME"),
    ("path=photos&name=sub/b.txt", 400, "INVALID_FILENAME"),
    ("path=photos&name=nothing", 404, "FILE_NOT_FOUND"),
], ids=["missing", "a file", "traversal", "link folder", "link name", "hidden name", "nested name", "missing name"])
def test_refusals(tree_server, query, status, code):
    got, _, body = tree_server.request("GET", "/api/archive?" + query)
    assert (got, json.loads(body)["error_code"]) == (status, code)


def test_ranges_are_slices_of_the_whole(tree_server):
    s = tree_server
    # Ranges first, so the CRCs before them must be read, not remembered.
    ranges = [(0, 0), (100, 300 * 1024), (300 * 1024, None), (-200, None), (5, 5 + 64)]
    slices = []
    for a, b in ranges:
        wanted = "bytes=%d" % a if a < 0 else "bytes=%d-%s" % (a, "" if b is None else b)
        status, headers, body = s.request("GET", "/api/archive?path=photos", headers={"Range": wanted})
        assert status == 206, body
        slices.append((headers["Content-Range"], body))
    status, headers, whole = s.request("GET", "/api/archive?path=photos")
    n = len(whole)
    for (a, b), (content_range, body) in zip(ranges, slices):
        start = n + a if a < 0 else a
        end = n - 1 if b is None else b
        assert content_range == "bytes %d-%d/%d" % (start, end, n)
        assert body == whole[start:end + 1]

    status, headers, body = s.request("GET", "/api/archive?path=photos", headers={"Range": "bytes=%d-" % n})
    assert (status, headers["Content-Range"]) == (416, "bytes */%d" % n)
    status, _, body = s.request("GET", "/api/archive?path=photos", headers={"Range": "bytes=0-1,5-6"})
    assert status == 416

    etag, modified = headers_of(s)
    for validator in (etag, modified):
        status, _, body = s.request("GET", "/api/archive?path=photos",
                                    headers={"Range": "bytes=10-19", "If-Range": validator})
        assert (status, body) == (206, whole[10:20])
    with open(os.path.join(s.shared, "photos/sub/b.txt"), "ab") as f:
        f.write(b"more")
    status, _, body = s.request("GET", "/api/archive?path=photos", headers={"Range": "bytes=10-19", "If-Range": etag})
    assert status == 200 and len(body) == n + 4
    assert contents(body)["sub/b.txt"] == b"bee\nmore"


def headers_of(s):
    status, headers, _ = s.request("HEAD", "/api/archive?path=photos")
    assert status == 200
    return headers["ETag"], headers["Last-Modified"]


def cut_download(server, path, keep):
    """The first `keep` bytes of the body, then the connection drops."""
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < keep:
            got += sock.recv(65536)
    return got.split(b"\r\n\r\n", 1)[1][:keep]


def test_download_tools_resume_and_split(tree_server, tmp_path):
    s = tree_server
    with open(os.path.join(s.shared, "photos", "large.bin"), "wb") as f:
        f.write(os.urandom(12 << 20))  # large enough for aria2c to split into 8
    u = url(s, "path=photos")
    # Cut inside the large file's data before anything is known of it: the
    # resumed request must read what lies before its range for the CRC.
    cut = tmp_path / "curl.zip"
    cut.write_bytes(cut_download(s, "/api/archive?path=photos", 5 << 20))
    subprocess.run(["curl", "-sS", "-C", "-", "-o", str(cut), u], check=True, timeout=60)

    _, _, whole = s.request("GET", "/api/archive?path=photos")
    digest = hashlib.sha256(whole).hexdigest()
    assert contents(whole)["large.bin"] == open(os.path.join(s.shared, "photos", "large.bin"), "rb").read()

    def check(path):
        assert hashlib.sha256(path.read_bytes()).hexdigest() == digest

    check(cut)
    w = tmp_path / "wget.zip"
    w.write_bytes(whole[:len(whole) // 2])
    subprocess.run(["wget", "-q", "-c", "-O", str(w), u], check=True, timeout=60)
    check(w)
    subprocess.run(["aria2c", "-q", "-x8", "-s8", "-k1M", "--min-split-size=1M", "--allow-overwrite=true",
                    "-d", str(tmp_path), "-o", "aria.zip", u], check=True, timeout=60)
    check(tmp_path / "aria.zip")


def test_a_first_run_over_files_changed_long_ago(server, tmp_path):
    """Files whose time is settled have their CRCs read ahead of their data:
    the first archive opens cleanly and equals the one sent once they are known."""
    d = os.path.join(server.shared, "old")
    os.makedirs(d)
    files = {"f%02d.bin" % i: os.urandom((90 + 37 * i) * 1024) for i in range(12)}
    for name, data in files.items():
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (1_600_000_000, 1_600_000_000 + len(data) % 7))
    first = server.request("GET", "/api/archive?path=old")
    again = server.request("GET", "/api/archive?path=old")
    assert first[0] == again[0] == 200
    assert contents(first[2]) == files
    assert first[2] == again[2]
    path = tmp_path / "old.zip"
    path.write_bytes(first[2])
    r = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "No errors detected" in r.stdout, r.stdout + r.stderr


def test_a_file_that_grows_during_the_send_gives_a_short_body(server):
    big = os.path.join(server.shared, "f", "big.bin")
    os.makedirs(os.path.dirname(big))
    with open(big, "wb") as f:
        f.truncate(256 << 20)  # sparse: quick to make, too large for the socket buffers
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.sendall(b"GET /api/archive?path=f HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += sock.recv(65536)
    head, body = got.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    time.sleep(0.3)
    with open(big, "ab") as f:
        f.write(b"grown")
    sock.settimeout(30)
    received = len(body)
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        received += len(chunk)
    sock.close()
    assert received < length
    # Nothing after the file's data went out: no descriptor, no central directory.
    assert received <= length - 16 - 22


def test_zip64_for_a_5_gib_file(server, tmp_path):
    """The 5 GiB file is sparse; only the pieces around the data travel, and
    the copy assembled from them (holes are zeros on both sides) is read by
    zipfile. (7z t reads all 5 GiB: about 50 s here, too slow for the suite.)"""
    folder = os.path.join(server.shared, "huge")
    os.makedirs(folder)
    size = 5 << 30
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        f.truncate(size)
    with open(os.path.join(folder, "small.txt"), "wb") as f:
        f.write(b"after the big one")
    status, headers, _ = server.request("HEAD", "/api/archive?path=huge")
    total = int(headers["Content-Length"])
    assert total > size
    _, _, head = server.request("GET", "/api/archive?path=huge", headers={"Range": "bytes=0-4095"})
    status, _, tail = server.request("GET", "/api/archive?path=huge",
                                     headers={"Range": "bytes=%d-" % (total - 4096)}, timeout=120)
    assert status == 206 and len(tail) == 4096
    copy = tmp_path / "huge.zip"
    with open(copy, "wb") as f:
        f.truncate(total)
        f.write(head)
        f.seek(total - 4096)
        f.write(tail)
    z = zipfile.ZipFile(copy)
    infos = {i.filename: i for i in z.infolist()}
    assert infos["big.bin"].file_size == size
    assert infos["small.txt"].header_offset > 0xFFFFFFFF
    assert z.read("small.txt") == b"after the big one"


def test_password_and_folder_tokens(start_server, tmp_path):
    s = start_server("security:\n    password: s3cret\n")
    make_tree(s.shared, str(tmp_path / "outside"))
    status, _, _ = s.request("GET", "/api/archive?path=photos")
    assert status == 401
    status, _, body = s.request("GET", "/api/archive?path=photos", password="s3cret")
    assert status == 200 and contents(body) == EXPECTED

    for query, path, name in (("filename=photos", "photos", "a.jpg"), ("folder=", "", "top.txt")):
        status, _, raw = s.request("GET", "/api/download-token?" + query, password="s3cret")
        assert status == 200, raw
        token = json.loads(raw)["token"]
        status, _, body = s.request("GET", "/api/archive?token=%s&path=%s&name=%s" % (token, path, name))
        assert status == 200, body
        assert len(contents(body)) == 1
        status, _, body = s.request("GET", "/api/archive?token=%s&path=%s" % (token, path))
        assert status == 401, "a token buys one download"
    # A token for one folder opens no other.
    _, _, raw = s.request("GET", "/api/download-token?filename=photos/sub", password="s3cret")
    status, _, _ = s.request("GET", "/api/archive?token=%s&path=photos" % json.loads(raw)["token"])
    assert status == 401
