"""The media libraries (pelmor-media.so beside the executable, and libvips and
libav* behind it) are mapped by the first thumbnail made, not at start; a
server whose module is missing or broken serves everything but new
thumbnails, and says why once."""
import json
import os
import shutil
import struct
import zlib

import conftest
from conftest import Server, free_port

import pytest

MEDIA = ("pelmor-media.so", "libvips", "libavformat", "libavcodec")


def png(w, h):
    """A small RGB gradient, written by hand so the test needs no imaging library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 255 // w, y * 255 // h, 90)) for y in range(h))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def mapped_media(server):
    """The media files among what the server process has mapped."""
    with open("/proc/%d/maps" % server.proc.pid) as f:
        maps = f.read()
    return {name for name in MEDIA if name in maps}


def put(server, name, data):
    with open(os.path.join(server.shared, name), "wb") as f:
        f.write(data)


def test_media_libraries_are_mapped_by_the_first_thumbnail(server):
    put(server, "a.png", png(300, 200))
    assert server.request("GET", "/api/files")[0] == 200
    assert server.request("GET", "/files/a.png")[0] == 200
    assert mapped_media(server) == set(), "mapped before any thumbnail"

    status, headers, body = server.request("GET", "/api/thumbnail/a.png?size=128")
    assert status == 200, body
    assert body[8:12] == b"WEBP"
    assert mapped_media(server) == set(MEDIA)


@pytest.mark.parametrize("module,says", [
    (None, "No such file or directory"),
    (b"not a shared object\n", "pelmor-media.so"),
], ids=["missing", "broken"])
def test_without_a_usable_module_only_new_thumbnails_fail(tmp_path, monkeypatch, module, says):
    # A copy of the executable in a folder of its own: the module is looked
    # for beside the real file, so a symbolic link would find the built one.
    folder = tmp_path / "bin"
    folder.mkdir()
    exe = folder / "pelmor"
    shutil.copy2(conftest.BIN, exe)
    if module is not None:
        (folder / "pelmor-media.so").write_bytes(module)
    monkeypatch.setattr(conftest, "BIN", str(exe))
    home = tmp_path / "home"
    home.mkdir()
    server = Server(home, free_port())
    try:
        picture = png(40, 30)
        put(server, "a.png", picture)
        for _ in range(3):
            status, _, body = server.request("GET", "/api/thumbnail/a.png?size=128")
            assert status == 503, body
            assert json.loads(body)["error_code"] == "THUMBNAILS_UNAVAILABLE"
        assert server.request("GET", "/api/files")[0] == 200
        status, _, body = server.request("GET", "/files/a.png")
        assert (status, body) == (200, picture)
        assert mapped_media(server) <= {"pelmor-media.so"}
    finally:
        server.stop()
    lines = [l for l in server.stderr.decode().splitlines() if "thumbnails unavailable" in l]
    assert len(lines) == 1, server.stderr.decode()
    assert "pelmor-media.so" in lines[0] and says in lines[0], lines[0]
