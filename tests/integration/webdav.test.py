"""WebDAV at /dav/: the answers desktop clients depend on, and the guards of
the rest of the server mapped onto the WebDAV methods by effect."""
import json
import os
import re

import pytest
from conftest import touch

PW = "security:\n    password: s3cret\n"
DELETE_ON = "features:\n    enable_delete: true\n"
PROPFIND_ALL = '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'


def prop_body(*names):
    inner = "".join("<D:%s/>" % n for n in names)
    return '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop>%s</D:prop></D:propfind>' % inner


def test_options_names_the_classes_and_methods(server):
    st, h, _ = server.request("OPTIONS", "/dav/")
    assert st == 200
    assert h["DAV"] == "1, 2"
    assert h["MS-Author-Via"] == "DAV"
    for m in ("PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PUT", "DELETE"):
        assert m in h["Allow"]
    # A CORS preflight under /dav/ is still a preflight.
    st, h, _ = server.request("OPTIONS", "/dav/", headers={"Origin": "http://127.0.0.1:%d" % server.port,
                                                          "Access-Control-Request-Method": "PUT"})
    assert st == 204 and "DAV" not in h


def test_propfind_lists_a_folder_with_the_download_etag_and_the_quota(server):
    touch(server, "sub dir/a & b.txt", b"12345")
    touch(server, "sub dir/.hidden", b"x")
    os.symlink("/etc/passwd", os.path.join(server.shared, "sub dir", "link"))
    st, _, body = server.request("PROPFIND", "/dav/sub%20dir/", body=PROPFIND_ALL, headers={"Depth": "1"})
    assert st == 207, body
    text = body.decode()
    hrefs = re.findall(r"<D:href>([^<]*)</D:href>", text)
    assert hrefs == ["/dav/sub%20dir/", "/dav/sub%20dir/a%20%26%20b.txt"]  # no hidden name, no link
    assert "<D:getcontentlength>5</D:getcontentlength>" in text
    assert "<D:resourcetype><D:collection/></D:resourcetype>" in text
    st, h, _ = server.request("HEAD", "/files/sub%20dir/a%20%26%20b.txt")
    assert st == 200
    assert "<D:getetag>%s</D:getetag>" % h["ETag"].replace('"', "&quot;") in text

    st, _, body = server.request("PROPFIND", "/dav/", body=prop_body("quota-available-bytes", "quota-used-bytes"),
                                 headers={"Depth": "0"})
    assert st == 207
    sv = os.statvfs(server.shared)
    avail = int(re.search(r"<D:quota-available-bytes>(\d+)<", body.decode()).group(1))
    assert abs(avail - sv.f_bavail * sv.f_frsize) < 64 * 1024 * 1024
    assert int(re.search(r"<D:quota-used-bytes>(\d+)<", body.decode()).group(1)) > 0


@pytest.mark.parametrize("depth", ["infinity", None])
def test_propfind_of_the_whole_tree_is_refused(server, depth):
    headers = {"Depth": depth} if depth else {}
    st, _, body = server.request("PROPFIND", "/dav/", body=PROPFIND_ALL, headers=headers)
    assert st == 403
    assert b"propfind-finite-depth" in body


def test_get_takes_the_download_path_with_ranges_and_conditions(server):
    touch(server, "f.bin", bytes(range(256)) * 4)
    st, h, body = server.request("GET", "/dav/f.bin", headers={"Range": "bytes=10-19"})
    assert st == 206 and body == bytes(range(10, 20))
    etag = h["ETag"]
    st, _, _ = server.request("GET", "/dav/f.bin", headers={"If-None-Match": etag})
    assert st == 304
    st, _, body = server.request("HEAD", "/dav/f.bin")
    assert st == 200 and body == b""


def test_put_streams_in_and_replaces_within_the_size_limit(start_server):
    s = start_server(DELETE_ON + "transfer:\n    max_file_size: 1000\n")
    st, _, _ = s.request("PUT", "/dav/new.txt", body=b"one")
    assert st == 201
    st, _, _ = s.request("PUT", "/dav/new.txt", body=b"two")
    assert st == 204
    assert open(os.path.join(s.shared, "new.txt"), "rb").read() == b"two"
    st, _, _ = s.request("PUT", "/dav/big.bin", body=b"x" * 1001)
    assert st == 413
    st, _, _ = s.request("PUT", "/dav/missing/x.txt", body=b"x")
    assert st == 409
    assert sorted(os.listdir(s.shared)) == ["new.txt"]  # nothing half-written left behind


def test_finder_metadata_is_accepted_and_dropped_other_hidden_names_refused(server):
    for name in ("._photo.jpg", ".DS_Store"):
        st, _, _ = server.request("PUT", "/dav/" + name, body=b"\x00\x05\x16\x07")
        assert st == 201
        st, _, _ = server.request("PROPFIND", "/dav/" + name, headers={"Depth": "0"})
        assert st == 404
    st, _, _ = server.request("PUT", "/dav/.bashrc", body=b"x")
    assert st == 400
    assert os.listdir(server.shared) == []


@pytest.mark.parametrize("body", [
    # An entity that would read a local file.
    '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY s SYSTEM "file:///etc/passwd">]>'
    '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">&s;</x></D:prop></D:set></D:propertyupdate>',
    # Entities that grow without end.
    '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">'
    '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;">]>'
    '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">&d;</x></D:prop></D:set></D:propertyupdate>',
    "<D:propertyupdate xmlns:D='DAV:'><D:set>",
])
def test_hostile_xml_is_refused_and_changes_nothing(server, body):
    touch(server, "t.txt", b"hello")
    st, _, _ = server.request("PROPPATCH", "/dav/t.txt", body=body)
    assert st == 400
    st, _, out = server.request("PROPFIND", "/dav/t.txt", body=PROPFIND_ALL, headers={"Depth": "0"})
    assert st == 207 and b"urn:x" not in out and b"root:" not in out


def test_large_xml_bodies_are_refused(server):
    st, _, _ = server.request("PROPFIND", "/dav/", body=b" " * (1024 * 1024 + 1), headers={"Depth": "0"})
    assert st == 413


def test_dead_properties_survive_a_restart(start_server, tmp_path):
    s = start_server()
    touch(s, "p.txt", b"hello")
    patch = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>'
             '<Z:colour>blue &amp; green</Z:colour></D:prop></D:set></D:propertyupdate>')
    st, _, body = s.request("PROPPATCH", "/dav/p.txt", body=patch)
    assert st == 207 and b"HTTP/1.1 200 OK" in body, body
    # A property the server computes cannot be set, and the whole update fails.
    bad = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>'
           '<Z:size>9</Z:size><D:getetag>x</D:getetag></D:prop></D:set></D:propertyupdate>')
    st, _, body = s.request("PROPPATCH", "/dav/p.txt", body=bad)
    assert st == 207 and b"403 Forbidden" in body and b"424 Failed Dependency" in body
    port, home = s.port, s.home
    s.stop()
    from conftest import Server
    again = Server(home, port)
    try:
        st, _, body = again.request("PROPFIND", "/dav/p.txt", headers={"Depth": "0"},
                                    body=prop_body("getetag").replace("<D:getetag/>", '<Z:colour xmlns:Z="urn:z"/><Z:size xmlns:Z="urn:z"/>'))
        assert st == 207
        assert re.search(rb"<Z:colour[^>]*>blue &amp; green</Z:colour>.*HTTP/1.1 200 OK", body), body
        assert re.search(rb"<p:size xmlns:p=\"urn:z\"/>.*HTTP/1.1 404 Not Found", body), body
    finally:
        again.proc.kill()
        again.wait_exit()


def test_copy_and_move_take_the_destination_on_this_server_only(start_server):
    s = start_server(DELETE_ON)
    touch(s, "a.txt", b"A")
    host = "127.0.0.1:%d" % s.port
    cases = [
        ("COPY", "http://%s/dav/b.txt" % host, {}, 201),
        ("COPY", "http://%s/dav/b.txt" % host, {"Overwrite": "F"}, 412),
        ("COPY", "http://%s/dav/b.txt" % host, {}, 204),
        ("COPY", "http://elsewhere.example/dav/c.txt", {}, 502),
        ("COPY", "http://%s/files/c.txt" % host, {}, 403),
        ("COPY", "/dav/../c.txt", {}, 400),
        ("COPY", "/dav/.c.txt", {}, 400),
        ("COPY", "/dav/no/such/dir.txt", {}, 409),
        ("MOVE", "/dav/moved.txt", {}, 201),
    ]
    for method, dest, extra, want in cases:
        st, _, body = s.request(method, "/dav/a.txt" if method == "COPY" else "/dav/b.txt",
                                headers=dict({"Destination": dest}, **extra))
        assert st == want, (method, dest, body)
    assert sorted(os.listdir(s.shared)) == ["a.txt", "moved.txt"]


# Who may do what: (config, method, path, headers, status for a loopback
# client that is not the serving machine's own address, for the serving machine).
GUARDS = [
    ("", "PUT", "/dav/n.txt", {}, 201, 201),  # 127.0.0.2 counts as this machine for uploads
    ("", "MKCOL", "/dav/d", {}, 201, 201),
    ("", "DELETE", "/dav/a.txt", {}, 403, 403),  # enable_delete is off
    (DELETE_ON, "DELETE", "/dav/a.txt", {}, 403, 204),
    (DELETE_ON, "MOVE", "/dav/a.txt", {"Destination": "/dav/z.txt"}, 403, 201),
    (DELETE_ON, "PUT", "/dav/a.txt", {}, 403, 204),  # replacing removes the old contents
    (DELETE_ON, "COPY", "/dav/a.txt", {"Destination": "/dav/a2.txt"}, 201, 201),
]


@pytest.mark.parametrize("config,method,path,headers,other,own", GUARDS)
def test_guards_by_effect_on_this_machine(start_server, config, method, path, headers, other, own):
    for source, want in (("127.0.0.2", other), ("127.0.0.1", own)):
        s = start_server(config)
        touch(s, "a.txt", b"hello")
        st, _, body = s.request(method, path, body=b"x" if method == "PUT" else None, headers=headers, source=source)
        assert st == want, (source, body)
        if st == 403:
            # The refusal names the switch that governs it.
            code = json.loads(body)["error_code"]
            assert code == ("DELETE_DISABLED" if "enable_delete" not in config else "LOCALHOST_ONLY")
            assert os.listdir(s.shared) == ["a.txt"]
            assert open(os.path.join(s.shared, "a.txt"), "rb").read() == b"hello"


def test_every_refusal_of_the_password_carries_the_challenge(start_server):
    s = start_server(PW)
    for method in ("OPTIONS", "PROPFIND", "GET", "PUT", "LOCK"):
        st, h, _ = s.request(method, "/dav/")
        assert st == 401, method
        assert h["WWW-Authenticate"] == 'Basic realm="Pelmor"', method
    st, h, _ = s.request("PROPFIND", "/dav/", headers={"Depth": "0"}, password="wrong")
    assert st == 401 and h["WWW-Authenticate"] == 'Basic realm="Pelmor"'
    st, _, _ = s.request("PROPFIND", "/dav/", headers={"Depth": "0"}, password="s3cret")
    assert st == 207


REMOTE = [
    # (config, method, path, headers, status, error code)
    ("", "PROPFIND", "/dav/", {"Depth": "1"}, 207, None),
    ("", "GET", "/dav/a.txt", {}, 200, None),
    ("", "PUT", "/dav/n.txt", {}, 403, "REMOTE_UPLOAD_DISABLED"),
    ("", "MKCOL", "/dav/d", {}, 403, "REMOTE_UPLOAD_DISABLED"),
    ("", "COPY", "/dav/a.txt", {"Destination": "/dav/c.txt"}, 403, "REMOTE_UPLOAD_DISABLED"),
    ("", "LOCK", "/dav/a.txt", {}, 403, "REMOTE_UPLOAD_DISABLED"),
    ("security:\n    allow_remote_upload: true\n", "PUT", "/dav/n.txt", {}, 201, None),
    ("security:\n    allow_remote_upload: true\n", "MKCOL", "/dav/d", {}, 201, None),
    ("security:\n    allow_remote_upload: true\n" + DELETE_ON, "PUT", "/dav/a.txt", {}, 403, "LOCALHOST_ONLY"),
    (DELETE_ON, "DELETE", "/dav/a.txt", {}, 403, "LOCALHOST_ONLY"),
    (DELETE_ON, "MOVE", "/dav/a.txt", {"Destination": "/dav/b.txt"}, 403, "LOCALHOST_ONLY"),
]


@pytest.mark.parametrize("config,method,path,headers,want,code", REMOTE)
def test_guards_by_effect_for_a_lan_client(start_server, lan_client, config, method, path, headers, want, code):
    s = start_server(config)
    touch(s, "a.txt", b"hello")
    lock = '<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'
    body = "x" if method == "PUT" else lock if method == "LOCK" else None
    st, text = lan_client(s.port, method, path, body, headers)
    assert st == want, text
    if code:
        assert json.loads(text)["error_code"] == code
        assert os.listdir(s.shared) == ["a.txt"]
