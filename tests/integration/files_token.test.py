"""GET /api/download-token and the single-use tokens on /files/..."""
import json
import os
import re
import socket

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
    data = os.urandom(8 << 20)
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


def test_token_ends_with_a_failed_or_ranged_request(pw_server):
    t = token_for(pw_server, "later.txt")
    assert download(pw_server, "later.txt", t)[0] == 404
    put(pw_server, "later.txt", b"now here")
    assert download(pw_server, "later.txt", t) == INVALID_TOKEN
    os.remove(os.path.join(pw_server.shared, "later.txt"))

    t = token_for(pw_server, "a.txt")
    assert download(pw_server, "a.txt", t, {"Range": "bytes=1-"}) == (206, b"AA")
    assert download(pw_server, "a.txt", t) == INVALID_TOKEN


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
