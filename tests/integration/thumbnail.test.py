"""GET /api/thumbnail/*name: small WebP pictures of the shared files, cached on disk."""
import io
import json
import os
import shutil
import struct
import subprocess
import textwrap
import threading
import time
import zlib

import pytest
from conftest import Server, free_port, peer_host, touch as put

PIL = pytest.importorskip("PIL.Image")
from PIL import Image  # noqa: E402


def encoded(img, fmt, **kw):
    buf = io.BytesIO()
    img.save(buf, fmt, **kw)
    return buf.getvalue()


def picture(w, h, colour=(200, 40, 40)):
    img = Image.new("RGB", (w, h), colour)
    img.paste((20, 20, 220), (0, 0, w // 2, h // 2))  # not uniform, so the encoders have work
    return img


def gif_two_frames(w, h):
    frames = [picture(w, h, (255, 0, 0)).convert("P"), picture(w, h, (0, 255, 0)).convert("P")]
    buf = io.BytesIO()
    frames[0].save(buf, "GIF", save_all=True, append_images=frames[1:], duration=100, loop=0)
    return buf.getvalue()


def png_bomb(w, h):
    """A PNG that declares w x h grey pixels; its few data bytes decode to far fewer."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")


def thumb(server, name, size=None, **kw):
    path = "/api/thumbnail/" + name + ("" if size is None else "?size=" + str(size))
    return server.request("GET", path, **kw)


def dims(body):
    img = Image.open(io.BytesIO(body))
    return img.format, img.size


def cache_dir(server):
    return os.path.join(server.home, ".cache", "pelmor")


def cache_files(server):
    d = cache_dir(server)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def error(body):
    return json.loads(body)["error_code"]


FORMATS = [
    ("photo.jpg", lambda: encoded(picture(1200, 800), "JPEG", quality=90), (1200, 800)),
    ("shot.png", lambda: encoded(picture(700, 1000), "PNG"), (700, 1000)),
    ("pic.webp", lambda: encoded(picture(900, 300), "WEBP"), (900, 300)),
    ("anim.gif", lambda: gif_two_frames(600, 400), (600, 400)),
    ("scan.tiff", lambda: encoded(picture(640, 640), "TIFF"), (640, 640)),
    ("doc.pdf", lambda: encoded(picture(595, 842), "PDF", resolution=72.0), (595, 842)),
    ("tiny.png", lambda: encoded(picture(40, 20), "PNG"), (40, 20)),
]


@pytest.mark.parametrize("name,make,size", FORMATS, ids=[f[0] for f in FORMATS])
def test_each_type_fits_every_size(server, name, make, size):
    put(server, name, make())
    for s in (128, 256, 512, None):
        status, headers, body = thumb(server, name, s)
        assert status == 200, body
        assert headers["Content-Type"] == "image/webp"
        fmt, (w, h) = dims(body)
        limit = s or 256
        assert fmt == "WEBP"
        assert max(w, h) == min(limit, max(size)), (s, w, h)  # fitted, never enlarged
        assert abs(w / h - size[0] / size[1]) < 0.05, (s, w, h)


def test_gif_gives_its_first_frame(server):
    put(server, "anim.gif", gif_two_frames(200, 200))
    body = thumb(server, "anim.gif", 128)[2]
    r, g, b = Image.open(io.BytesIO(body)).convert("RGB").getpixel((120, 120))
    assert r > 200 and g < 60, (r, g, b)  # red, the first frame; the second is green


def test_heif_family_where_the_library_writes_it(server, tmp_path):
    src = tmp_path / "src.png"
    picture(800, 400).save(src)
    made = []
    for ext in ("avif", "heic"):
        out = tmp_path / ("x." + ext)
        if shutil.which("vips") and subprocess.run(["vips", "copy", str(src), str(out)],
                                                   capture_output=True).returncode == 0:
            put(server, "x." + ext, out.read_bytes())
            made.append("x." + ext)
    if not made:
        pytest.skip("no HEIF encoder here")
    for name in made:
        status, _, body = thumb(server, name, 128)
        assert status == 200, (name, body)
        assert dims(body) == ("WEBP", (128, 64)), name


def video(tmp_path, name, w, h, extra=()):
    """Half a second of red, then green, to ten seconds; a key frame every 0.2 s."""
    if not shutil.which("ffmpeg"):
        pytest.skip("no ffmpeg")
    out = tmp_path / name
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "color=c=red:s=%dx%d:d=0.5:r=25" % (w, h),
                    "-f", "lavfi", "-i", "color=c=green:s=%dx%d:d=9.5:r=25" % (w, h),
                    "-filter_complex", "[0][1]concat=n=2:v=1", "-g", "5", *extra, str(out)],
                   check=True, capture_output=True)
    return out.read_bytes()


@pytest.mark.parametrize("name,extra", [
    ("clip.mp4", ("-pix_fmt", "yuv420p")),
    ("clip.mkv", ("-c:v", "mpeg4")),
    ("clip.webm", ("-c:v", "libvpx", "-b:v", "200k")),
])
def test_video_gives_a_frame_from_a_tenth_in(server, tmp_path, name, extra):
    put(server, name, video(tmp_path, name, 640, 360, extra))
    for s, want in ((128, (128, 72)), (512, (512, 288))):
        status, _, body = thumb(server, name, s)
        assert status == 200, body
        assert dims(body) == ("WEBP", want)
        r, g, b = Image.open(io.BytesIO(body)).convert("RGB").getpixel((want[0] // 2, want[1] // 2))
        assert g > 100 and r < 60, (r, g, b)  # green: one second in, not the red start


def test_video_turned_by_its_display_matrix(server, tmp_path):
    """A phone's portrait video: stored wide (top half red), shown turned a quarter."""
    if not shutil.which("ffmpeg"):
        pytest.skip("no ffmpeg")
    wide, turned = tmp_path / "wide.mp4", tmp_path / "turned.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=640x360:d=1:r=25",
                    "-vf", "drawbox=x=0:y=0:w=640:h=180:color=red:t=fill", "-pix_fmt", "yuv420p", str(wide)],
                   check=True, capture_output=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(wide), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                    str(turned)], check=True, capture_output=True)
    put(server, "portrait.mp4", turned.read_bytes())
    status, _, body = thumb(server, "portrait.mp4", 128)
    assert status == 200, body
    assert dims(body)[1] == (72, 128)
    img = Image.open(io.BytesIO(body)).convert("RGB")
    # Turned the way ffmpeg's own players turn it: the stored top ends up on the left.
    left, right = img.getpixel((10, 64)), img.getpixel((60, 64))
    assert left[0] > 150 and left[1] < 60, left
    assert right[1] > 100 and right[0] < 60, right


def test_exif_orientation_is_applied(server):
    exif = Image.Exif()
    exif[0x0112] = 6  # stored wide, shown turned a quarter: tall
    put(server, "turned.jpg", encoded(picture(400, 200), "JPEG", exif=exif.tobytes()))
    status, _, body = thumb(server, "turned.jpg", 128)
    assert status == 200, body
    assert dims(body)[1] == (64, 128)


@pytest.mark.parametrize("name,data,status,code", [
    ("notes.txt", b"hello, just text\n", 404, "NO_THUMBNAIL"),
    ("song.mp3", b"ID3\x03\x00\x00\x00\x00\x00\x00" + b"\0" * 200, 404, "NO_THUMBNAIL"),
    ("drawing.svg", b"<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>", 404, "NO_THUMBNAIL"),
    ("broken.jpg", b"\xff\xd8\xff\xe0" + b"\0" * 64, 404, "NO_THUMBNAIL"),
    ("missing.jpg", None, 404, "FILE_NOT_FOUND"),
    ("folder", "dir", 404, "NO_THUMBNAIL"),
    ("pipe", "fifo", 404, "NO_THUMBNAIL"),
    ("../outside.jpg", None, 400, "INVALID_FILENAME"),
])
def test_files_without_a_thumbnail_get_a_json_error(server, name, data, status, code):
    if data == "dir":
        os.makedirs(os.path.join(server.shared, name))
    elif data == "fifo":
        os.mkfifo(os.path.join(server.shared, name))
    elif data is not None:
        put(server, name, data)
    st, headers, body = thumb(server, name)
    assert (st, error(body)) == (status, code), body
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert "ETag" not in headers
    assert cache_files(server) == []


@pytest.mark.parametrize("query", ["size=100", "size=1024", "size=abc", "size=", "size=256.0", "size=-128"])
def test_other_sizes_are_refused(server, query):
    put(server, "photo.jpg", encoded(picture(300, 200), "JPEG"))
    st, _, body = server.request("GET", "/api/thumbnail/photo.jpg?" + query)
    assert (st, error(body)) == (400, "INVALID_SIZE")


def test_pixel_bomb_is_refused_quickly(server):
    put(server, "bomb.png", png_bomb(30000, 30000))
    started = time.monotonic()
    st, _, body = thumb(server, "bomb.png")
    took = time.monotonic() - started
    assert (st, error(body)) == (422, "IMAGE_TOO_LARGE")
    assert took < 2, took  # far below what reading 900 million pixels takes
    # The server is still fine.
    put(server, "ok.png", encoded(picture(50, 50), "PNG"))
    assert thumb(server, "ok.png")[0] == 200


def test_cache_hit_then_new_thumbnail_when_the_file_changes(server):
    path = put(server, "photo.jpg", encoded(picture(1000, 500), "JPEG"))
    st, h1, first = thumb(server, "photo.jpg", 128)
    assert st == 200
    assert h1["Cache-Control"].startswith("private, max-age=")
    files = cache_files(server)
    assert len(files) == 1 and files[0].endswith(".webp"), files
    cached = os.path.join(cache_dir(server), files[0])
    stamp = os.stat(cached).st_mtime_ns
    with open(cached, "rb") as f:
        assert f.read() == first

    st, h2, second = thumb(server, "photo.jpg", 128)
    assert (st, second, h2["ETag"]) == (200, first, h1["ETag"])
    assert os.stat(cached).st_mtime_ns == stamp  # served from disk, not made again
    assert cache_files(server) == files

    # A different size is a different entry.
    assert dims(thumb(server, "photo.jpg", 256)[2])[1] == (256, 128)
    assert len(cache_files(server)) == 2

    # Same name, new contents (and a new shape): a new thumbnail and tag.
    with open(path, "wb") as f:
        f.write(encoded(picture(500, 1000), "JPEG"))
    st, h3, third = thumb(server, "photo.jpg", 128)
    assert st == 200
    assert dims(third)[1] == (64, 128)
    assert h3["ETag"] != h1["ETag"]
    assert len(cache_files(server)) == 3


def test_cache_survives_a_restart(start_server):
    s = start_server()
    put(s, "photo.jpg", encoded(picture(600, 300), "JPEG"))
    body = thumb(s, "photo.jpg")[2]
    [name] = cache_files(s)
    stamp = os.stat(os.path.join(cache_dir(s), name)).st_mtime_ns
    s.stop()
    again = Server(s.home, free_port())  # the same home, so the same cache folder
    try:
        assert thumb(again, "photo.jpg")[2] == body
        assert cache_files(again) == [name]
        assert os.stat(os.path.join(cache_dir(again), name)).st_mtime_ns == stamp
    finally:
        again.stop()


def test_xdg_cache_home_is_used(start_server, tmp_path):
    xdg = tmp_path / "xdg"
    s = start_server(env={"XDG_CACHE_HOME": str(xdg)})
    put(s, "photo.jpg", encoded(picture(300, 300), "JPEG"))
    assert thumb(s, "photo.jpg")[0] == 200
    assert len(os.listdir(xdg / "pelmor")) == 1
    assert cache_files(s) == []


def test_concurrent_identical_requests_make_one_file(server):
    put(server, "big.jpg", encoded(picture(4000, 3000), "JPEG", quality=95))
    results = [None] * 8
    go = threading.Event()

    def fetch(i):
        go.wait()
        results[i] = thumb(server, "big.jpg", 512)

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    go.set()
    for t in threads:
        t.join()
    assert [r[0] for r in results] == [200] * 8
    assert len({r[2] for r in results}) == 1
    assert len({r[1]["ETag"] for r in results}) == 1
    files = cache_files(server)
    assert len(files) == 1 and ".tmp" not in files[0], files


def test_if_none_match_gives_304(server):
    put(server, "photo.jpg", encoded(picture(300, 200), "JPEG"))
    st, headers, _ = thumb(server, "photo.jpg")
    etag = headers["ETag"]
    assert etag.startswith('"') and etag.endswith('"')
    for inm in (etag, 'W/' + etag, '"other", ' + etag, "*"):
        st, h, body = thumb(server, "photo.jpg", headers={"If-None-Match": inm})
        assert (st, body, h["ETag"]) == (304, b"", etag), inm
        assert h["Cache-Control"].startswith("private, max-age=")
    st, _, body = thumb(server, "photo.jpg", headers={"If-None-Match": '"other"'})
    assert st == 200 and body
    # The tag belongs to one size.
    assert thumb(server, "photo.jpg", 128, headers={"If-None-Match": etag})[0] == 200


def test_password_guard(start_server):
    s = start_server("security:\n    password: s3cret\n")
    put(s, "photo.jpg", encoded(picture(300, 200), "JPEG"))
    st, _, body = thumb(s, "photo.jpg")
    assert (st, error(body)) == (401, "AUTH_REQUIRED")
    st, _, body = thumb(s, "photo.jpg", password="wrong")
    assert (st, error(body)) == (401, "INVALID_PASSWORD")
    assert cache_files(s) == []
    assert thumb(s, "photo.jpg", password="s3cret")[0] == 200


@pytest.fixture
def far_client():
    """A caller from an address outside the LAN ranges (documentation range 203.0.113.0/24)."""
    with peer_host("th", "203.0.113.1", "203.0.113.2") as peer:
        def request(port, path):
            script = textwrap.dedent("""
                import http.client, json, sys
                c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
                c.request("GET", sys.argv[3])
                r = c.getresponse()
                print(json.dumps([r.status, r.read().decode("utf-8", "replace")]))
            """)
            return json.loads(peer.python(script, peer.host_address, port, path))

        yield request


def test_lan_only_guard(server, far_client):
    put(server, "photo.jpg", encoded(picture(300, 200), "JPEG"))
    st, body = far_client(server.port, "/api/thumbnail/photo.jpg")
    assert (st, json.loads(body)["error_code"]) == (403, "LAN_ONLY")
    assert cache_files(server) == []
