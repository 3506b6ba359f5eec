"""Thumbnails asked for again are answered from memory: the answer is the one
a fresh look at the file gives, every guard still holds, and whatever happens
to the file or its folder shows at the next request."""
import base64
import io
import json
import os
import textwrap

import pytest
from conftest import peer_host, touch as put

PIL = pytest.importorskip("PIL.Image")
from PIL import Image  # noqa: E402


def jpeg(w, h, colour=(200, 40, 40)):
    img = Image.new("RGB", (w, h), colour)
    img.paste((20, 20, 220), (0, 0, w // 2, h // 2))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=90)
    return buf.getvalue()


def thumb(server, name, **kw):
    return server.request(kw.pop("method", "GET"), "/api/thumbnail/" + name + "?size=128", **kw)


def size_of(body):
    return Image.open(io.BytesIO(body)).size


def error(body):
    return json.loads(body)["error_code"]


def without_date(headers):
    return sorted((k, v) for k, v in headers.items() if k != "Date")


def test_the_answer_from_memory_is_the_answer_from_the_file(server):
    put(server, "photos/a.jpg", jpeg(400, 200))
    first = thumb(server, "photos/a.jpg")  # made, then kept
    assert first[0] == 200
    for _ in range(3):
        again = thumb(server, "photos/a.jpg")
        assert (again[0], again[2]) == (200, first[2])
        assert without_date(again[1]) == without_date(first[1])
    etag = first[1]["ETag"]
    st, h, body = thumb(server, "photos/a.jpg", headers={"If-None-Match": etag})
    assert (st, body, h["ETag"]) == (304, b"", etag)
    st, h, body = thumb(server, "photos/a.jpg", method="HEAD")
    assert (st, body, h["Content-Length"]) == (200, b"", str(len(first[2])))
    assert thumb(server, "photos//a.jpg")[2] == first[2]
    assert error(thumb(server, "photos/.a.jpg")[2]) == "INVALID_FILENAME"


def replace_by_rename(server, path):
    tmp = os.path.join(os.path.dirname(path), ".upload")
    with open(tmp, "wb") as f:
        f.write(jpeg(200, 400))
    os.rename(tmp, path)


def swap_folder_for_link(server, path):
    folder = os.path.dirname(path)
    os.rename(folder, os.path.join(server.home, "moved"))
    os.symlink(os.path.join(server.home, "moved"), folder)


@pytest.mark.parametrize("change,status,code", [
    (lambda s, p: open(p, "wb").write(jpeg(200, 400)), 200, None),
    (replace_by_rename, 200, None),
    (lambda s, p: os.remove(p), 404, "FILE_NOT_FOUND"),
    (lambda s, p: os.rename(p, os.path.join(os.path.dirname(p), ".a.jpg")), 404, "FILE_NOT_FOUND"),
    (lambda s, p: os.rename(os.path.dirname(p), os.path.dirname(p) + "-old"), 404, "FILE_NOT_FOUND"),
    (lambda s, p: (os.remove(p), os.mkdir(p)), 404, "NO_THUMBNAIL"),
    (swap_folder_for_link, 400, "INVALID_FILENAME"),
], ids=["rewritten", "replaced", "removed", "hidden", "folder-renamed", "now-a-folder", "folder-now-a-link"])
def test_a_change_shows_at_the_next_request(server, change, status, code):
    path = put(server, "photos/a.jpg", jpeg(400, 200))
    before = thumb(server, "photos/a.jpg")
    assert thumb(server, "photos/a.jpg")[2] == before[2]  # from memory by now
    change(server, path)
    st, h, body = thumb(server, "photos/a.jpg")
    assert st == status, body
    if status == 200:
        assert size_of(body) == (64, 128)
        assert h["ETag"] != before[1]["ETag"]
    else:
        assert error(body) == code


def test_password_guard_holds_for_a_thumbnail_in_memory(start_server):
    s = start_server("security:\n    password: s3cret\n")
    put(s, "a.jpg", jpeg(300, 200))
    made = thumb(s, "a.jpg", password="s3cret")
    assert made[0] == 200
    assert thumb(s, "a.jpg", password="s3cret")[2] == made[2]
    st, _, raw = s.request("GET", "/api/download-token?filename=a.jpg", password="s3cret")
    assert st == 200
    token = json.loads(raw)["token"]
    for kw, code in (({}, "AUTH_REQUIRED"), ({"password": "wrong"}, "INVALID_PASSWORD")):
        st, _, body = thumb(s, "a.jpg", **kw)
        assert (st, error(body)) == (401, code), kw
    # A download token opens downloads, not the API.
    st, _, body = s.request("GET", "/api/thumbnail/a.jpg?size=128&token=" + token)
    assert (st, error(body)) == (401, "AUTH_REQUIRED")
    basic = "Basic " + base64.b64encode(b"user:wrong").decode()
    st, _, body = s.request("GET", "/api/thumbnail/a.jpg?size=128&token=" + token, headers={"Authorization": basic})
    assert (st, error(body)) == (401, "INVALID_PASSWORD")
    assert thumb(s, "a.jpg", password="s3cret")[2] == made[2]


def test_lan_only_guard_holds_for_a_thumbnail_in_memory(server):
    put(server, "a.jpg", jpeg(300, 200))
    assert thumb(server, "a.jpg")[0] == 200
    assert thumb(server, "a.jpg")[0] == 200
    with peer_host("tm", "203.0.113.1", "203.0.113.2") as peer:
        script = textwrap.dedent("""
            import http.client, json, sys
            c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
            c.request("GET", "/api/thumbnail/a.jpg?size=128")
            r = c.getresponse()
            print(json.dumps([r.status, r.read().decode("utf-8", "replace")]))
        """)
        st, body = json.loads(peer.python(script, peer.host_address, server.port))
    assert (st, json.loads(body)["error_code"]) == (403, "LAN_ONLY")
