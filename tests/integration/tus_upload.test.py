"""Resumable uploads (tus 1.0.0) at /api/uploads: a real client (tuspy),
the protocol's refusals, broken connections, concurrent requests and a
server killed in the middle of a large upload."""
import base64
import hashlib
import json
import os
import socket
import time
from email.utils import parsedate_to_datetime

import pytest
from tusclient import client as tus_client

from conftest import read_answer

TUS = {"Tus-Resumable": "1.0.0"}
OCTETS = "application/offset+octet-stream"
HIDDEN = ".pelmor-resumable"


def metadata(**pairs):
    return ",".join(k + " " + base64.b64encode(v.encode()).decode() for k, v in pairs.items())


def create(server, length, meta=None, headers=None, body=None):
    h = dict(TUS)
    h["Upload-Length"] = str(length)
    h["Upload-Metadata"] = metadata(filename="f.bin") if meta is None else meta
    h.update(headers or {})
    return server.request("POST", "/api/uploads", body=body, headers=h)


def new_upload(server, length, **meta):
    status, headers, body = create(server, length, metadata(**meta) if meta else None)
    assert status == 201, body
    return headers["Location"]


def patch(server, url, offset, data, headers=None):
    h = dict(TUS, **{"Content-Type": OCTETS, "Upload-Offset": str(offset)})
    h.update(headers or {})
    return server.request("PATCH", url, body=data, headers=h)


def offset_of(server, url):
    status, headers, _ = server.request("HEAD", url, headers=TUS)
    assert status == 200
    return int(headers["Upload-Offset"])


def sha1_header(data):
    return {"Upload-Checksum": "sha1 " + base64.b64encode(hashlib.sha1(data).digest()).decode()}


def names(server):
    status, _, body = server.request("GET", "/api/files")
    assert status == 200
    return sorted(e["name"] for e in json.loads(body))


def open_patch(port, url, offset, length, first):
    """A PATCH whose body is sent only in part; the socket stays open."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nContent-Type: %s\r\n"
               "Upload-Offset: %d\r\nContent-Length: %d\r\n\r\n" % (url, port, OCTETS, offset, length)).encode()
              + first)
    return s


def wait_offset(server, url, want, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if offset_of(server, url) == want:
            return
        time.sleep(0.05)
    assert offset_of(server, url) == want


def receiving(server, url):
    """Whether the server holds the upload's data file open, as it does
    only while a PATCH of it is under way."""
    part = os.path.realpath(os.path.join(server.shared, HIDDEN, url.rsplit("/", 1)[1] + ".part"))
    fds = "/proc/%d/fd" % server.proc.pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == part:
                return True
        except FileNotFoundError:
            pass
    return False


def test_discovery_and_version(server):
    status, headers, _ = server.request("OPTIONS", "/api/uploads")
    assert status == 204
    assert headers["Tus-Resumable"] == "1.0.0" and headers["Tus-Version"] == "1.0.0"
    assert int(headers["Tus-Max-Size"]) == 10737418240
    assert set(headers["Tus-Extension"].split(",")) >= {"creation", "creation-with-upload", "termination",
                                                        "expiration", "checksum"}
    # A page of another device asks first; the tus headers must be allowed and readable.
    status, headers, _ = server.request("OPTIONS", "/api/uploads/x", headers={
        "Origin": "http://192.168.1.20:8080", "Access-Control-Request-Method": "PATCH"})
    assert status == 204
    assert "PATCH" in headers["Access-Control-Allow-Methods"] and "HEAD" in headers["Access-Control-Allow-Methods"]
    for h in ("Upload-Offset", "Upload-Metadata", "Upload-Checksum", "Tus-Resumable"):
        assert h in headers["Access-Control-Allow-Headers"]
    for h in ("Location", "Upload-Offset", "Upload-Final-Name", "Tus-Version"):
        assert h in headers["Access-Control-Expose-Headers"]
    for version in (None, "0.2.2"):
        h = {"Upload-Length": "1", "Upload-Metadata": metadata(filename="a")}
        if version:
            h["Tus-Resumable"] = version
        status, headers, _ = server.request("POST", "/api/uploads", headers=h)
        assert (status, headers["Tus-Version"], headers["Tus-Resumable"]) == (412, "1.0.0", "1.0.0")
    # A page of a foreign site is refused before anything else, still naming the protocol.
    status, headers, _ = create(server, 1, headers={"Origin": "http://evil.example"})
    assert (status, headers["Tus-Resumable"]) == (403, "1.0.0")
    assert os.listdir(server.shared) == []


def test_tuspy_uploads_in_chunks_with_checksums_and_resumes(server, tmp_path):
    data = os.urandom(3 * 1024 * 1024 + 17)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    c = tus_client.TusClient("http://127.0.0.1:%d/api/uploads" % server.port)
    up = c.uploader(str(src), chunk_size=1024 * 1024, metadata={"filename": "photo é.bin"}, upload_checksum=True)
    up.upload_chunk()
    assert offset_of(server, up.url) == 1024 * 1024
    # While open, the upload shows nowhere.
    assert names(server) == []
    # A new client resumes from the offset the server tells.
    again = c.uploader(str(src), url=up.url, chunk_size=1024 * 1024, upload_checksum=True)
    assert again.offset == 1024 * 1024
    again.upload()
    with open(os.path.join(server.shared, "photo é.bin"), "rb") as f:
        assert f.read() == data
    assert os.listdir(server.shared) == ["photo é.bin"]


def test_head_patch_and_the_final_name(start_server):
    s = start_server("transfer:\n    conflict_policy: rename\n")
    os.makedirs(os.path.join(s.shared, "sub dir"))
    open(os.path.join(s.shared, "sub dir", "a b.txt"), "w").close()
    url = new_upload(s, 10, filename="a b.txt", path="/sub dir/", other="ignored")
    assert url.startswith("/api/uploads/")
    status, headers, _ = s.request("HEAD", url, headers=TUS)
    assert status == 200
    assert (headers["Upload-Offset"], headers["Upload-Length"], headers["Cache-Control"]) == ("0", "10", "no-store")
    assert headers["Tus-Resumable"] == "1.0.0"
    expires = parsedate_to_datetime(headers["Upload-Expires"]).timestamp()
    assert abs(expires - (time.time() + 24 * 3600)) < 120
    status, headers, _ = patch(s, url, 0, b"01234")
    assert (status, headers["Upload-Offset"]) == (204, "5")
    assert "Upload-Final-Name" not in headers
    status, headers, _ = patch(s, url, 5, b"56789")
    assert (status, headers["Upload-Offset"], headers["Upload-Final-Name"]) == (204, "10", "sub%20dir/a%20b%20%281%29.txt")
    with open(os.path.join(s.shared, "sub dir", "a b (1).txt"), "rb") as f:
        assert f.read() == b"0123456789"
    assert sorted(os.listdir(s.shared)) == ["sub dir"]
    # creation-with-upload, the whole file in the creation request.
    status, headers, _ = create(s, 3, metadata(filename="one.txt"), {"Content-Type": OCTETS}, b"abc")
    assert (status, headers["Upload-Offset"], headers["Upload-Final-Name"]) == (201, "3", "one.txt")
    assert open(os.path.join(s.shared, "one.txt"), "rb").read() == b"abc"
    # An empty file is complete when created.
    status, headers, _ = create(s, 0, metadata(filename="empty.txt"))
    assert (status, headers["Upload-Final-Name"]) == (201, "empty.txt")
    assert sorted(os.listdir(s.shared)) == ["empty.txt", "one.txt", "sub dir"]


@pytest.mark.parametrize("length,meta,headers,status,code", [
    (5, "", {}, 400, "INVALID_FILENAME"),
    (5, metadata(name="a.txt"), {}, 400, "INVALID_FILENAME"),
    (5, metadata(filename="../a.txt"), {}, 400, "INVALID_FILENAME"),
    (5, metadata(filename=".hidden"), {}, 400, "INVALID_FILENAME"),
    (5, metadata(filename="a/b.txt"), {}, 400, "INVALID_FILENAME"),
    (5, metadata(filename=HIDDEN), {}, 400, "INVALID_FILENAME"),
    (5, "filename !!!!", {}, 400, "INVALID_METADATA"),
    (5, metadata(filename="a.txt", path="../x"), {}, 400, "INVALID_PATH"),
    (5, metadata(filename="a.txt", path=HIDDEN), {}, 400, "INVALID_PATH"),
    (5, metadata(filename="a.txt", path="missing"), {}, 404, "FOLDER_NOT_FOUND"),
    (1001, None, {}, 413, "FILE_TOO_LARGE"),
    ("-1", None, {}, 400, "INVALID_UPLOAD_LENGTH"),
    (None, None, {"Upload-Defer-Length": "1"}, 400, "DEFER_LENGTH_UNSUPPORTED"),
], ids=["no metadata", "no filename", "dot-dot", "hidden", "slash", "our folder", "bad base64", "path dot-dot",
        "path into our folder", "missing folder", "over the limit", "negative length", "deferred length"])
def test_creation_refusals(start_server, length, meta, headers, status, code):
    s = start_server("transfer:\n    max_file_size: 1000\n")
    h = dict(TUS, **headers)
    if length is not None:
        h["Upload-Length"] = str(length)
    h["Upload-Metadata"] = metadata(filename="f.bin") if meta is None else meta
    got, answer_headers, body = s.request("POST", "/api/uploads", headers=h)
    assert (got, json.loads(body)["error_code"]) == (status, code), body
    assert answer_headers["Tus-Resumable"] == "1.0.0"
    assert os.listdir(s.shared) == []


def test_free_space_is_checked(start_server):
    s = start_server("transfer:\n    max_file_size: 9223372036854775807\n")
    free = os.statvfs(s.shared)
    status, _, body = create(s, free.f_bavail * free.f_frsize + 1)
    assert (status, json.loads(body)["error_code"]) == (507, "INSUFFICIENT_STORAGE")
    assert os.listdir(s.shared) == []


def test_patch_refusals_keep_the_offset(server):
    url = new_upload(server, 10)
    assert patch(server, url, 0, b"abcd")[0] == 204
    cases = [
        # (offset, data, extra headers, status, code)
        (4, b"efg", {"Content-Type": "application/octet-stream"}, 415, "UNSUPPORTED_CONTENT_TYPE"),
        (3, b"efg", {}, 409, "OFFSET_MISMATCH"),
        (5, b"efg", {}, 409, "OFFSET_MISMATCH"),
        (4, b"efg", {"Upload-Checksum": "sha1 " + base64.b64encode(hashlib.sha1(b"xxx").digest()).decode()},
         460, "CHECKSUM_MISMATCH"),
        (4, b"efg", {"Upload-Checksum": "md4 AAAA"}, 400, "INVALID_CHECKSUM"),
        (4, b"efghijk", {}, 413, "UPLOAD_TOO_LARGE"),
        ("x", b"efg", {}, 400, "INVALID_UPLOAD_OFFSET"),
    ]
    for offset, data, extra, status, code in cases:
        got, headers, body = patch(server, url, offset, data, extra)
        assert (got, json.loads(body)["error_code"]) == (status, code), (offset, extra, body)
        if status in (409, 460, 413):
            assert headers["Upload-Offset"] == "4"
        assert offset_of(server, url) == 4
    # The right checksum (sha256 too) passes, and only the verified bytes are there.
    digest = base64.b64encode(hashlib.sha256(b"efghij").digest()).decode()
    got, headers, _ = patch(server, url, 4, b"efghij", {"Upload-Checksum": "sha256 " + digest})
    assert (got, headers["Upload-Final-Name"]) == (204, "f.bin")
    assert open(os.path.join(server.shared, "f.bin"), "rb").read() == b"abcdefghij"


def test_termination_and_unknown_ids(server):
    url = new_upload(server, 10)
    assert os.listdir(server.shared) == [HIDDEN]
    assert patch(server, url, 0, b"abc")[0] == 204
    status, headers, _ = server.request("DELETE", url, headers=TUS)
    assert (status, headers["Tus-Resumable"]) == (204, "1.0.0")
    assert os.listdir(server.shared) == []
    for method, h in (("HEAD", TUS), ("DELETE", TUS)):
        assert server.request(method, url, headers=h)[0] == 410
    assert patch(server, url, 3, b"d")[0] == 410
    for unknown in ("/api/uploads/" + "0" * 32, "/api/uploads/" + "g" * 32, "/api/uploads/" + HIDDEN):
        assert server.request("HEAD", unknown, headers=TUS)[0] == 404
        assert patch(server, unknown, 0, b"x")[0] == 404
        assert server.request("DELETE", unknown, headers=TUS)[0] == 404


def test_password_guards_every_request(start_server):
    s = start_server("security:\n    password: secret\n")
    status, headers, _ = create(s, 3)
    assert (status, headers["Tus-Resumable"]) == (401, "1.0.0")
    auth = {"Authorization": "Basic " + base64.b64encode(b"u:secret").decode()}
    status, headers, _ = create(s, 3, headers=auth)
    assert status == 201
    assert s.request("HEAD", headers["Location"], headers=TUS)[0] == 401
    assert patch(s, headers["Location"], 0, b"abc")[0] == 401
    assert patch(s, headers["Location"], 0, b"abc", auth)[0] == 204


def test_a_broken_patch_keeps_what_arrived(server):
    data = os.urandom(1024 * 1024)
    url = new_upload(server, len(data))
    sock = open_patch(server.port, url, 0, len(data), data[:300000])
    time.sleep(0.2)
    sock.close()
    wait_offset(server, url, 300000)
    status, headers, _ = patch(server, url, 300000, data[300000:])
    assert (status, headers["Upload-Final-Name"]) == (204, "f.bin")
    assert open(os.path.join(server.shared, "f.bin"), "rb").read() == data


def test_a_second_patch_is_refused_while_one_runs(server):
    data = os.urandom(200000)
    url = new_upload(server, len(data))
    sock = open_patch(server.port, url, 0, len(data), data[:1000])
    deadline = time.monotonic() + 15
    while not receiving(server, url):
        assert time.monotonic() < deadline, "the first PATCH never got under way"
        time.sleep(0.02)
    status, _, body = patch(server, url, 0, b"x" * len(data))
    assert (status, json.loads(body)["error_code"]) == (423, "UPLOAD_BUSY")
    assert server.request("DELETE", url, headers=TUS)[0] == 423
    sock.sendall(data[1000:])
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(4096)
    sock.close()
    assert answer.startswith(b"HTTP/1.1 204")
    assert open(os.path.join(server.shared, "f.bin"), "rb").read() == data


def test_killed_server_resumes_a_large_upload(start_server, tmp_path):
    from conftest import Server
    s = start_server()
    size = 200 * 1024 * 1024
    data = os.urandom(size)
    url = new_upload(s, size, filename="big.bin")
    sock = open_patch(s.port, url, 0, size, b"")
    step = 1024 * 1024
    for at in range(0, 120 * step, step):
        sock.sendall(data[at:at + step])
    time.sleep(0.3)
    s.proc.kill()
    s.wait_exit()
    sock.close()

    s2 = Server(s.home, s.port)
    try:
        offset = offset_of(s2, url)
        assert 0 < offset <= 120 * step
        for at in range(offset, size, 32 * step):
            chunk = data[at:at + 32 * step]
            status, headers, body = patch(s2, url, at, chunk)
            assert status == 204, body
        assert headers["Upload-Final-Name"] == "big.bin"
        h = hashlib.sha256()
        with open(os.path.join(s2.shared, "big.bin"), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        assert h.hexdigest() == hashlib.sha256(data).hexdigest()
        assert names(s2) == ["big.bin"]
        assert os.listdir(s2.shared) == ["big.bin"]
    finally:
        s2.stop()


def test_expired_and_orphaned_files_are_swept_at_start(start_server):
    from conftest import Server
    s = start_server()
    url = new_upload(s, 10)
    assert patch(s, url, 0, b"abc")[0] == 204
    s.stop()
    folder = os.path.join(s.shared, HIDDEN)
    record = os.path.join(folder, url.rsplit("/", 1)[1] + ".json")
    with open(record) as f:
        rec = json.load(f)
    rec["updated"] -= 24 * 3600 + 1
    with open(record, "w") as f:
        json.dump(rec, f)
    open(os.path.join(folder, "stray.part"), "w").close()
    s2 = Server(s.home, s.port)
    try:
        assert os.listdir(s2.shared) == []
        assert s2.request("HEAD", url, headers=TUS)[0] == 410
    finally:
        s2.stop()


def test_another_shared_folder_does_not_know_the_old_uploads(server, tmp_path):
    url = new_upload(server, 10)
    assert patch(server, url, 0, b"abc")[0] == 204
    other = tmp_path / "other"
    other.mkdir()
    status, _, body = server.request("PUT", "/api/config", body=json.dumps({"shared_dir": str(other)}),
                                     headers={"Content-Type": "application/json"})
    assert status == 200, body
    assert server.request("HEAD", url, headers=TUS)[0] == 404
    assert patch(server, url, 3, b"defghij")[0] == 404
    assert os.listdir(other) == []


# How a PATCH body arrives: its first bytes with the head, then the rest in
# pieces large enough to leave the connection's buffer behind; a checksum
# makes the server look at every byte instead.
@pytest.mark.parametrize("with_sum", [False, True])
@pytest.mark.parametrize("size", [700, 3 * 1024 * 1024 + 5])
def test_a_patch_in_pieces_is_stored_and_a_request_right_behind_it_answered(server, size, with_sum):
    data = os.urandom(size)
    url = new_upload(server, size + 10)
    extra = "".join("%s: %s\r\n" % kv for kv in sha1_header(data).items()) if with_sum else ""
    head = ("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nContent-Type: %s\r\n"
            "Upload-Offset: 0\r\nContent-Length: %d\r\n%s\r\n" % (url, server.port, OCTETS, size, extra)).encode()
    probe = ("HEAD %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n\r\n" % (url, server.port)).encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head + data[:500])
        for i in range(500, size, 1024 * 1024):
            time.sleep(0.02)
            s.sendall(data[i:i + 1024 * 1024])
        s.sendall(probe)
        st, h, _, rest = read_answer(s)
        assert (st, h["upload-offset"]) == (204, str(size))
        st, h, _, _ = read_answer(s, rest)
        assert (st, h["upload-offset"]) == (200, str(size))
    status, _, _ = patch(server, url, size, b"0123456789")
    assert status == 204
    assert open(os.path.join(server.shared, "f.bin"), "rb").read() == data + b"0123456789"


def test_a_patch_broken_after_megabytes_keeps_exactly_what_arrived(server):
    data = os.urandom(4 * 1024 * 1024)
    url = new_upload(server, len(data))
    sent = 2 * 1024 * 1024 + 12345
    sock = open_patch(server.port, url, 0, len(data), data[:1000])
    time.sleep(0.05)
    sock.sendall(data[1000:sent])
    time.sleep(0.2)
    sock.close()
    wait_offset(server, url, sent)
    status, headers, _ = patch(server, url, sent, data[sent:])
    assert (status, headers["Upload-Final-Name"]) == (204, "f.bin")
    assert open(os.path.join(server.shared, "f.bin"), "rb").read() == data
