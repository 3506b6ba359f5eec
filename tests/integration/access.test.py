"""The password guard, the serving-machine guard and the download guard."""
import base64
import json

import pytest

PW = "security:\n    password: s3cret\n"


def auth(value):
    return {"Authorization": value}


def basic(user_pass):
    return "Basic " + base64.b64encode(user_pass.encode()).decode()


@pytest.mark.parametrize("headers,status,code", [
    ({}, 401, "AUTH_REQUIRED"),
    (auth("Bearer abc"), 401, "AUTH_REQUIRED"),
    (auth("Basic !!!notbase64"), 401, "AUTH_REQUIRED"),
    (auth(basic("no-colon-here")), 401, "AUTH_REQUIRED"),
    (auth(basic("user:wrong")), 401, "INVALID_PASSWORD"),
    (auth(basic("anyone:s3cret")), 200, None),
    (auth("bAsIc " + base64.b64encode(b":s3cret").decode()), 200, None),
    (auth(basic("u:s3cret:with:colons")), 401, "INVALID_PASSWORD"),
])
def test_password_guard(start_server, headers, status, code):
    s = start_server(PW)
    st, hdrs, body = s.request("GET", "/api/local/info", headers=headers)
    assert st == status
    assert "WWW-Authenticate" not in hdrs
    if code:
        msg = {"AUTH_REQUIRED": "Authentication required", "INVALID_PASSWORD": "Invalid password"}[code]
        assert body == ('{"error_code":"%s","message":"%s"}' % (code, msg)).encode()
        assert hdrs["Content-Type"] == "application/json; charset=utf-8"


def test_auth_status_needs_no_password(start_server):
    s = start_server(PW)
    assert s.request("GET", "/api/auth/status")[2] == b'{"password_required":true}'
    t = start_server()
    assert t.request("GET", "/api/auth/status")[2] == b'{"password_required":false}'


def test_password_in_utf8_works(start_server):
    s = start_server('security:\n    password: "pässwörd🔑"\n')
    assert s.request("GET", "/api/info", password="pässwörd🔑")[0] == 200
    assert s.request("GET", "/api/info", password="passwort")[0] == 401


def test_plain_password_in_file_is_hashed_at_next_save(start_server):
    s = start_server(PW)
    st, body = s.json("PUT", "/api/config", body="{}", password="s3cret")
    assert st == 200
    text = open(s.config_path).read()
    assert "s3cret" not in text
    assert "$argon2id$" in text


LOCAL_ONLY = b'{"error_code":"LOCALHOST_ONLY","message":"Access denied: localhost only"}'


# A refusal names the guard that refused: pages of other sites and names
# another site could point here are stopped before this guard.
@pytest.mark.parametrize("source,headers,status,code", [
    ("127.0.0.1", {}, 200, None),
    ("127.0.0.1", {"X-Forwarded-For": "8.8.8.8"}, 200, None),
    ("127.0.0.2", {}, 403, "LOCALHOST_ONLY"),
    ("127.0.0.1", {"Origin": "http://evil.example"}, 403, "ORIGIN_NOT_ALLOWED"),
    ("127.0.0.1", {"Origin": "http://192.168.1.20:8080"}, 403, "LOCALHOST_ONLY"),
    ("127.0.0.1", {"Origin": "HTTP://127.0.0.1:{port}"}, 200, None),
    ("127.0.0.1", {"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"}, 403, "HOST_NOT_ALLOWED"),
    ("127.0.0.1", {"Host": "evil.example"}, 403, "HOST_NOT_ALLOWED"),
    ("127.0.0.1", {"Host": "nas.local:{port}"}, 403, "LOCALHOST_ONLY"),
    ("127.0.0.1", {"Host": "localhost:{port}", "Origin": "http://localhost:{port}"}, 200, None),
    ("127.0.0.1", {"Host": "127.9.9.9"}, 200, None),
])
def test_serving_machine_guard(server, source, headers, status, code):
    h = {k: v.format(port=server.port) for k, v in headers.items()}
    st, _, body = server.request("PUT", "/api/config", body="{}", headers=h, source=source)
    assert st == status, body
    if code == "LOCALHOST_ONLY":
        assert body == LOCAL_ONLY
    elif code:
        assert json.loads(body)["error_code"] == code


def test_capability_flags_count_127_0_0_2_as_local(server):
    st, body = server.json("GET", "/api/info", source="127.0.0.2")
    assert st == 200
    assert body["features"]["update_config"] is True


def test_password_checked_before_serving_machine_guard(start_server):
    s = start_server(PW)
    st, _, body = s.request("PUT", "/api/config", body="{}", source="127.0.0.2")
    assert st == 401
    st, _, body = s.request("PUT", "/api/config", body="{}", source="127.0.0.2", password="s3cret")
    assert st == 403


@pytest.mark.parametrize("query,status", [("?token=abc", "not401"), ("?token=", 401), ("", 401)])
def test_download_guard_lets_tokens_through_to_the_handler(start_server, query, status):
    s = start_server(PW)
    st, _, _ = s.request("GET", "/files/a.txt" + query)
    if status == "not401":
        # The guard passes; the handler itself refuses the unknown token.
        assert st == 401
        assert b"INVALID_TOKEN" in s.request("GET", "/files/a.txt" + query)[2]
    else:
        assert st == 401


# wget, ffmpeg and a typed URL get the standard challenge on downloads and
# can log in; the web client's own requests never make the browser ask.
@pytest.mark.parametrize("path,headers,challenged", [
    ("/files/a.txt", {}, True),                                      # wget, curl, ffmpeg
    ("/files/a.txt", {"Sec-Fetch-Mode": "navigate"}, True),          # a typed URL, a link
    ("/files/a.txt", {"Authorization": basic("u:wrong")}, True),
    ("/files/a.txt", {"Sec-Fetch-Mode": "cors"}, False),             # a page's fetch
    ("/files/a.txt", {"Sec-Fetch-Mode": "no-cors"}, False),
    ("/files/a.txt", {"Sec-Fetch-Mode": "same-origin"}, False),
    ("/api/files", {}, False),                                       # the API never asks
    ("/api/files", {"Sec-Fetch-Mode": "navigate"}, False),
])
def test_download_challenge_for_programs_and_typed_urls(start_server, path, headers, challenged):
    s = start_server(PW)
    with open(s.shared + "/a.txt", "w") as f:
        f.write("abc")
    st, hdrs, body = s.request("GET", path, headers=headers)
    assert st == 401
    assert hdrs.get("WWW-Authenticate") == ('Basic realm="Pelmor"' if challenged else None)
    # Answering the challenge as a browser or wget would gets the file.
    if challenged:
        st, _, body = s.request("GET", path, headers={"Authorization": basic("anyone:s3cret")})
        assert (st, body) == (200, b"abc")
