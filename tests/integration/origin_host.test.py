"""Which pages and which host names may use the server: cross-origin access
and the Host check against DNS rebinding."""
import json
import os
import socket

import pytest

PW = "security:\n    password: s3cret\n"
MULTIPART = ("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
             "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n")
UPLOAD_HEADERS = {"Content-Type": "multipart/form-data; boundary=XyZ"}


def fill(headers, port):
    return {k: v.format(port=port, hostname=socket.gethostname()) for k, v in headers.items()}


# Host and Origin as a browser would send them, and whether the server
# answers (no password set). "refused" rows name the error code.
@pytest.mark.parametrize("name,headers,refused", [
    ("own page by IP", {"Host": "127.0.0.1:{port}", "Origin": "http://127.0.0.1:{port}"}, None),
    ("own page by .local name", {"Host": "nas-box.local:{port}", "Origin": "http://nas-box.local:{port}"}, None),
    ("own page by machine name", {"Host": "{hostname}:{port}", "Origin": "http://{hostname}:{port}"}, None),
    ("typed LAN address, no Origin", {"Host": "192.168.1.5:{port}"}, None),
    ("single-label name", {"Host": "nas:{port}"}, None),
    ("home.arpa name", {"Host": "nas.home.arpa:{port}"}, None),
    ("IPv6 literal", {"Host": "[fd12::5]:{port}"}, None),
    ("another device's page (device pages)", {"Host": "10.78.0.6:{port}", "Origin": "http://10.78.0.5:41234"}, None),
    ("another device's page by name", {"Host": "10.78.0.6:{port}", "Origin": "http://other-pc.local:8080"}, None),
    ("a page on this machine's dev server", {"Host": "127.0.0.1:{port}", "Origin": "http://localhost:5173"}, None),
    ("rebinding, same-origin fetch", {"Host": "evil.example:{port}"}, "HOST_NOT_ALLOWED"),
    ("rebinding, with its Origin", {"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"},
     "HOST_NOT_ALLOWED"),
    ("rebinding, trailing dot", {"Host": "evil.example.:{port}"}, "HOST_NOT_ALLOWED"),
    ("rebinding, look-alike", {"Host": "nas.local.evil.example:{port}"}, "HOST_NOT_ALLOWED"),
    ("foreign site", {"Host": "127.0.0.1:{port}", "Origin": "http://evil.example"}, "ORIGIN_NOT_ALLOWED"),
    ("foreign site over https", {"Host": "127.0.0.1:{port}", "Origin": "https://evil.example"},
     "ORIGIN_NOT_ALLOWED"),
    ("public address", {"Host": "127.0.0.1:{port}", "Origin": "http://8.8.8.8"}, "ORIGIN_NOT_ALLOWED"),
    ("sandboxed or file page", {"Host": "127.0.0.1:{port}", "Origin": "null"}, "ORIGIN_NOT_ALLOWED"),
])
@pytest.mark.parametrize("path", ["/api/files", "/", "/files/x.txt"])
def test_which_pages_and_names_are_answered(server, name, headers, refused, path):
    with open(os.path.join(server.shared, "x.txt"), "w") as f:
        f.write("x")
    h = fill(headers, server.port)
    status, hdrs, body = server.request("GET", path, headers=h)
    if refused is None:
        assert status == 200, (name, body)
        if "Origin" in h:
            assert hdrs["Access-Control-Allow-Origin"] == h["Origin"]
        assert "Origin" in [v.strip() for v in hdrs.get("Vary", "").split(",")]
        return
    assert status == 403, name
    assert hdrs["Content-Type"] == "application/json; charset=utf-8"
    err = json.loads(body)
    assert err["error_code"] == refused
    assert "Access-Control-Allow-Origin" not in hdrs
    if refused == "HOST_NOT_ALLOWED":
        # The message tells how to reach the server instead.
        assert "use http://" in err["message"] and (":%d/" % server.port) in err["message"]


def test_foreign_origin_upload_is_refused_before_anything(start_server):
    s = start_server("security:\n    password: s3cret\n    allow_remote_upload: true\n")
    h = dict(UPLOAD_HEADERS, Origin="http://evil.example")
    # Refused before the password check: even a right password changes nothing.
    for password in (None, "s3cret"):
        status, _, body = s.request("POST", "/api/upload", body=MULTIPART, headers=h, password=password)
        assert (status, json.loads(body)["error_code"]) == (403, "ORIGIN_NOT_ALLOWED")
    # Also the simplest form a page can post without a preflight.
    t = start_server()
    status, _, body = t.request("POST", "/api/upload", body=MULTIPART,
                                headers=dict(UPLOAD_HEADERS, Origin="http://evil.example"))
    assert status == 403
    assert os.listdir(s.shared) == [] and os.listdir(t.shared) == []
    # The same upload from another device's page is stored.
    status, _, body = t.request("POST", "/api/upload", body=MULTIPART,
                                headers=dict(UPLOAD_HEADERS, Origin="http://10.78.0.5:8080"))
    assert status == 200, body
    assert os.listdir(t.shared) == ["a.txt"]


@pytest.mark.parametrize("origin,status", [
    ("http://192.168.1.20:8080", 204),
    ("http://other-pc.local:8080", 204),
    ("http://evil.example", 403),
])
def test_preflight_for_lan_pages_only(start_server, origin, status):
    s = start_server(PW)
    st, hdrs, body = s.request("OPTIONS", "/api/upload", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "authorization", "Access-Control-Request-Private-Network": "true"})
    assert st == status
    if status == 204:
        assert body == b""
        assert hdrs["Access-Control-Allow-Origin"] == origin
        assert hdrs["Access-Control-Allow-Methods"] == "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"
        assert hdrs["Access-Control-Allow-Headers"].startswith("Content-Type, Authorization, Range, ")
        assert hdrs["Access-Control-Allow-Private-Network"] == "true"
    else:
        assert "Access-Control-Allow-Origin" not in hdrs


def test_with_a_password_any_host_name_may_log_in(start_server):
    # A rebound page cannot know the password, so the name is free then
    # (a reverse proxy or a DNS name of one's own works).
    s = start_server(PW)
    h = {"Host": "files.example.org"}
    assert s.request("GET", "/api/files", headers=h)[0] == 401
    assert s.request("GET", "/api/files", headers=h, password="s3cret")[0] == 200
