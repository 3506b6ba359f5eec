"""GET /api/files (listing) and DELETE /api/files/... (deletion)."""
import json
import os
import re

import pytest
from conftest import touch

ENTRY = rb'\{"name":"%s","size":%d,"modified":"[0-9T:.+Z-]+"%s\}'


def error(status, code, message):
    return status, json.dumps({"error_code": code, "message": message}, separators=(",", ":")).encode()


def listing(server, query=""):
    status, _, body = server.request("GET", "/api/files" + query)
    return status, body


def test_listing_form_filters_and_order(server):
    touch(server, "b.txt", b"12345")
    touch(server, "B.txt")
    touch(server, "a<b>&c.txt", b"x")
    touch(server, ".hidden")
    os.makedirs(os.path.join(server.shared, "dir"))
    os.makedirs(os.path.join(server.shared, ".git"))
    os.symlink("b.txt", os.path.join(server.shared, "link.txt"))
    os.symlink("/", os.path.join(server.shared, "rootlink"))
    os.mkfifo(os.path.join(server.shared, "pipe"))
    with open(os.path.join(server.shared.encode(), b"bad\xff.txt"), "wb"):
        pass
    dir_size = os.stat(os.path.join(server.shared, "dir")).st_size

    status, body = listing(server)
    assert status == 200
    want = b"\\[" + b",".join([
        ENTRY % (b"B.txt", 0, b""),
        ENTRY % (rb"a\\u003cb\\u003e\\u0026c.txt", 1, b""),
        ENTRY % (b"b.txt", 5, b""),
        ENTRY % ("bad\ufffd.txt".encode(), 0, b""),
        ENTRY % (b"dir", dir_size, b',"is_dir":true'),
        ENTRY % (b"pipe", 0, b""),
    ]) + b"\\]"
    assert re.fullmatch(want, body), body
    assert listing(server, "?path=") == (200, body)


def test_modified_is_local_rfc3339_with_trimmed_fraction(server):
    path = touch(server, "t.txt")
    os.utime(path, ns=(0, 1_700_000_000_120_000_000))
    body = listing(server)[1]
    modified = json.loads(body)[0]["modified"]
    assert re.fullmatch(r"2023-11-1[45]T\d\d:\d\d:20\.12(Z|[+-]\d\d:\d\d)", modified), modified


def test_subfolder_and_empty_folder(server):
    touch(server, "sub/inner.txt", b"abc")
    os.makedirs(os.path.join(server.shared, "sub/empty"))
    status, body = listing(server, "?path=sub")
    assert status == 200
    assert [(e["name"], e.get("is_dir", False)) for e in json.loads(body)] == [("empty", True), ("inner.txt", False)]
    assert listing(server, "?path=sub%2Fempty") == (200, b"[]")
    assert listing(server, "?path=sub//empty") == (200, b"[]")


@pytest.mark.parametrize("query,message", [
    ("?path=sub/", "invalid path format"),
    ("?path=/sub", "invalid path format"),
    ("?path=../x", "filename contains '..'"),
    ("?path=.git", "hidden files not allowed"),
    ("?path=a%5Cb", "filename contains backslash"),
    ("?path=linked", "symlink not allowed"),
    ("?path=linked/deeper", "symlink not allowed"),
    ("?path=missing", "read directory: open {shared}/missing: no such file or directory"),
    ("?path=file.txt", "read directory: "),
])
def test_listing_errors(server, query, message):
    touch(server, "file.txt")
    os.makedirs(os.path.join(server.shared, "real/deeper"), exist_ok=True)
    os.symlink("real", os.path.join(server.shared, "linked"))
    status, body = listing(server, query)
    assert status == 500
    got = json.loads(body)
    assert list(got) == ["error_code", "message"]
    assert got["error_code"] == "LIST_FILES_ERROR"
    assert got["message"].startswith("Failed to list files: " + message.format(shared=server.shared))


# -- deletion ---------------------------------------------------------------

DELETE_ON = "features:\n    enable_delete: true\n"
DELETED = (200, b'{"message":"File deleted successfully"}')


@pytest.fixture
def deleter(start_server):
    s = start_server(DELETE_ON)
    touch(s, "top.txt")
    touch(s, "sub/a.txt")
    touch(s, "full/inner.txt")
    os.makedirs(os.path.join(s.shared, "empty"))
    touch(s, "target.txt")
    os.symlink("target.txt", os.path.join(s.shared, "link.txt"))
    return s


@pytest.mark.parametrize("path,want,gone", [
    ("/api/files/top.txt", DELETED, "top.txt"),
    ("/api/files/sub/a.txt", DELETED, "sub/a.txt"),
    ("/api/files/sub%2Fa.txt", DELETED, "sub/a.txt"),
    ("/api/files/empty", DELETED, "empty"),
    ("/api/files/missing.txt", error(404, "FILE_NOT_FOUND", "File not found"), None),
    ("/api/files/nodir/x.txt", error(404, "FILE_NOT_FOUND", "File not found"), None),
    ("/api/files/", error(500, "DELETE_ERROR", "Failed to delete file: filename is empty"), None),
    ("/api/files/.env", error(500, "DELETE_ERROR", "Failed to delete file: hidden files not allowed"), None),
    ("/api/files/link.txt", error(500, "DELETE_ERROR", "Failed to delete file: symlink not allowed"), None),
])
def test_delete(deleter, path, want, gone):
    before = set(os.listdir(deleter.shared))
    status, _, body = deleter.request("DELETE", path)
    assert (status, body) == want
    if gone:
        assert not os.path.lexists(os.path.join(deleter.shared, gone))
    else:
        assert set(os.listdir(deleter.shared)) == before


def test_delete_folder_with_contents_keeps_it(deleter):
    status, _, body = deleter.request("DELETE", "/api/files/full")
    assert (status, body) == error(
        500, "DELETE_ERROR",
        "Failed to delete file: delete file: remove %s/full: directory not empty" % deleter.shared)
    assert os.path.exists(os.path.join(deleter.shared, "full/inner.txt"))
