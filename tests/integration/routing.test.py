"""What the router answers by itself, CORS, and the HTTP layer's own answers."""
import socket

import pytest

LAN_PAGE = "http://192.168.1.20:8080"
CORS = {
    "Access-Control-Allow-Origin": LAN_PAGE,
    "Access-Control-Allow-Methods": "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": ("Content-Type, Authorization, Range, Tus-Resumable, Upload-Length, Upload-Offset, "
                                     "Upload-Metadata, Upload-Checksum, Upload-Defer-Length, Upload-Concat, "
                                     "X-HTTP-Method-Override"),
    "Access-Control-Expose-Headers": ("Content-Length, Content-Range, Accept-Ranges, Location, Upload-Offset, "
                                      "Upload-Length, Upload-Expires, Tus-Resumable, Tus-Version, Tus-Max-Size, "
                                      "Tus-Extension, Tus-Checksum-Algorithm, Upload-Final-Name"),
}


@pytest.mark.parametrize("path", ["/", "/api/info", "/api/config", "/files/x", "/nowhere", "/api/files/a"])
def test_options_answers_204_everywhere_even_with_password(start_server, path):
    s = start_server("security:\n    password: pw\n")
    status, headers, body = s.request("OPTIONS", path, headers={"Origin": LAN_PAGE})
    assert status == 204
    assert body == b""
    for k, v in CORS.items():
        assert headers[k] == v
    # Without an Origin (no browser page asks) nothing is allowed to anyone.
    status, headers, _ = s.request("OPTIONS", path)
    assert status == 204
    assert "Access-Control-Allow-Origin" not in headers


@pytest.mark.parametrize("method,path,status,location", [
    ("GET", "/api/files/", 301, "/api/files"),
    ("GET", "/files", 301, "/files/"),
    ("GET", "/assets", 301, "/assets/"),
    ("GET", "/api/files/?path=a%20b", 301, "/api/files?path=a%20b"),
    ("POST", "/api/upload/", 307, "/api/upload"),
    ("PUT", "/api/config/", 307, "/api/config"),
])
def test_trailing_slash_redirects_bypass_middleware(server, method, path, status, location):
    st, headers, body = server.request(method, path)
    assert st == status
    assert headers["Location"] == location
    assert "Access-Control-Allow-Origin" not in headers
    if method == "GET":
        assert headers["Content-Type"] == "text/html; charset=utf-8"
        assert body == ('<a href="%s">Moved Permanently</a>.\n\n' % location).encode()
    else:
        assert body == b""


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/unknown"),
    ("POST", "/api/info"),
    ("DELETE", "/api/files/a.txt"),  # deletion is off at start
    ("GET", "/filesx"),
    ("GET", "/apis"),
    ("HEAD", "/api/nothing"),
])
def test_unrouted_api_and_download_paths_are_plain_404(server, method, path):
    status, headers, body = server.request(method, path, headers={"Origin": LAN_PAGE})
    assert status == 404
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == (b"" if method == "HEAD" else b"Not found")
    assert headers["Access-Control-Allow-Origin"] == LAN_PAGE


@pytest.mark.parametrize("method,path", [("GET", "/"), ("GET", "/devices"), ("PUT", "/settings")])
def test_client_routes_get_the_index_page(server, method, path):
    status, headers, body = server.request(method, path)
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert b"<html" in body.lower() or b"<!doctype" in body.lower()


# curl -I and wget --spider: HEAD answers what GET would, without the body.
@pytest.mark.parametrize("path", ["/", "/devices", "/api/info", "/api/files", "/api/auth/status", "/files/h.txt",
                                  "/files/missing.txt", "/api/files/", "/nowhere"])
def test_head_answers_with_the_headers_of_get(start_server, path):
    s = start_server("security:\n    password: pw\n")
    with open(s.shared + "/h.txt", "w") as f:
        f.write("hello")
    auth = {"password": "pw"}
    get_status, get_headers, get_body = s.request("GET", path, **auth)
    status, headers, body = s.request("HEAD", path, **auth)
    assert (status, body) == (get_status, b"")
    skip = {"date"}
    assert ({k.lower(): v for k, v in headers.items() if k.lower() not in skip}
            == {k.lower(): v for k, v in get_headers.items() if k.lower() not in skip})
    if path == "/files/h.txt":
        assert (status, headers["Content-Length"]) == (200, "5")


# Every answer: no sniffing, no Referer; the web client's pages: no framing.
@pytest.mark.parametrize("method,path,kw,page", [
    ("GET", "/", {}, True),
    ("GET", "/settings", {}, True),
    ("GET", "/api/info", {"password": "pw"}, False),
    ("GET", "/api/info", {}, False),                                 # 401
    ("GET", "/api/info", {"headers": {"Origin": "http://evil.example"}}, False),  # 403
    ("GET", "/api/nothing", {}, False),                              # 404 fallback
    ("GET", "/api/files/", {}, False),                               # redirect outside the middleware
    ("OPTIONS", "/api/upload", {}, False),
    ("GET", "/files/h.txt", {"password": "pw"}, False),
    ("GET", "/files/h.txt", {"password": "pw", "headers": {"Range": "bytes=1-2"}}, False),
    ("HEAD", "/", {}, True),
])
def test_security_headers(start_server, method, path, kw, page):
    s = start_server("security:\n    password: pw\n")
    with open(s.shared + "/h.txt", "w") as f:
        f.write("<html><script>alert(1)</script>")
    _, headers, _ = s.request(method, path, **kw)
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Referrer-Policy"] == "no-referrer"
    if page:
        assert headers["Content-Security-Policy"] == "frame-ancestors 'none'"
        assert headers["X-Frame-Options"] == "DENY"


def raw_exchange(port, data, read_timeout=5):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(data)
        c.settimeout(read_timeout)
        chunks = []
        while True:
            try:
                b = c.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def test_request_head_over_one_mebibyte_gets_431(server):
    big = b"X-Big: " + b"a" * (1 << 20) + b"\r\n"
    answer = raw_exchange(server.port, b"GET /api/info HTTP/1.1\r\nHost: x\r\n" + big + b"\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 431 ")
    assert b"Connection: close" in head
    assert b"Content-Type: text/plain; charset=utf-8" in head
    assert body == b"431 Request Header Fields Too Large"


def test_unparsable_request_gets_400(server):
    answer = raw_exchange(server.port, b"THIS IS NOT HTTP\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 ")
    assert b"Connection: close" in head
    assert body == b"400 Bad Request"


def test_keep_alive_serves_several_requests_on_one_connection(server):
    req = b"GET /api/auth/status HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", server.port)) as c:
        c.sendall(req * 3)
        c.settimeout(3)
        data = b""
        while data.count(b"password_required") < 3:
            chunk = c.recv(65536)
            assert chunk, "connection closed early"
            data += chunk
    assert data.count(b"HTTP/1.1 200 OK") == 3


def test_request_log_line_format_and_token_redaction(start_server):
    s = start_server()
    s.request("GET", "/api/files?token=secret123&path=a")
    s.stop()
    lines = [l for l in s.stdout.decode().splitlines() if l.startswith("[PELMOR]")]
    line = next(l for l in lines if "/api/files" in l)
    import re
    assert re.fullmatch(
        r'\[PELMOR\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| \d{3} \| {1,13}\S+ \| {7}127\.0\.0\.1 \| GET     '
        r' "/api/files\?token=REDACTED&path=a"', line), line
    assert "secret123" not in s.stdout.decode()
