"""GET /files/...?inline=1: which types are shown in place, with which
headers, and that everything else stays an attachment."""
import os
import urllib.parse

import pytest

POLICY = "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'"
TEXT = "text/plain; charset=utf-8"
BLOB = bytes(range(256)) * 2

# name, contents, detected type, the type when shown in place (None: always an attachment)
CASES = [
    ("photo.png", b"\x89PNG\r\n\x1a\n" + BLOB, "image/png", "image/png"),
    ("photo.JPG", b"\xff\xd8\xff\xe0" + BLOB, "image/jpeg", "image/jpeg"),
    ("clip.mp4", b"\x00\x00\x00\x18ftypmp42" + BLOB, "video/mp4", "video/mp4"),
    ("song.mp3", b"ID3\x03" + BLOB, "audio/mpeg", "audio/mpeg"),
    ("paper.pdf", b"%PDF-1.7\n" + BLOB, "application/pdf", "application/pdf"),
    ("notes.txt", b"plain words\n", TEXT, TEXT),
    ("readme.md", b"# Title\n<script>alert(1)</script>\n", "text/markdown; charset=utf-8", TEXT),
    ("table.csv", b"a,b\n1,2\n", "text/csv; charset=utf-8", TEXT),
    ("server.log", b"12:00 started\n", TEXT, TEXT),  # no known extension: sniffed as text
    ("page.html", b"<!DOCTYPE html><script>alert(1)</script>", "text/html; charset=utf-8", None),
    ("drawing.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>',
     "image/svg+xml", None),
    ("data.xml", b"<?xml version='1.0'?><a/>", "text/xml; charset=utf-8", None),
    ("app.js", b"alert(1)", "text/javascript; charset=utf-8", None),
    ("blob.zzq", BLOB, "application/octet-stream", None),
    ("sniffed-page", b"<!DOCTYPE html><script>alert(1)</script>", "text/html; charset=utf-8", None),
]


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    import conftest
    home = tmp_path_factory.mktemp("home")
    s = conftest.Server(home, conftest.free_port())
    os.makedirs(s.shared, exist_ok=True)
    for name, data, _, _ in CASES:
        with open(os.path.join(s.shared, name), "wb") as f:
            f.write(data)
    yield s
    s.proc.kill()
    s.wait_exit()


@pytest.mark.parametrize("name,data,detected,shown", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("query", ["", "?inline=1"])
@pytest.mark.parametrize("method,range_,status", [
    ("GET", None, 200), ("GET", "bytes=2-9", 206), ("HEAD", None, 200), ("HEAD", "bytes=2-9", 206)])
def test_disposition_type_and_policy(srv, name, data, detected, shown, query, method, range_, status):
    headers = {"Range": range_} if range_ else {}
    got, h, body = srv.request(method, "/files/" + name + query, headers=headers)
    assert got == status
    in_place = bool(query) and shown is not None
    assert h["Content-Disposition"] == '%s; filename="%s"' % ("inline" if in_place else "attachment", name)
    assert h["Content-Type"] == (shown if in_place else detected)
    assert h["Content-Security-Policy"] == POLICY
    assert h["X-Content-Type-Options"] == "nosniff"
    assert h["Referrer-Policy"] == "no-referrer"
    want = data[2:10] if range_ else data
    assert body == (b"" if method == "HEAD" else want)
    assert h["Content-Length"] == str(len(want))


@pytest.mark.parametrize("query,disposition", [
    ("?inline=1", "inline"),
    ("?inline=true", "inline"),
    ("?inline=0", "attachment"),
    ("?inline=", "attachment"),
    ("?inline=yes%0d%0aX-Evil:%201", "attachment"),
])
def test_inline_values_and_names_needing_the_extended_form(srv, query, disposition):
    name = "façade \"1\".png"
    with open(os.path.join(srv.shared, name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
    status, h, _ = srv.request("GET", "/files/" + urllib.parse.quote(name) + query)
    assert status == 200
    assert h["Content-Disposition"] == (
        disposition + "; filename=\"fa_ade \\\"1\\\".png\"; filename*=UTF-8''fa%C3%A7ade%20%221%22.png")
    assert "X-Evil" not in h


@pytest.mark.parametrize("headers,status", [
    ({"If-None-Match": "*"}, 304),
    ({"If-Match": '"nope"'}, 412),
    ({"Range": "bytes=5000-"}, 416),
])
def test_other_answers_about_the_file_carry_the_policy(srv, headers, status):
    got, h, _ = srv.request("GET", "/files/page.html?inline=1", headers=headers)
    assert got == status
    assert h["Content-Security-Policy"] == POLICY
    assert h["X-Content-Type-Options"] == "nosniff"
