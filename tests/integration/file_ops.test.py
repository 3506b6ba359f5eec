"""POST /api/mkdir, POST /api/move and DELETE /api/files/*?recursive=true:
their guards, each error code, the conflict policies and links in the way."""
import json
import os

import pytest

DELETE_ON = "features:\n    enable_delete: true\n"


def policy_config(policy):
    return DELETE_ON + "transfer:\n    conflict_policy: %s\n" % policy


def layout(root, outside):
    """a.txt, b.txt, dir/inner.txt, dir/sub/, dir2/, out -> outside, alias -> b.txt"""
    os.makedirs(os.path.join(root, "dir", "sub"))
    os.makedirs(os.path.join(root, "dir2"))
    os.makedirs(outside, exist_ok=True)
    for name, data in (("a.txt", "A"), ("b.txt", "B"), ("dir/inner.txt", "I")):
        with open(os.path.join(root, name), "w") as f:
            f.write(data)
    os.symlink(outside, os.path.join(root, "out"))
    os.symlink("b.txt", os.path.join(root, "alias"))


def tree(root):
    """Every path below root, files with their contents, links marked."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "link"
            elif os.path.isdir(p):
                out[rel] = "dir"
            else:
                with open(p) as f:
                    out[rel] = f.read()
    return out


def post(server, path, body, **kw):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    status, _, raw = server.request("POST", path, body=data, headers={"Content-Type": "application/json"}, **kw)
    return status, json.loads(raw) if raw.startswith(b"{") else raw


MOVE_CASES = [
    # name, from, to, policy, status, error_code or final name
    ("rename", "a.txt", "c.txt", "rename", 200, "c.txt"),
    ("into a folder", "a.txt", "dir2/a.txt", "error", 200, "dir2/a.txt"),
    ("folder into folder", "dir", "dir2/dir", "error", 200, "dir2/dir"),
    ("taken, rename policy", "a.txt", "b.txt", "rename", 200, "b (1).txt"),
    ("taken folder, rename policy", "dir", "dir2", "rename", 200, "dir2 (1)"),
    ("taken, overwrite policy", "a.txt", "b.txt", "overwrite", 200, "b.txt"),
    ("taken, error policy", "a.txt", "b.txt", "error", 409, "FILE_EXISTS"),
    ("a folder is never replaced", "a.txt", "dir2", "overwrite", 409, "FILE_EXISTS"),
    ("nor a folder by a folder", "dir", "dir2", "overwrite", 409, "FILE_EXISTS"),
    ("onto itself", "dir", "dir", "rename", 409, "MOVE_INTO_ITSELF"),
    ("into itself", "dir", "dir/sub/x", "rename", 409, "MOVE_INTO_ITSELF"),
    ("missing", "nothing", "x", "rename", 404, "FILE_NOT_FOUND"),
    ("missing target folder", "a.txt", "no/a.txt", "rename", 404, "FILE_NOT_FOUND"),
    ("below a file", "a.txt", "b.txt/a.txt", "rename", 409, "NOT_A_FOLDER"),
    ("link on the way", "a.txt", "out/a.txt", "rename", 400, "INVALID_FILENAME"),
    ("link as source", "alias", "x", "rename", 400, "INVALID_FILENAME"),
    ("link as target", "a.txt", "alias", "overwrite", 400, "INVALID_FILENAME"),
    ("traversal", "a.txt", "../a.txt", "rename", 400, "INVALID_FILENAME"),
    ("hidden", "a.txt", ".a.txt", "rename", 400, "INVALID_FILENAME"),
]


@pytest.mark.parametrize("name,src,dst,policy,status,expect", MOVE_CASES, ids=[c[0] for c in MOVE_CASES])
def test_move(start_server, tmp_path, name, src, dst, policy, status, expect):
    s = start_server(policy_config(policy))
    outside = str(tmp_path / "outside")
    layout(s.shared, outside)
    before = tree(s.shared)
    got, body = post(s, "/api/move", {"from": src, "to": dst})
    assert got == status, body
    if status != 200:
        assert body["error_code"] == expect
        assert tree(s.shared) == before
    else:
        assert body["name"] == os.path.basename(expect)
        assert not os.path.lexists(os.path.join(s.shared, src))
        moved = os.path.join(s.shared, expect)
        assert os.path.isdir(moved) == (src == "dir")
        assert body.get("is_dir", False) == (src == "dir")
        if src == "a.txt":
            assert open(moved).read() == "A"
        if expect == "b (1).txt":
            assert open(os.path.join(s.shared, "b.txt")).read() == "B"
    assert os.listdir(outside) == []


MKDIR_CASES = [
    ("new", {"path": "new"}, 201, None),
    ("with parents", {"path": "x/y/z"}, 201, None),
    ("in a folder", {"path": "dir/new"}, 201, None),
    ("exists", {"path": "dir"}, 409, "FILE_EXISTS"),
    ("a file there", {"path": "a.txt"}, 409, "FILE_EXISTS"),
    ("below a file", {"path": "a.txt/x"}, 409, "NOT_A_FOLDER"),
    ("link on the way", {"path": "out/x"}, 400, "INVALID_FILENAME"),
    ("traversal", {"path": "../x"}, 400, "INVALID_FILENAME"),
    ("hidden", {"path": "x/.git"}, 400, "INVALID_FILENAME"),
    ("empty", {"path": ""}, 400, "INVALID_FILENAME"),
    ("no path", {"name": "x"}, 400, "INVALID_REQUEST"),
    ("not a string", {"path": 3}, 400, "INVALID_REQUEST"),
    ("not json", "{", 400, "INVALID_REQUEST"),
]


@pytest.mark.parametrize("name,body,status,code", MKDIR_CASES, ids=[c[0] for c in MKDIR_CASES])
def test_mkdir(server, tmp_path, name, body, status, code):
    outside = str(tmp_path / "outside")
    layout(server.shared, outside)
    before = tree(server.shared)
    got, answer = post(server, "/api/mkdir", body)
    assert got == status, answer
    if code:
        assert answer["error_code"] == code
        assert tree(server.shared) == before
    else:
        assert answer["name"] == os.path.basename(body["path"]) and answer["is_dir"] is True
        assert set(answer) == {"name", "size", "modified", "is_dir"}
        assert os.path.isdir(os.path.join(server.shared, body["path"]))
    assert os.listdir(outside) == []


def test_recursive_delete_removes_links_not_their_targets(start_server, tmp_path):
    s = start_server(DELETE_ON)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_text("v")
    root = os.path.join(s.shared, "tree")
    os.makedirs(os.path.join(root, "a", "b"))
    for name in ("a/b/deep.txt", "top.txt", ".hidden"):
        with open(os.path.join(root, name), "w") as f:
            f.write("x")
    os.symlink(str(outside), os.path.join(root, "a", "to-outside"))
    os.symlink(str(outside / "victim"), os.path.join(root, "to-victim"))

    # Without the switch a folder with contents stays, as before.
    status, _, body = s.request("DELETE", "/api/files/tree")
    assert (status, json.loads(body)["error_code"]) == (500, "DELETE_ERROR")
    assert os.path.isdir(root)

    status, _, body = s.request("DELETE", "/api/files/tree?recursive=true")
    assert (status, json.loads(body)) == (200, {"message": "File deleted successfully"})
    assert not os.path.lexists(root)
    assert (outside / "victim").read_text() == "v"

    status, _, body = s.request("DELETE", "/api/files/tree?recursive=true")
    assert (status, json.loads(body)["error_code"]) == (404, "FILE_NOT_FOUND")
    os.symlink(str(outside), os.path.join(s.shared, "out"))
    status, _, body = s.request("DELETE", "/api/files/out/victim?recursive=true")
    assert (status, json.loads(body)["error_code"]) == (400, "INVALID_FILENAME")
    assert (outside / "victim").exists()


GUARD_CASES = [
    # name, config, method, path, body, headers, status, code
    ("move without the delete switch", "", "POST", "/api/move", '{"from":"a.txt","to":"c.txt"}', {}, 404, None),
    ("recursive delete without the switch", "", "DELETE", "/api/files/dir?recursive=true", None, {}, 404, None),
    ("move from another site's page", DELETE_ON, "POST", "/api/move", '{"from":"a.txt","to":"c.txt"}',
     {"Origin": "http://evil.example"}, 403, "ORIGIN_NOT_ALLOWED"),
    ("recursive delete from another site's page", DELETE_ON, "DELETE", "/api/files/dir?recursive=true", None,
     {"Origin": "http://evil.example"}, 403, "ORIGIN_NOT_ALLOWED"),
    ("mkdir without the password", "security:\n    password: pw\n", "POST", "/api/mkdir", '{"path":"x"}', {},
     401, "AUTH_REQUIRED"),
    ("move without the password", DELETE_ON + "security:\n    password: pw\n", "POST", "/api/move",
     '{"from":"a.txt","to":"c.txt"}', {}, 401, "AUTH_REQUIRED"),
]


@pytest.mark.parametrize("name,config,method,path,body,headers,status,code", GUARD_CASES,
                         ids=[c[0] for c in GUARD_CASES])
def test_guards(start_server, tmp_path, name, config, method, path, body, headers, status, code):
    s = start_server(config or None)
    layout(s.shared, str(tmp_path / "outside"))
    before = tree(s.shared)
    got, _, raw = s.request(method, path, body=body, headers=headers)
    assert got == status, raw
    if code:
        assert json.loads(raw)["error_code"] == code
    assert tree(s.shared) == before
