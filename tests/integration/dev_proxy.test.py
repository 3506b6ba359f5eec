"""Development mode: the fallback proxies to the development server on port 5173."""
import socket
import threading

import pytest


class FakeDevServer:
    """Answers plain requests with what it received; echoes upgraded connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 5173))
        self.sock.listen()
        self.heads = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        with c:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n")[0].decode()
            self.heads.append(head)
            if "Upgrade: websocket" in head:
                c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                while True:
                    got = c.recv(4096)
                    if not got:
                        return
                    c.sendall(b"echo:" + got)
            body = ("seen " + head.splitlines()[0]).encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Dev: yes\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    def close(self):
        self.sock.close()


@pytest.fixture
def dev_server():
    try:
        d = FakeDevServer()
    except OSError:
        pytest.skip("port 5173 is taken on this machine")
    yield d
    d.close()


def test_development_server_down_gives_502_while_api_works(start_server):
    s = start_server(env={"DEV_MODE": "true"})
    st, _, body = s.request("GET", "/")
    assert (st, body) == (502, b"")
    assert s.request("GET", "/api/info")[0] == 200
    assert s.request("GET", "/api/unknown")[2] == b"Not found"
    s.stop()
    assert "🔧 Development mode: Proxying frontend requests to Vite (http://localhost:5173)\n" in s.stdout.decode()
    assert "proxy error" in s.stderr.decode()


@pytest.mark.parametrize("env", [{"DEV_MODE": "TRUE"}, {"VITE_DEV": "yes"}])
def test_only_exact_true_switches_development_mode(start_server, env):
    s = start_server(env=env)
    st, headers, _ = s.request("GET", "/")
    assert st == 200 and headers["Content-Type"] == "text/html; charset=utf-8"


def test_requests_and_upgrades_are_passed_through(start_server, dev_server):
    s = start_server(env={"VITE_DEV": "true"})
    st, headers, body = s.request("GET", "/src/main.js?v=1")
    assert st == 200
    assert body == b"seen GET /src/main.js?v=1 HTTP/1.1"
    assert headers["X-Dev"] == "yes"
    with socket.create_connection(("127.0.0.1", s.port)) as c:
        c.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
        c.settimeout(5)
        head = b""
        while b"\r\n\r\n" not in head:
            head += c.recv(4096)
        assert head.startswith(b"HTTP/1.1 101 ")
        c.sendall(b"ping")
        assert c.recv(4096) == b"echo:ping"
