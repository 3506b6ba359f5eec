"""GET /api/download-token and the download tokens on /files/...: one whole
file per token, any number of its ranges within the token's life."""
import json
import os
import re
import socket
import subprocess

import pytest

PW = "security:\n    password: s3cret\n"
INVALID_TOKEN = (401, b'{"error_code":"INVALID_TOKEN","message":"Invalid or expired token"}')


def put(server, name, data):
    path = os.path.join(server.shared, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def token_for(server, filename, password="s3cret"):
    status, _, body = server.request("GET", "/api/download-token?filename=" + filename, password=password)
    assert status == 200, body
    m = re.fullmatch(rb'\{"expires_in":300,"token":"([0-9a-f]{64})"\}', body)
    assert m, body
    return m.group(1).decode()


def download(server, path, token, headers=None):
    status, _, body = server.request("GET", "/files/%s?token=%s" % (path, token), headers=headers)
    return status, body


@pytest.fixture(scope="module")
def pw_server(tmp_path_factory):
    """One password-protected server for the module (hashing the password
    is slow on purpose); tokens of one test never serve another's."""
    import conftest
    home = tmp_path_factory.mktemp("home")
    conftest.write_config(str(home / ".config" / "pelmor" / "config.yaml"), PW)
    s = conftest.Server(home, conftest.free_port())
    put(s, "a.txt", b"AAA")
    put(s, "b.txt", b"BBB")
    put(s, "sub/a.txt", b"SUB")
    os.symlink("sub", os.path.join(s.shared, "link"))
    yield s
    s.proc.kill()
    s.wait_exit()


def test_token_works_once_without_credentials(pw_server):
    t = token_for(pw_server, "a.txt")
    assert download(pw_server, "a.txt", t) == (200, b"AAA")
    assert download(pw_server, "a.txt", t) == INVALID_TOKEN


def test_token_stays_valid_while_its_first_download_runs(pw_server):
    # Larger than every buffer between the server and a slow reader, so the
    # first transfer is still under way while the second request comes.
    data = os.urandom(48 << 20)
    put(pw_server, "big.bin", data)
    t = token_for(pw_server, "big.bin")
    with socket.create_connection(("127.0.0.1", pw_server.port), timeout=5) as first:
        first.sendall(("GET /files/big.bin?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % t).encode())
        got = first.recv(65536)  # the transfer has begun; the rest waits for us
        assert got.startswith(b"HTTP/1.1 200 ")
        status, _, body = pw_server.request("GET", "/files/big.bin?token=" + t, headers={"Range": "bytes=0-9"})
        assert (status, body) == (206, data[:10])
        while len(got) - got.find(b"\r\n\r\n") - 4 < len(data):
            chunk = first.recv(1 << 20)
            assert chunk
            got += chunk
    assert got.endswith(data)
    assert download(pw_server, "big.bin", t) == INVALID_TOKEN


def test_token_for_another_name_is_refused_and_stays_valid(pw_server):
    t = token_for(pw_server, "a.txt")
    assert download(pw_server, "b.txt", t) == INVALID_TOKEN
    assert download(pw_server, "a.txt", t) == (200, b"AAA")


@pytest.mark.parametrize("path", ["sub/a.txt", "sub%2Fa.txt"])
def test_token_for_a_subfolder_name(pw_server, path):
    t = token_for(pw_server, "sub%2Fa.txt")  # the name as the client encodes it in the query
    assert download(pw_server, path, t) == (200, b"SUB")


def test_token_ends_with_a_failed_request(pw_server):
    t = token_for(pw_server, "later.txt")
    assert download(pw_server, "later.txt", t)[0] == 404
    put(pw_server, "later.txt", b"now here")
    assert download(pw_server, "later.txt", t) == INVALID_TOKEN
    os.remove(os.path.join(pw_server.shared, "later.txt"))


def etag_of(server, name):
    return server.request("HEAD", "/files/" + name, password="s3cret")[1]["ETag"]


# Each step: (file, request headers, the answer). A player's ranges reuse the
# token; any answer but a range or "not modified", above all the whole file,
# spends it.
SPENT = INVALID_TOKEN
TOKEN_STEPS = {
    "ranges then the whole file": [
        ("v.bin", {"Range": "bytes=0-"}, (206, b"0123456789")),
        ("v.bin", {"Range": "bytes=8-"}, (206, b"89")),
        ("v.bin", {"Range": "bytes=-3"}, (206, b"789")),
        ("v.bin", {"Range": "bytes=4-5"}, (206, b"45")),
        ("v.bin", {}, (200, b"0123456789")),
        ("v.bin", {"Range": "bytes=0-0"}, SPENT),
        ("v.bin", {}, SPENT),
    ],
    "a range the If-Range turns into the whole file": [
        ("v.bin", {"Range": "bytes=0-0", "If-Range": "ETAG"}, (206, b"0")),
        ("v.bin", {"Range": "bytes=0-0", "If-Range": '"older"'}, (200, b"0123456789")),
        ("v.bin", {"Range": "bytes=0-0"}, SPENT),
    ],
    "an unsatisfiable range": [
        ("v.bin", {"Range": "bytes=50-"}, (416, b'{"error_code":"INVALID_RANGE","message":"Invalid range"}')),
        ("v.bin", {"Range": "bytes=0-0"}, SPENT),
    ],
    # A browser's cache confirms the range it holds before it asks for more.
    "a range answered as not modified": [
        ("v.bin", {"Range": "bytes=0-0", "If-None-Match": "ETAG"}, (304, b"")),
        ("v.bin", {"Range": "bytes=1-1"}, (206, b"1")),
        ("v.bin", {}, (200, b"0123456789")),
        ("v.bin", {"Range": "bytes=0-0", "If-None-Match": "ETAG"}, SPENT),
    ],
    "another file's name": [
        ("a.txt", {"Range": "bytes=0-0"}, INVALID_TOKEN),
        ("v.bin", {"Range": "bytes=1-1"}, (206, b"1")),
        ("b.txt", {}, INVALID_TOKEN),
        ("v.bin", {}, (200, b"0123456789")),
    ],
}


@pytest.mark.parametrize("steps", TOKEN_STEPS.values(), ids=TOKEN_STEPS.keys())
def test_ranges_reuse_the_token_and_the_whole_file_spends_it(pw_server, steps):
    put(pw_server, "v.bin", b"0123456789")
    etag = etag_of(pw_server, "v.bin")
    t = token_for(pw_server, "v.bin")
    for i, (name, headers, want) in enumerate(steps):
        headers = {k: etag if v == "ETAG" else v for k, v in headers.items()}
        assert (i, download(pw_server, name, t, headers)) == (i, want)


def test_expired_token_serves_no_range(tmp_path):
    """The token's five minutes still hold for ranges: the server runs on a
    clock the test moves forward."""
    import conftest
    lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
    if not os.path.exists(lib):
        pytest.skip("needs Debian's faketime")
    offset = tmp_path / "offset"
    offset.write_text("+0\n")
    conftest.write_config(str(tmp_path / ".config" / "pelmor" / "config.yaml"), PW)
    # A sanitized build wants its runtime first; the preloaded clock is harmless to it.
    env = {"LD_PRELOAD": lib, "FAKETIME_TIMESTAMP_FILE": str(offset), "FAKETIME_NO_CACHE": "1",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0"}
    s = conftest.Server(tmp_path, conftest.free_port(), env=env)
    try:
        put(s, "v.bin", b"0123456789")
        t = token_for(s, "v.bin")
        assert download(s, "v.bin", t, {"Range": "bytes=0-1"}) == (206, b"01")
        offset.write_text("+290\n")
        assert download(s, "v.bin", t, {"Range": "bytes=2-3"}) == (206, b"23")
        offset.write_text("+302\n")
        assert download(s, "v.bin", t, {"Range": "bytes=4-5"}) == INVALID_TOKEN
        assert download(s, "v.bin", t) == INVALID_TOKEN
    finally:
        s.proc.kill()
        s.wait_exit()


def test_two_tokens_for_one_file_are_independent(pw_server):
    t1, t2 = token_for(pw_server, "a.txt"), token_for(pw_server, "a.txt")
    assert t1 != t2
    assert download(pw_server, "a.txt", t1) == (200, b"AAA")
    assert download(pw_server, "a.txt", t2) == (200, b"AAA")


def test_without_token_the_password_is_needed(pw_server):
    assert pw_server.request("GET", "/files/a.txt")[0] == 401
    assert pw_server.request("GET", "/files/a.txt?token=")[0] == 401
    assert pw_server.request("GET", "/files/a.txt", password="s3cret")[2] == b"AAA"


def test_wrong_token_is_refused_even_without_password(server):
    put(server, "a.txt", b"AAA")
    assert download(server, "a.txt", "0" * 64) == INVALID_TOKEN
    t = token_for(server, "a.txt", password=None)
    assert download(server, "a.txt", t) == (200, b"AAA")


def error(status, code, message):
    return status, json.dumps({"error_code": code, "message": message}, separators=(",", ":")).encode()


@pytest.mark.parametrize("query,want", [
    ("", error(400, "MISSING_FILENAME", "filename is required")),
    ("?filename=", error(400, "MISSING_FILENAME", "filename is required")),
    ("?filename=.env", error(400, "INVALID_FILENAME", "Invalid filename: hidden files not allowed")),
    ("?filename=a%2F..%2Fb", error(400, "INVALID_FILENAME", "Invalid filename: filename contains '..'")),
    ("?filename=link%2Fx.txt", error(400, "INVALID_FILENAME", "Invalid filename: symlink not allowed")),
])
def test_token_endpoint_refusals(pw_server, query, want):
    status, _, body = pw_server.request("GET", "/api/download-token" + query, password="s3cret")
    assert (status, body) == want


def test_token_endpoint_needs_the_password_and_not_an_existing_file(pw_server):
    assert pw_server.request("GET", "/api/download-token?filename=a.txt")[0] == 401
    token_for(pw_server, "does-not-exist.txt")


def top_level_boxes(data):
    """The names of an MP4 file's top-level boxes, in file order."""
    names, at = [], 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        names.append(data[at + 4:at + 8].decode("latin-1"))
        if size < 8:
            break
        at += size
    return names


def test_ffprobe_reads_a_video_whose_index_is_at_its_end(pw_server, tmp_path):
    """A player reads the start, then seeks to the index at the end, all
    through one token link."""
    video = tmp_path / "clip.mp4"
    # Noise keeps the data large, so the reader cannot get the index with
    # the first answer's bytes and has to ask for the end.
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25",
                    "-vf", "noise=alls=40:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    str(video)], check=True, timeout=120)
    data = video.read_bytes()
    boxes = top_level_boxes(data)
    assert boxes.index("moov") > boxes.index("mdat"), boxes
    put(pw_server, "media/clip.mp4", data)
    t = token_for(pw_server, "media%2Fclip.mp4")
    url = "http://127.0.0.1:%d/files/media/clip.mp4?token=%s" % (pw_server.port, t)
    probe = subprocess.run(["ffprobe", "-v", "debug", "-show_entries", "format=duration", "-of", "csv=p=0", url],
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    assert abs(float(probe.stdout) - 3.0) < 0.05, probe.stdout
    assert probe.stderr.count("request: GET /files/media/clip.mp4?token=") >= 2, probe.stderr
    # Still good for more ranges, until the whole file is fetched once.
    assert download(pw_server, "media/clip.mp4", t, {"Range": "bytes=0-3"}) == (206, data[:4])
    assert download(pw_server, "media/clip.mp4", t) == (200, data)
    assert download(pw_server, "media/clip.mp4", t) == INVALID_TOKEN
