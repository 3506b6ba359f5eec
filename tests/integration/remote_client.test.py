"""A caller on another machine of the LAN, made with a network namespace.

The server runs in the host's namespace; the client runs inside a namespace
joined by a veth pair (10.79.<n>.1 host side, .2 client side).
"""
import json
import os

import pytest


# A resumable upload of 5 bytes named "b.txt".
TUS_CREATE = {"Tus-Resumable": "1.0.0", "Upload-Length": "5", "Upload-Metadata": "filename Yi50eHQ="}

MULTIPART = ("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
             "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n")


def test_lan_caller_gets_remote_flags_and_refusals(start_server, lan_client):
    s = start_server()
    status, body = lan_client(s.port, "GET", "/api/info")
    assert status == 200
    flags = json.loads(body)["features"]
    assert flags == {"archive": True, "delete": False, "mkdir": False, "move": False, "open_dir": False,
                     "range": True, "resumable_upload": False, "select_dir": False, "update_config": False,
                     "upload": False}
    status, body = lan_client(s.port, "PUT", "/api/config", "{}")
    assert (status, json.loads(body)["error_code"]) == (403, "LOCALHOST_ONLY")
    status, body = lan_client(s.port, "POST", "/api/upload", MULTIPART,
                              {"Content-Type": "multipart/form-data; boundary=XyZ"})
    assert (status, json.loads(body)) == (403, {"error_code": "REMOTE_UPLOAD_DISABLED",
                                                "message": "Remote upload is not allowed"})
    # The resumable upload has the same guard.
    status, body = lan_client(s.port, "POST", "/api/uploads", None, TUS_CREATE)
    assert (status, json.loads(body)["error_code"]) == (403, "REMOTE_UPLOAD_DISABLED")
    assert os.listdir(s.shared) == []


def test_remote_upload_allowed_by_the_switch(start_server, lan_client):
    s = start_server("security:\n    allow_remote_upload: true\n")
    status, body = lan_client(s.port, "POST", "/api/upload", MULTIPART,
                              {"Content-Type": "multipart/form-data; boundary=XyZ"})
    assert status == 200, body
    assert json.loads(body)["name"] == "a.txt"
    assert open(os.path.join(s.shared, "a.txt")).read() == "hello"
    status, body = lan_client(s.port, "POST", "/api/uploads", None, TUS_CREATE)
    assert status == 201, body
    status, body = lan_client(s.port, "GET", "/api/info")
    assert json.loads(body)["features"]["upload"] is True
    assert json.loads(body)["features"]["resumable_upload"] is True


@pytest.mark.parametrize("config,method,path,body,status,code,flags", [
    ("", "POST", "/api/mkdir", '{"path":"new"}', 403, "REMOTE_UPLOAD_DISABLED", {"mkdir": False}),
    ("security:\n    allow_remote_upload: true\n", "POST", "/api/mkdir", '{"path":"new"}', 201, None,
     {"mkdir": True}),
    ("features:\n    enable_delete: true\n", "POST", "/api/move", '{"from":"a.txt","to":"b.txt"}', 403,
     "LOCALHOST_ONLY", {"move": False}),
    ("features:\n    enable_delete: true\n", "DELETE", "/api/files/d?recursive=true", None, 403,
     "LOCALHOST_ONLY", {"move": False}),
], ids=["mkdir refused", "mkdir by the remote-upload switch", "move refused", "recursive delete refused"])
def test_lan_caller_and_the_tree_operations(start_server, lan_client, config, method, path, body, status, code,
                                            flags):
    s = start_server(config or None)
    os.makedirs(os.path.join(s.shared, "d", "e"))
    open(os.path.join(s.shared, "a.txt"), "w").close()
    got, answer = lan_client(s.port, method, path, body, {"Content-Type": "application/json"})
    assert got == status, answer
    if code:
        assert json.loads(answer)["error_code"] == code
        assert sorted(os.listdir(s.shared)) == ["a.txt", "d"]
    else:
        assert os.path.isdir(os.path.join(s.shared, "new"))
    _, info = lan_client(s.port, "GET", "/api/info")
    features = json.loads(info)["features"]
    assert features["archive"] is True
    assert {k: features[k] for k in flags} == flags
