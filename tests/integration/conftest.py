"""Starts the real server binary for the integration tests.

Every server runs with its own HOME (so its default shared folder and
configuration live in a temporary folder) on a free loopback port.
"""
import base64
import contextlib
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import textwrap
import time
import uuid

import pytest

BIN = os.environ.get("PELMOR_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "pelmor"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _drain(pipe, into):
    """Keeps a child's output pipe empty so a chatty server never blocks on it."""
    for chunk in iter(lambda: pipe.read1(65536), b""):
        into += chunk
    pipe.close()


def write_config(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)



class PeerHost:
    """Another machine on the wire: a network namespace joined to this one by
    a veth pair. The server listens here at host_address; the peer calls
    from address."""

    def __init__(self, ns, host_address, address):
        self.ns, self.host_address, self.address = ns, host_address, address

    def python(self, script, *args):
        """Runs a Python script inside the peer; returns its standard output."""
        out = subprocess.run(["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c", script, *map(str, args)],
                             check=True, capture_output=True, text=True)
        return out.stdout


@contextlib.contextmanager
def peer_host(tag, host_address, address, prefix=24):
    """A PeerHost for the block, removed afterwards; skips the test where
    network namespaces cannot be made."""
    def sh(*args, check=True):
        return subprocess.run(args, check=check, capture_output=True, text=True)

    ns = "pelmor-%s-%s" % (tag, uuid.uuid4().hex[:6])
    host_if, peer_if = "p%s%sh" % (tag, ns[-6:]), "p%s%sp" % (tag, ns[-6:])
    try:
        sh("ip", "netns", "add", ns)
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        pytest.skip("network namespaces cannot be made here: %s" % e)
    try:
        sh("ip", "link", "add", host_if, "type", "veth", "peer", "name", peer_if)
        sh("ip", "link", "set", peer_if, "netns", ns)
        sh("ip", "addr", "add", "%s/%d" % (host_address, prefix), "dev", host_if)
        sh("ip", "link", "set", host_if, "up")
        sh("ip", "netns", "exec", ns, "ip", "addr", "add", "%s/%d" % (address, prefix), "dev", peer_if)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", peer_if, "up")
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        yield PeerHost(ns, host_address, address)
    finally:
        sh("ip", "link", "del", host_if, check=False)
        sh("ip", "netns", "del", ns, check=False)


def lan_subnet(first):
    """A /24 of first.<n>.0 not likely used by a test running beside."""
    return "%s.%d" % (first, 100 + int(uuid.uuid4().hex[:2], 16) % 100)


@pytest.fixture
def lan_client():
    """request(port, method, path, body, headers) -> [status, text], sent from
    another machine of the LAN (10.79.<n>.2) to the server's address there."""
    net = lan_subnet("10.79")
    with peer_host("rc", net + ".1", net + ".2") as peer:
        def request(port, method, path, body=None, headers=None):
            script = textwrap.dedent("""
                import http.client, json, sys
                c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
                body = sys.argv[5].encode() if sys.argv[5] != "-" else None
                c.request(sys.argv[3], sys.argv[4], body=body, headers=json.loads(sys.argv[6]))
                r = c.getresponse()
                print(json.dumps([r.status, r.read().decode("utf-8", "replace")]))
            """)
            return json.loads(peer.python(script, peer.host_address, port, method, path,
                                          body if body is not None else "-", json.dumps(headers or {})))

        yield request


def touch(server, name, data=b""):
    """Writes a file into the server's share, making its folders."""
    path = os.path.join(server.shared, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def base_env(home):
    """A server's whole environment: its own home, and the sanitizers'
    options when the run has them, so their reports reach the run's logs."""
    e = {"HOME": home, "PATH": os.environ.get("PATH", ""), "TERM": "dumb"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            e[name] = os.environ[name]
    return e

class Server:
    """One running server process and helpers to talk to it."""

    def __init__(self, home, port, config_text=None, args=(), env=None, lan_only=True):
        self.home = str(home)
        self.port = port
        self.shared = os.path.join(self.home, "Pelmor")
        self.config_path = os.path.join(self.home, ".config", "pelmor", "config.yaml")
        if config_text is not None:
            write_config(self.config_path, config_text)
        e = base_env(self.home)
        if env:
            e.update(env)
        self.proc = subprocess.Popen([BIN, "-port", str(port), *args], env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = b""
        self.stderr = b""
        self._out, self._err = bytearray(), bytearray()
        self._pumps = [threading.Thread(target=_drain, args=(self.proc.stdout, self._out), daemon=True),
                       threading.Thread(target=_drain, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._pumps:
            t.start()
        self._wait_listening()

    def wait_exit(self, timeout=10):
        """Waits for the process and its output; fills stdout and stderr."""
        self.proc.wait(timeout=timeout)
        for t in self._pumps:
            t.join(timeout)
        self.stdout, self.stderr = bytes(self._out), bytes(self._err)

    def _wait_listening(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.wait_exit()
                raise RuntimeError("server exited: %r" % ((self.stdout, self.stderr),))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start listening")

    def request(self, method, path, body=None, headers=None, source=None, password=None, timeout=10):
        """Sends one request on a new connection; returns (status, headers, body)."""
        h = dict(headers or {})
        if password is not None:
            h["Authorization"] = "Basic " + base64.b64encode(("user:" + password).encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def json(self, method, path, **kw):
        status, headers, body = self.request(method, path, **kw)
        return status, json.loads(body) if body else None

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.wait_exit(timeout)
        return self.proc.returncode


@pytest.fixture
def start_server(tmp_path):
    started = []

    def start(config_text=None, **kw):
        home = tmp_path / ("home%d" % len(started))
        home.mkdir()
        s = Server(home, free_port(), config_text, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        if s.proc.poll() is None:
            s.proc.kill()
            s.wait_exit()


@pytest.fixture
def server(start_server):
    return start_server()


def run_binary(args, home, timeout=10, env=None):
    """Runs the binary to its end (for start-up failures and help)."""
    e = base_env(str(home))
    if env:
        e.update(env)
    p = subprocess.run([BIN, *args], env=e, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def spawn(args, home, env=None):
    """Starts the binary with arbitrary arguments; the caller stops it."""
    e = base_env(str(home))
    if env:
        e.update(env)
    return subprocess.Popen([BIN, *args], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def read_answer(sock, buf=b""):
    """Reads one answer off a raw socket; returns (status, headers, body, what followed it)."""
    while b"\r\n\r\n" not in buf:
        got = sock.recv(65536)
        assert got, "connection closed before an answer: %r" % buf
        buf += got
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        got = sock.recv(65536)
        assert got, "connection closed inside an answer"
        rest += got
    return status, headers, rest[:length], rest[length:]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False
