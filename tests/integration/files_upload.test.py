"""POST /api/upload: name reduction, the form's refusals, conflict policies,
the size limit, and the order of answers while the body streams in."""
import json
import os
import re
import socket
import subprocess
import time

import pytest

BOUNDARY = "----pelmorTestBoundary7MA4YWxk"
NO_FILE = (400, b'{"error_code":"NO_FILE","message":"No file provided"}')


def part(name, data, filename=None, disposition=None, headers=()):
    disp = disposition or 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename is not None else "")
    head = "Content-Disposition: " + disp + "\r\n" + "".join(h + "\r\n" for h in headers)
    if filename is not None and not headers:
        head += "Content-Type: application/octet-stream\r\n"
    return ("--" + BOUNDARY + "\r\n" + head + "\r\n").encode() + data + b"\r\n"


def form(*parts):
    return b"".join(parts) + ("--" + BOUNDARY + "--\r\n").encode()


CT = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}


def upload(server, body, headers=CT, **kw):
    status, _, raw = server.request("POST", "/api/upload", body=body, headers=headers, **kw)
    return status, raw


def entries(server):
    return sorted(os.listdir(server.shared))


def error(status, code, message):
    return status, json.dumps({"error_code": code, "message": message}, separators=(",", ":"),
                              ensure_ascii=False).encode()


def assert_file_info(raw, name, size):
    m = re.fullmatch(rb'\{"name":(".*"),"size":(\d+),"modified":"([^"]+)"\}', raw)
    assert m, raw
    assert json.loads(m.group(1)) == name
    assert int(m.group(2)) == size
    assert re.fullmatch(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", m.group(3))


@pytest.mark.parametrize("filename,stored", [
    ("x.txt", "x.txt"),
    ("../x.txt", "x.txt"),
    ("dir/x.txt", "x.txt"),
    ("/abs/deep/x.txt", "x.txt"),
    ("x.txt/", "x.txt"),
    ("dir//x.txt//", "x.txt"),
    ("a b&c<d>.txt", "a b&c<d>.txt"),
])
def test_name_is_reduced_to_its_last_component(server, filename, stored):
    status, raw = upload(server, form(part("file", b"hello", filename)))
    assert status == 200, raw
    assert_file_info(raw, stored, 5)
    assert entries(server) == [stored]
    with open(os.path.join(server.shared, stored), "rb") as f:
        assert f.read() == b"hello"


def test_extended_filename_parameter(server):
    disp = "form-data; name=\"file\"; filename=\"fallback.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt"
    status, raw = upload(server, form(part("file", b"z", disposition=disp)))
    assert status == 200, raw
    assert_file_info(raw, "报告.txt", 1)
    assert entries(server) == ["报告.txt"]


@pytest.mark.parametrize("filename,message", [
    (".env", "hidden files not allowed"),
    ("dir/.env", "hidden files not allowed"),
    ("C:\\Users\\me\\x.txt", "filename contains backslash"),
    ("old..notes.txt", "filename contains '..'"),
    ("///", "invalid path format"),
    ("/", "invalid path format"),
])
def test_refused_names(server, filename, message):
    status, raw = upload(server, form(part("file", b"data", filename)))
    assert (status, raw) == error(500, "SAVE_FILE_ERROR", "Failed to save file: " + message)
    assert entries(server) == []


@pytest.mark.parametrize("headers,body", [
    ({"Content-Type": "application/octet-stream"}, b"raw bytes"),
    ({}, b""),
    ({"Content-Type": "multipart/form-data"}, form(part("file", b"x", "a.txt"))),  # no boundary
    ({"Content-Type": "multipart/form-data; boundary=other"}, form(part("file", b"x", "a.txt"))),
    (CT, b""),
    (CT, form()),
    (CT, form(part("file", b"just a value"))),                    # a field, not a file
    (CT, form(part("file", b"x", ""))),                           # empty file name
    (CT, form(part("upload", b"x", "a.txt"))),                    # another field name
    (CT, form(part("", b"x", "a.txt", disposition='attachment; filename="a.txt"'))),
    (CT, part("file", b"x" * 70000, "a.txt")),                    # no closing boundary
    (CT, part("file", b"x", "a.txt") + b"--" + BOUNDARY.encode()),  # cut inside the last boundary line
    (CT, ("--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n").encode()),
    (CT, ("--" + BOUNDARY + "\r\nNo colon here\r\n\r\nx\r\n--" + BOUNDARY + "--\r\n").encode()),
    (CT, part("file", b"x", "a.txt") + ("--" + BOUNDARY + "\r\nX: " + "y" * 20000 + "\r\n\r\n").encode()),
])
def test_no_file_and_nothing_left_behind(server, headers, body):
    assert upload(server, body, headers=headers) == NO_FILE
    assert entries(server) == []


def test_every_file_of_the_field_is_stored_in_order(server):
    body = form(part("note", b"a plain field"),
                part("other", b"other file", "other.txt"),
                part("file", b"first", "first.txt"),
                part("file", b"second", "second.txt"),
                part("extra", b"x" * 100000),
                part("file", b"third!", "first.txt"))
    status, raw = upload(server, body)
    assert status == 200, raw
    answer = json.loads(raw)
    assert list(answer) == ["name", "size", "modified", "files"]
    assert [(f["name"], f["size"]) for f in answer["files"]] == [
        ("first.txt", 5), ("second.txt", 6), ("first (1).txt", 6)]
    assert {k: answer[k] for k in ("name", "size", "modified")} == answer["files"][0]
    assert entries(server) == ["first (1).txt", "first.txt", "second.txt"]
    assert open(os.path.join(server.shared, "first (1).txt"), "rb").read() == b"third!"


def test_several_files_from_curl(server, tmp_path):
    for d, name, data in [("one", "a.txt", b"aaa"), ("one", "b.txt", b"bb"), ("two", "a.txt", b"A2")]:
        (tmp_path / d).mkdir(exist_ok=True)
        (tmp_path / d / name).write_bytes(data)
    url = "http://127.0.0.1:%d/api/upload" % server.port

    def curl(*files):
        args = ["curl", "-sS", "--fail-with-body"]
        for f in files:
            args += ["-F", "file=@" + str(tmp_path / f)]
        p = subprocess.run(args + [url], capture_output=True, timeout=20)
        assert p.returncode == 0, p
        return p.stdout

    # One file: the answer is exactly the record, as it always was.
    assert_file_info(curl("one/b.txt"), "b.txt", 2)
    answer = json.loads(curl("one/a.txt", "one/b.txt", "two/a.txt"))
    assert [(f["name"], f["size"]) for f in answer["files"]] == [("a.txt", 3), ("b (1).txt", 2), ("a (1).txt", 2)]
    assert (answer["name"], answer["size"]) == ("a.txt", 3)
    assert entries(server) == ["a (1).txt", "a.txt", "b (1).txt", "b.txt"]


def test_loopback_other_than_127_0_0_1_counts_as_local(server):
    status, raw = upload(server, form(part("file", b"x", "a.txt")), source="127.0.0.2")
    assert status == 200, raw


def test_body_with_bare_line_feeds_and_binary_contents(server):
    data = bytes(range(256)) * 64 + b"\r\n--" + BOUNDARY.encode()[:-1] + b"\r\n"  # almost a boundary
    body = ("--%s\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\n\n" % BOUNDARY).encode() \
        + data + ("\n--%s--\n" % BOUNDARY).encode()
    status, raw = upload(server, body)
    assert status == 200, raw
    with open(os.path.join(server.shared, "b.bin"), "rb") as f:
        assert f.read() == data


# -- conflict policies and the size limit, from the configuration file --

@pytest.mark.parametrize("policy,second", [
    ("rename", (200, "notes (1).txt")),
    ("overwrite", (200, "notes.txt")),
    ("error", error(409, "FILE_EXISTS", "File already exists")),
    ("bogus", error(500, "SAVE_FILE_ERROR", "Failed to save file: unknown conflict policy: bogus")),
])
def test_conflict_policies(start_server, policy, second):
    s = start_server("transfer:\n    conflict_policy: %s\n" % policy)
    status, raw = upload(s, form(part("file", b"one", "notes.txt")))
    assert status == 200, raw  # no conflict yet: the policy is not looked at
    status, raw = upload(s, form(part("file", b"two!", "notes.txt")))
    if second[0] == 200:
        assert status == 200, raw
        assert_file_info(raw, second[1], 4)
    else:
        assert (status, raw) == second
    stored = {n: open(os.path.join(s.shared, n), "rb").read() for n in entries(s)}
    want = {"rename": {"notes.txt": b"one", "notes (1).txt": b"two!"},
            "overwrite": {"notes.txt": b"two!"}}.get(policy, {"notes.txt": b"one"})
    assert stored == want


@pytest.mark.parametrize("size,want", [
    (0, 200), (1000, 200), (1001, 413), (200000, 413),
])
def test_size_limit(start_server, size, want):
    s = start_server("transfer:\n    max_file_size: 1000\n")
    status, raw = upload(s, form(part("file", b"a" * size, "f.bin")))
    if want == 200:
        assert status == 200, raw
        assert_file_info(raw, "f.bin", size)
        assert entries(s) == ["f.bin"]
    else:
        assert (status, raw) == error(413, "FILE_TOO_LARGE", "File too large")
        assert entries(s) == []


def test_malformed_form_wins_over_a_failed_save(start_server):
    """A form that breaks after an oversized or refused file answers NO_FILE."""
    s = start_server("transfer:\n    max_file_size: 10\n")
    assert upload(s, part("file", b"a", ".env")) == NO_FILE
    # Too large is answered the moment it is known, whatever follows.
    assert upload(s, part("file", b"a" * 100, "big.bin")) == error(413, "FILE_TOO_LARGE", "File too large")
    assert entries(s) == []


# -- the body as it streams in --------------------------------------------

class RawUpload:
    """An upload sent piece by piece on one connection."""

    def __init__(self, server, body_length, extra_headers=""):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        head = ("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                "Content-Length: %d\r\n%s\r\n" % (BOUNDARY, body_length, extra_headers))
        self.sock.sendall(head.encode())

    def send(self, data):
        self.sock.sendall(data)

    def no_answer_yet(self, wait=0.3):
        self.sock.settimeout(wait)
        try:
            self.sock.recv(1)
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(5)

    def answer(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head)
        while m and len(body) < int(m.group(1)):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(head.split(b" ")[1]), body

    def close(self):
        self.sock.close()


def wait_for(pred, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return False


def pending_sizes(server):
    """Sizes of the files the server holds open below its share under no name."""
    sizes = []
    fds = "/proc/%d/fd" % server.proc.pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(server.shared) and target.endswith(" (deleted)"):
                sizes.append(os.stat(os.path.join(fds, fd)).st_size)
        except OSError:
            pass
    return sizes


def listing(server):
    status, names = server.json("GET", "/api/files")
    assert status == 200
    return sorted(f["name"] for f in names)


def test_partial_file_never_shows_and_is_named_only_after_the_form_ends(server):
    head = part("file", b"", "s.bin")[:-2]  # headers only; contents follow
    data = os.urandom(300000)
    tail = b"\r\n" + part("later", b"ignored") + ("--" + BOUNDARY + "--\r\n").encode()
    up = RawUpload(server, len(head) + len(data) + len(tail))
    try:
        up.send(head + data)
        assert wait_for(lambda: any(n >= len(data) - 70000 for n in pending_sizes(server)))
        up.send(tail[:10])
        assert up.no_answer_yet()
        assert entries(server) == []  # hidden entries included: nothing has a name yet
        assert listing(server) == []
        up.send(tail[10:])
        status, body = up.answer()
        assert status == 200, body
        assert_file_info(body, "s.bin", len(data))
    finally:
        up.close()
    assert entries(server) == ["s.bin"]
    with open(os.path.join(server.shared, "s.bin"), "rb") as f:
        assert f.read() == data


def test_too_large_is_answered_as_soon_as_the_limit_is_passed(start_server, tmp_path):
    """curl stops sending a 64 MiB file once the 413 arrives, long before its end."""
    s = start_server("transfer:\n    max_file_size: 1000\n")
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(64 << 20)
    p = subprocess.run(["curl", "-sS", "-o", str(tmp_path / "answer"), "-w", "%{http_code} %{size_upload}",
                        "-F", "file=@" + str(big), "http://127.0.0.1:%d/api/upload" % s.port],
                       capture_output=True, timeout=60)
    code, sent = p.stdout.decode().split()
    assert code == "413", p
    assert (tmp_path / "answer").read_bytes() == error(413, "FILE_TOO_LARGE", "File too large")[1]
    assert int(sent) < 16 << 20, sent
    assert entries(s) == [] and pending_sizes(s) == []


def test_body_cut_off_by_the_client_leaves_nothing(server):
    body = form(part("file", b"a" * 100000, "cut.bin"))
    up = RawUpload(server, len(body))
    try:
        up.send(body[:60000])
        assert wait_for(lambda: pending_sizes(server) != [])
        up.sock.shutdown(socket.SHUT_WR)
        assert up.answer() == NO_FILE
    finally:
        up.close()
    assert entries(server) == []
    assert wait_for(lambda: pending_sizes(server) == [])


def start_slow_upload(server, name, data, path="/api/upload"):
    """An upload whose contents have arrived but whose form has not ended."""
    head = part("file", b"", name)[:-2]
    tail = b"\r\n" + ("--" + BOUNDARY + "--\r\n").encode()
    up = RawUpload(server, len(head) + len(data) + len(tail))
    up.send(head + data)
    assert wait_for(lambda: len(data) in pending_sizes(server))
    return up, tail


def test_client_naming_the_temporary_name_cannot_touch_the_file(server):
    up, tail = start_slow_upload(server, "report.txt", b"the victim's report")
    try:
        assert upload(server, form(part("file", b"attacker", "report.txt.tmp")))[0] == 200
        up.send(tail)
        status, raw = up.answer()
        assert status == 200, raw
        assert_file_info(raw, "report.txt", 19)
    finally:
        up.close()
    assert open(os.path.join(server.shared, "report.txt"), "rb").read() == b"the victim's report"
    assert open(os.path.join(server.shared, "report.txt.tmp"), "rb").read() == b"attacker"


def test_two_uploads_of_one_name_at_once_both_succeed(server):
    up, tail = start_slow_upload(server, "same.txt", b"slow one")
    try:
        status, raw = upload(server, form(part("file", b"quick", "same.txt")))
        assert status == 200, raw
        assert_file_info(raw, "same.txt", 5)
        up.send(tail)
        status, raw = up.answer()
        assert status == 200, raw
        assert_file_info(raw, "same (1).txt", 8)  # the name is chosen when it ends
    finally:
        up.close()
    assert open(os.path.join(server.shared, "same.txt"), "rb").read() == b"quick"
    assert open(os.path.join(server.shared, "same (1).txt"), "rb").read() == b"slow one"


def test_server_killed_mid_upload_leaves_nothing_that_blocks_the_name(start_server):
    import conftest
    s = start_server()
    # Random bytes, ended by one the form's delimiter lacks: a tail that could
    # begin the delimiter ("\r", "\r\n-", ...) is rightly held back until the
    # bytes after it show it does not, and the wait below would never end.
    up, _ = start_slow_upload(s, "big.bin", os.urandom(199999) + b".")
    s.proc.kill()
    s.wait_exit()
    up.close()
    assert entries(s) == []
    # What a server on a file system without unnamed files would leave.
    os.makedirs(os.path.join(s.shared, "sub"))
    for left in (".pelmor-upload-1f2e3d", "sub/.pelmor-upload-00aa"):
        with open(os.path.join(s.shared, left), "wb") as f:
            f.write(b"partial")
    again = conftest.Server(s.home, conftest.free_port())
    try:
        assert entries(again) == ["sub"]
        # The sweep runs beside serving.
        deadline = time.monotonic() + 10
        while os.listdir(os.path.join(s.shared, "sub")) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.listdir(os.path.join(s.shared, "sub")) == []
        assert ".pelmor-upload-1f2e3d" not in os.listdir(s.shared)
        status, raw = upload(again, form(part("file", b"whole", "big.bin")))
        assert status == 200, raw
        assert_file_info(raw, "big.bin", 5)
    finally:
        again.proc.kill()
        again.wait_exit()


# -- file names as browsers and curl write them ----------------------------

@pytest.mark.parametrize("sent,stored", [
    ('say %22hi%22.txt', 'say "hi".txt'),
    ('two%0Alines%0D.txt', 'two\nlines\r.txt'),
    ('100%25.txt', '100%25.txt'),    # no other escape is undone: browsers write '%' as it is
    ('x%0a%2F.txt', 'x%0a%2F.txt'),  # nor another spelling of these
])
def test_form_escapes_in_file_names(server, sent, stored):
    status, raw = upload(server, form(part("file", b"q", sent)))
    assert status == 200, raw
    assert json.loads(raw)["name"] == stored
    assert entries(server) == [stored]


def test_quote_in_a_file_name_from_curl(server, tmp_path):
    src = tmp_path / 'say "hi".txt'
    src.write_bytes(b"hi")
    p = subprocess.run(["curl", "-sS", "--fail-with-body", "-F", "file=@" + str(src),
                        "http://127.0.0.1:%d/api/upload" % server.port], capture_output=True, timeout=20)
    assert p.returncode == 0, p
    assert_file_info(p.stdout, 'say "hi".txt', 2)
    assert entries(server) == ['say "hi".txt']


CHROMIUM_NAMES = ['say "hi".txt', 'two\nlines\r.txt', '100%.txt', 'plain.txt']


@pytest.mark.skipif(not (os.path.exists("/usr/bin/chromium") and os.path.isdir(os.path.join(
    os.path.dirname(__file__), "..", "..", "web", "node_modules", "playwright-core"))),
    reason="needs chromium and the web client's playwright-core")
def test_file_names_from_chromium(server):
    """Chromium writes '"', LF and CR as %22, %0A and %0D: each name arrives as the file's own."""
    script = os.path.join(os.path.dirname(__file__), "chromium_form_upload.mjs")
    p = subprocess.run(["node", script, "http://127.0.0.1:%d" % server.port, json.dumps(CHROMIUM_NAMES)],
                       capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    answers = json.loads(p.stdout)
    assert [(a["status"], a["body"]["name"]) for a in answers] == [(200, n) for n in CHROMIUM_NAMES]
    assert entries(server) == sorted(CHROMIUM_NAMES)


# -- the target folder ----------------------------------------------------

@pytest.mark.parametrize("query,want,where", [
    ("", (200, None), ""),
    ("?path=", (200, None), ""),
    ("?path=docs", (200, None), "docs"),
    ("?path=/docs/2024/", (200, None), "docs/2024"),
    ("?path=docs%2F2024", (200, None), "docs/2024"),
    ("?path=nope", error(404, "FOLDER_NOT_FOUND", "Folder not found"), None),
    ("?path=docs/notes.txt", error(400, "NOT_A_FOLDER", "Not a folder"), None),
    ("?path=.hidden", error(400, "INVALID_PATH", "Invalid path: hidden files not allowed"), None),
    ("?path=docs/../..", error(400, "INVALID_PATH", "Invalid path: filename contains '..'"), None),
    ("?path=out", error(400, "INVALID_PATH", "Invalid path: symlink not allowed"), None),
    ("?path=out/inner", error(400, "INVALID_PATH", "Invalid path: symlink not allowed"), None),
])
def test_upload_into_a_folder(server, tmp_path, query, want, where):
    os.makedirs(os.path.join(server.shared, "docs", "2024"))
    os.makedirs(os.path.join(server.shared, ".hidden"))
    open(os.path.join(server.shared, "docs", "notes.txt"), "wb").close()
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    os.symlink(str(outside), os.path.join(server.shared, "out"))
    before = sorted(os.walk(server.shared))
    status, raw = server.request("POST", "/api/upload" + query, body=form(part("file", b"data", "up.txt")),
                                 headers=CT)[::2]
    if want[0] == 200:
        assert status == 200, raw
        assert_file_info(raw, "up.txt", 4)
        assert open(os.path.join(server.shared, where, "up.txt"), "rb").read() == b"data"
    else:
        assert (status, raw) == want
        assert sorted(os.walk(server.shared)) == before
    assert list(outside.rglob("*")) == [outside / "inner"]


def test_expect_continue_upload(server):
    body = form(part("file", b"c" * 5000, "cont.bin"))
    up = RawUpload(server, len(body), "Expect: 100-continue\r\n")
    try:
        assert up.sock.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        up.send(body)
        status, raw = up.answer()
        assert status == 200, raw
    finally:
        up.close()
    assert entries(server) == ["cont.bin"]
