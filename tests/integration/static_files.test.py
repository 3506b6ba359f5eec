"""The embedded web client on the wire: the coding each browser gets, the
caching of hashed assets and of the page, and range and HEAD requests."""
import gzip
import re
import subprocess

import pytest

CHROMIUM = "gzip, deflate, br, zstd"
IMMUTABLE = "public, max-age=31536000, immutable"



def vary(headers):
    """The header names every Vary field of an answer lists, in lower case."""
    return {n.strip().lower() for v in headers.get_all("Vary") or [] for n in v.split(",")}

def unbrotli(data):
    return subprocess.run(["brotli", "-d", "-c"], input=data, capture_output=True, check=True).stdout


DECODE = {None: lambda b: b, "gzip": gzip.decompress, "br": unbrotli}


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    from conftest import Server, free_port
    s = Server(tmp_path_factory.mktemp("static"), free_port())
    yield s
    s.stop()


def plain(client, path):
    status, headers, body = client.request("GET", path, headers={"Accept-Encoding": "identity"})
    assert status == 200 and "Content-Encoding" not in headers
    return body


def main_script(client):
    page = plain(client, "/").decode()
    return re.search(r'src="(/assets/index-[^"]+\.js)"', page).group(1)


def main_style(client):
    page = plain(client, "/").decode()
    return re.search(r'href="(/assets/index-[^"]+\.css)"', page).group(1)


@pytest.mark.parametrize("accept,coding", [
    (CHROMIUM, "br"),
    ("gzip", "gzip"),
    ("br;q=0.5, gzip", "gzip"),
    ("gzip;q=0, br;q=0", None),
    ("identity", None),
    ("*", "br"),
    (None, None),  # http.client then sends "identity"
])
@pytest.mark.parametrize("what", ["page", "fallback", "script", "style"])
def test_each_browser_gets_the_coding_it_prefers(client, what, accept, coding):
    path = {"page": lambda: "/", "fallback": lambda: "/devices",
            "script": lambda: main_script(client), "style": lambda: main_style(client)}[what]()
    original = plain(client, path)
    headers = {"Accept-Encoding": accept} if accept else {}
    status, h, body = client.request("GET", path, headers=headers)
    assert status == 200
    assert h.get("Content-Encoding") == coding
    assert "accept-encoding" in vary(h)
    assert int(h["Content-Length"]) == len(body)
    assert DECODE[coding](body) == original
    if coding:
        assert len(body) < len(original)
    assert h["Cache-Control"] == ("no-cache" if what in ("page", "fallback") else IMMUTABLE)
    kind = {"page": "text/html; charset=utf-8", "fallback": "text/html; charset=utf-8",
            "script": "application/javascript", "style": "text/css"}[what]
    assert h["Content-Type"] == kind


def test_main_script_goes_out_small(client):
    script = main_script(client)
    original = plain(client, script)
    _, h, body = client.request("GET", script, headers={"Accept-Encoding": CHROMIUM})
    assert h["Content-Encoding"] == "br"
    # The whole script is several times its compressed size.
    assert len(body) * 3 < len(original), (len(body), len(original))


def test_a_range_request_gets_the_original_bytes(client):
    script = main_script(client)
    original = plain(client, script)
    status, h, body = client.request("GET", script, headers={"Accept-Encoding": CHROMIUM, "Range": "bytes=0-9"})
    # Ranges are not served for the client's files: the whole file, and
    # never a coding, whose bytes a range would then have to count.
    assert status == 200
    assert "Content-Encoding" not in h
    assert "accept-encoding" in vary(h)
    assert body == original


def test_head_announces_what_get_sends(client):
    _, get_h, get_body = client.request("GET", "/", headers={"Accept-Encoding": CHROMIUM})
    status, h, body = client.request("HEAD", "/", headers={"Accept-Encoding": CHROMIUM})
    assert status == 200 and body == b""
    for name in ("Content-Encoding", "Content-Length", "Content-Type", "Vary", "Cache-Control"):
        assert h[name] == get_h[name], name
    assert int(h["Content-Length"]) == len(get_body)


@pytest.mark.parametrize("path", ["/images/docs/arch_en.png"])
def test_pictures_and_unhashed_names_are_neither_coded_nor_cached_for_good(client, path):
    status, h, body = client.request("GET", path, headers={"Accept-Encoding": CHROMIUM})
    if status == 404:
        pytest.skip("this build has no pictures")
    assert status == 200
    assert "Content-Encoding" not in h and "accept-encoding" not in vary(h)
    assert "immutable" not in h.get("Cache-Control", "")
    assert body.startswith(b"\x89PNG")
