"""/api/info, /api/local/info and PUT /api/config."""
import json
import os
import re

import pytest

LOCAL_FLAGS = '{"archive":true,"delete":false,"mkdir":true,"move":false,"open_dir":true,"range":true,"resumable_upload":true,"select_dir":true,"update_config":true,"upload":true}'


def test_info_exact_members_and_order(server):
    st, headers, body = server.request("GET", "/api/info")
    assert st == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    text = body.decode()
    m = re.fullmatch(r'\{"features":(\{.*?\}),"max_file_size":10737418240,"running":true,"shared_dir":(".*"),"shutdown_remaining":-1,"urls":(\[.*\])\}',
                     text)
    assert m, text
    assert m.group(1) == LOCAL_FLAGS
    assert json.loads(m.group(2)) == server.shared
    for url in json.loads(m.group(3)):
        assert re.fullmatch(r"http://(10|172|192)\.[\d.]+:%d" % server.port, url)


def test_local_info_exact_members(server):
    st, _, body = server.request("GET", "/api/local/info")
    assert st == 200
    assert body.decode() == (
        '{"allow_remote_upload":false,"auto_shutdown":false,"enable_delete":false,"features":%s,'
        '"port":%d,"shared_dir":%s,"shutdown_minutes":30}' % (LOCAL_FLAGS, server.port, json.dumps(server.shared)))


def put(server, body, **kw):
    return server.json("PUT", "/api/config", body=body, **kw)


def local_info(server):
    return server.json("GET", "/api/local/info")[1]


@pytest.mark.parametrize("body,status,answer", [
    ("", 400, {"error_code": "INVALID_REQUEST", "message": "Invalid request body"}),
    ("{bad", 400, {"error_code": "INVALID_REQUEST", "message": "Invalid request body"}),
    ("[1,2]", 400, {"error_code": "INVALID_REQUEST", "message": "Invalid request body"}),
    ("null", 200, {"message": "Config updated"}),
    ("{}", 200, {"message": "Config updated"}),
    ('{"port": 4999}', 400, {"error_code": "INVALID_PORT", "message": "Port must be between 5000 and 65535"}),
    ('{"port": 65536}', 400, {"error_code": "INVALID_PORT", "message": "Port must be between 5000 and 65535"}),
    ('{"port": "9000"}', 200, {"message": "Config updated"}),
    ('{"port": 9000.9}', 200, {"message": "Config updated. Please restart the server for port change to take effect."}),
    ('{"enable_delete": "yes"} trailing', 200, {"message": "Config updated"}),
])
def test_settings_answers(server, body, status, answer):
    st, got = put(server, body)
    assert (st, got) == (status, answer)


def test_port_change_is_stored_truncated_and_reported_at_once(server):
    put(server, '{"port": 9000.9}')
    assert local_info(server)["port"] == 9000
    urls = server.json("GET", "/api/info")[1]["urls"]
    assert all(u.endswith(":9000") for u in urls)
    assert put(server, '{"port": 9000}')[1] == {"message": "Config updated"}


def test_empty_object_writes_the_file(server):
    assert not os.path.exists(server.config_path)
    put(server, "{}")
    text = open(server.config_path).read()
    assert text.startswith("server:\n    port: %d\n" % server.port)
    assert oct(os.stat(server.config_path).st_mode & 0o777) == "0o600"


def test_changes_before_a_failing_step_stay_in_memory(server):
    st, got = put(server, '{"enable_delete": true, "allow_remote_upload": true, "shared_dir": "/no/such/dir"}')
    assert st == 400 and got["error_code"] == "DIR_NOT_EXISTS"
    info = local_info(server)
    assert info["enable_delete"] is True and info["allow_remote_upload"] is True
    assert info["shared_dir"] == server.shared
    assert not os.path.exists(server.config_path)


@pytest.mark.parametrize("lang,message", [
    ("zh-CN,zh;q=0.9", "目录不存在"),
    ("en-US,en;q=0.9,zh;q=0.1", "目录不存在"),
    ("fr-FR", "Directory does not exist"),
    (None, "Directory does not exist"),
])
def test_missing_shared_dir_message_follows_language(server, lang, message):
    headers = {"Accept-Language": lang} if lang else {}
    st, got = put(server, '{"shared_dir": "/no/such/dir"}', headers=headers)
    assert (st, got) == (400, {"error_code": "DIR_NOT_EXISTS", "message": message})


def test_shared_dir_change_applies_to_both_endpoints(server, tmp_path):
    target = tmp_path / "other"
    target.mkdir()
    assert put(server, json.dumps({"shared_dir": str(target)}))[0] == 200
    assert local_info(server)["shared_dir"] == str(target)
    assert server.json("GET", "/api/info")[1]["shared_dir"] == str(target)
    # A regular file is accepted too.
    f = tmp_path / "file.txt"
    f.write_text("x")
    assert put(server, json.dumps({"shared_dir": str(f)}))[0] == 200


def test_password_set_and_removed_at_once(server):
    assert put(server, '{"password": "neu"}')[0] == 200
    assert server.request("GET", "/api/info")[0] == 401
    assert server.request("GET", "/api/info", password="neu")[0] == 200
    assert "$argon2id$" in open(server.config_path).read()
    assert put(server, '{"password": ""}', password="neu")[0] == 200
    assert server.request("GET", "/api/info")[0] == 200


def test_auto_shutdown_countdown_and_lines(start_server):
    s = start_server()
    put(s, '{"auto_shutdown": true, "shutdown_minutes": 10}')
    remaining = s.json("GET", "/api/info")[1]["shutdown_remaining"]
    assert 598 <= remaining <= 600
    # The same values again leave the countdown alone: no new line.
    put(s, '{"auto_shutdown": true, "shutdown_minutes": 10}')
    put(s, '{"shutdown_minutes": 0}')
    assert s.json("GET", "/api/info")[1]["shutdown_remaining"] == -1
    assert local_info(s)["shutdown_minutes"] == 0
    s.stop()
    out = s.stdout.decode()
    assert out.count("⏰ Auto shutdown in 10 minutes\n") == 1
    assert "⏰ Auto shutdown disabled\n" in out


def test_settings_saved_to_the_file_given_on_the_command_line(start_server, tmp_path):
    cfg = tmp_path / "custom.yaml"
    cfg.write_text("features:\n    shutdown_minutes: 7\n")
    s = start_server(args=["-c", str(cfg)])
    assert put(s, '{"enable_delete": true}')[0] == 200
    text = cfg.read_text()
    assert "    enable_delete: true\n" in text
    assert "    shutdown_minutes: 7\n" in text
    assert not os.path.exists(s.config_path)


def test_enabling_delete_does_not_add_the_route_before_restart(server):
    put(server, '{"enable_delete": true}')
    assert server.json("GET", "/api/info")[1]["features"]["delete"] is True
    st, _, body = server.request("DELETE", "/api/files/a.txt")
    assert (st, body) == (404, b"Not found")
