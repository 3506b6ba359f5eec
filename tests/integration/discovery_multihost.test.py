"""Device discovery between servers on separate hosts of one LAN.

Every host is a network namespace of its own with its own host name (a UTS
namespace per server) and one veth into a bridge; the bridges live in one
more namespace, which also holds the test's HTTP client (.254 on each
bridge). Main LAN 10.76.0.0/24; the idle server whose CPU use is measured
sits alone on 10.76.9.0/24. Multicast is on for every link, and nothing is
sent anywhere but these namespaces. Needs root; skipped where namespaces
cannot be made.
"""
import json
import os
import queue
import re
import secrets
import shutil
import signal
import subprocess
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("PELMOR_BIN", os.path.join(HERE, "..", "..", "build", "pelmor")))
PEER = os.path.join(HERE, "mdns_peer.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has zeroconf

LAN = "10.76.0.%d"
IDLE_LAN = "10.76.9.%d"
CLIENT_HOST = 254
HOSTS = {"a": 1, "b": 2, "c": 3, "obs": 9}  # obs: the zeroconf observer, no server
ONE_LOOP = 11.5  # seconds: a discovery loop of 10 s, its 5-second browse done within it, and probes
IDLE_WINDOW = 60
DEVICE_KEYS = ["id", "name", "ip", "port", "isLocal", "status", "url"]
INFO_KEYS = ["running", "shared_dir", "urls", "shutdown_remaining", "features"]
PASSWORD = "s3cret"


def relayable(info):
    """What a peer relays of an /api/info answer: the device-info members
    only (the upload limit is for the server's own page)."""
    return {k: info[k] for k in INFO_KEYS}


def sh(*args):
    return subprocess.run(args, capture_output=True, text=True)


# A long-lived HTTP client in the bridge namespace: one JSON request per line
# on stdin, one [status, body] per line on stdout (status null: no answer).
CLIENT = r"""
import base64, http.client, json, sys
for line in sys.stdin:
    host, port, path, password = json.loads(line)
    headers = {}
    if password is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(("user:" + password).encode()).decode()
    try:
        c = http.client.HTTPConnection(host, port, timeout=15)
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        reply = [r.status, r.read().decode("utf-8", "replace")]
        c.close()
    except OSError as e:
        reply = [None, "%s: %s" % (type(e).__name__, e)]
    print(json.dumps(reply), flush=True)
"""


class Client:
    def __init__(self, ns):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, PYTHON, "-c", CLIENT], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()

    def get(self, host, port, path, password=None):
        with self.lock:
            self.p.stdin.write(json.dumps([host, port, path, password]) + "\n")
            self.p.stdin.flush()
            line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("the HTTP client in the bridge namespace died")
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class Server:
    """One Pelmor server on a host, with its own HOME, config and host name."""

    def __init__(self, lan, host, port, home, config="", hostname=None):
        self.lan, self.host, self.port = lan, host, port
        self.ip = lan.ip[host]
        self.hostname = hostname or "mh-" + host
        self.instance = "%s-%d" % (self.hostname, port)
        self.id = "device-%s-%d" % (self.ip, port)
        os.makedirs(os.path.join(home, ".config", "pelmor"))
        with open(os.path.join(home, ".config", "pelmor", "config.yaml"), "w") as f:
            f.write("server:\n    lan_only: true\n" + config)
        self.out_path = os.path.join(home, "stdout.log")
        self.err_path = os.path.join(home, "stderr.log")
        env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "TERM": "dumb"}
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.started = time.time()
            # ip, unshare and sh each exec the next, so the pid is the server's.
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", lan.ns[host], "unshare", "--uts", "sh", "-c",
                 'hostname "$0" && exec "$@"', self.hostname, BIN, "-port", str(port)],
                env=env, stdout=out, stderr=err)

    def get(self, path, password=None):
        return self.lan.client.get(self.ip, self.port, path, password)

    def json(self, path, password=None):
        status, body = self.get(path, password)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def wait_listening(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            assert self.proc.poll() is None, "server exited: %s" % self.stderr()
            if self.get("/api/auth/status")[0] is not None:
                return
            time.sleep(0.05)
        raise AssertionError("server on %s:%d did not start listening" % (self.ip, self.port))

    def record(self, status="online"):
        """How the other servers list this one."""
        return {"id": self.id, "name": self.instance, "ip": self.ip, "port": self.port, "isLocal": False,
                "status": status, "url": "http://%s:%d" % (self.ip, self.port)}

    def local_record(self):
        """How this server lists itself to the test's client, a LAN caller."""
        return {"id": "local", "name": "远程设备 (%s)" % self.ip, "ip": self.ip, "port": self.port,
                "isLocal": False, "status": "online", "url": "http://%s:%d" % (self.ip, self.port)}

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def cpu_seconds(self):
        assert open("/proc/%d/comm" % self.proc.pid).read().strip() == "pelmor"
        fields = open("/proc/%d/stat" % self.proc.pid).read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(8)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Lan:
    """The namespaces, bridges and veths; removed on every exit path."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.prefix = "pelmor-mh-%d-%s" % (os.getpid(), secrets.token_hex(2))
        self.bridge_ns = self.prefix + "-br"
        self.ns, self.ip = {}, {}
        self.client = None
        self.made = []

    def run(self, *args):
        r = sh(*args)
        if r.returncode != 0:
            raise OSError("%s: %s" % (" ".join(args), r.stderr.strip()))

    def add_ns(self, name):
        self.run("ip", "netns", "add", name)
        self.made.append(name)
        self.run("ip", "-n", name, "link", "set", "lo", "up")

    def add_bridge(self, name, net):
        self.run("ip", "-n", self.bridge_ns, "link", "add", name, "type", "bridge", "mcast_snooping", "0")
        self.run("ip", "-n", self.bridge_ns, "addr", "add", net % CLIENT_HOST + "/24", "dev", name)
        self.run("ip", "-n", self.bridge_ns, "link", "set", name, "multicast", "on", "up")

    def add_host(self, host, bridge, net, n):
        ns = "%s-%s" % (self.prefix, host)
        self.add_ns(ns)
        self.ns[host], self.ip[host] = ns, net % n
        port = "v-" + host
        self.run("ip", "-n", self.bridge_ns, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        self.run("ip", "-n", self.bridge_ns, "link", "set", port, "master", bridge, "multicast", "on", "up")
        self.run("ip", "-n", ns, "addr", "add", net % n + "/24", "dev", "eth0")
        self.run("ip", "-n", ns, "link", "set", "eth0", "multicast", "on", "up")

    def up(self):
        self.add_ns(self.bridge_ns)
        self.add_bridge("br0", LAN)
        self.add_bridge("br1", IDLE_LAN)
        for host, n in HOSTS.items():
            self.add_host(host, "br0", LAN, n)
        self.add_host("idle", "br1", IDLE_LAN, 1)
        self.client = Client(self.bridge_ns)

    def down(self):
        if self.client:
            self.client.close()
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns)


def remove_stale_namespaces():
    """Namespaces left by an earlier run that was killed outright."""
    for line in sh("ip", "netns", "list").stdout.splitlines():
        m = re.match(r"(pelmor-mh-(\d+)-[0-9a-f]{4}-\S+)", line)
        if m and not os.path.exists("/proc/" + m.group(2)):
            sh("ip", "netns", "del", m.group(1))


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("network namespaces cannot be made: not running as root")
    if not shutil.which("unshare"):
        pytest.skip("unshare (util-linux) is missing: servers cannot get host names of their own")
    remove_stale_namespaces()
    tmp = tmp_path_factory.mktemp("multihost")
    lan = Lan(tmp)
    idle = None
    try:
        try:
            lan.up()
        except OSError as e:
            pytest.skip("network namespaces cannot be made: %s" % e)
        # The idle server runs through the whole module; the last test reads its CPU use.
        idle = Server(lan, "idle", 8080, str(tmp / "idle"))
        idle.wait_listening()
        lan.idle, lan.idle_cpu0, lan.idle_t0 = idle, idle.cpu_seconds(), time.time()
        yield lan
    finally:
        if idle:
            idle.stop(signal.SIGKILL)
        lan.down()


@pytest.fixture
def start(lan, tmp_path):
    """Starts servers for one test (all launched before any is waited for);
    stops them when the test ends."""
    started = []

    def start(*specs):
        servers = []
        for host, port, *config in specs:
            home = str(tmp_path / ("%s-%d" % (host, port)))
            servers.append(Server(lan, host, port, home, *config))
        started.extend(servers)
        for s in servers:
            s.wait_listening()
        return servers

    yield start
    for s in started:
        s.stop()


def devices(server, password=None):
    body = server.json("/api/devices", password)
    for d in body["devices"]:
        assert list(d) == DEVICE_KEYS, d
    return body["devices"]


def wait_listed(viewer, wanted, password=None, timeout=ONE_LOOP):
    """Polls viewer's device list until every server of wanted is listed online
    (timed from that server's start, which must lie within the timeout);
    answers the list and {instance: seconds from its start}."""
    seen = {}
    while True:
        listed = devices(viewer, password)
        now = time.time()
        online = {d["id"] for d in listed if d["status"] == "online"}
        for s in wanted:
            if s.id in online:
                seen.setdefault(s.instance, now - s.started)
        if len(seen) == len(wanted):
            return listed, seen
        late = [s.instance for s in wanted if s.instance not in seen and now - s.started > timeout]
        assert not late, "%s not listed online by %s within %ss: %s" % (late, viewer.instance, timeout, listed)
        time.sleep(0.1)


def by_id(records):
    return sorted(records, key=lambda d: d["id"])


def test_hosts_find_each_other_within_one_loop_and_relay_info(start):
    servers = start(("a", 8080), ("b", 8080), ("c", 8080))
    times = []
    for viewer in servers:
        others = [s for s in servers if s is not viewer]
        listed, seen = wait_listed(viewer, others)
        times += seen.values()
        assert listed[0] == viewer.local_record()
        assert by_id(listed[1:]) == by_id([s.record() for s in others])  # not itself a second time
    print("\nstarted together: listed online by a peer %.2f-%.2f s after start" % (min(times), max(times)))

    for viewer in servers:
        local = viewer.get("/api/devices/local/info")
        assert local == viewer.get("/api/info")
        for other in servers:
            if other is viewer:
                continue
            status, body = viewer.get("/api/devices/%s/info" % other.id)
            assert status == 200, body
            relayed = json.loads(body)
            assert list(relayed) == INFO_KEYS
            # The peer computes the features for its caller; both callers here are LAN hosts.
            assert relayed == relayable(other.json("/api/info"))
            assert relayed["urls"] == ["http://%s:8080" % other.ip]


def test_server_with_password_is_offline_at_others(start):
    plain, guarded = start(("a", 8080), ("b", 8080, "security:\n    password: %s\n" % PASSWORD))

    listed, _ = wait_listed(guarded, [plain], password=PASSWORD)
    assert listed == [guarded.local_record(), plain.record()]
    assert guarded.get("/api/devices")[0] == 401
    assert json.loads(guarded.get("/api/devices/%s/info" % plain.id, PASSWORD)[1]) == relayable(plain.json("/api/info"))

    # The guarded server is in plain's first merge with the status its probe found.
    deadline = plain.started + ONE_LOOP
    while True:
        listed = devices(plain)
        if len(listed) > 1 or time.time() > deadline:
            break
        time.sleep(0.1)
    assert listed == [plain.local_record(), guarded.record("offline")]
    assert plain.get("/api/devices/%s/info" % guarded.id) == [404, json.dumps({
        "error_code": "DEVICE_NOT_FOUND",
        "message": "Failed to get device info: device returned status 401"}, separators=(",", ":"))]


class Observer:
    """Debian's python3-zeroconf browsing from a host of its own."""

    def __init__(self, lan):
        self.p = subprocess.Popen(["ip", "netns", "exec", lan.ns["obs"], PYTHON, PEER, "resolve", "60"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.events.put(json.loads(line))

    def wait(self, event, name, timeout):
        deadline = time.time() + timeout
        while True:
            try:
                e = self.events.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                raise AssertionError("zeroconf did not report %s %s within %ss" % (event, name, timeout))
            if e["event"] == event and e.get("name") == name:
                return e

    def stop(self):
        self.p.kill()
        self.p.wait()


@pytest.fixture
def observer(lan):
    if sh(PYTHON, "-c", "import zeroconf").returncode != 0:
        pytest.skip("python3-zeroconf is missing")
    o = Observer(lan)
    try:
        o.wait("listening", None, 15)
        yield o
    finally:
        o.stop()


def test_stopped_server_says_goodbye_and_is_gone_from_fresh_browses(start, observer, lan):
    stays, leaves = start(("a", 8080), ("b", 8080))
    wait_listed(stays, [leaves])
    observer.wait("added", leaves.instance + "._pelmor._tcp.local.", ONE_LOOP)

    stopped_at = time.time()
    assert leaves.stop() == 0
    removed = observer.wait("removed", leaves.instance + "._pelmor._tcp.local.", 3)
    print("\ngoodbye seen by zeroconf %.3f s after the stop signal" % (removed["at"] - stopped_at))
    assert "📡 mDNS service stopped" in leaves.stderr()

    # A server that starts now browses afresh: it finds the one still running only.
    newcomer, = start(("c", 8080))
    listed, _ = wait_listed(newcomer, [stays])
    assert listed == [newcomer.local_record(), stays.record()]

    # The one that saw it keeps it, with its last status, until 120 s have
    # passed; its info can no longer be fetched.
    status, body = stays.get("/api/devices/%s/info" % leaves.id)
    assert status == 404
    assert json.loads(body)["message"].startswith("Failed to get device info: request failed: ")
    listed, seen = wait_listed(stays, [newcomer])
    assert by_id(listed[1:]) == by_id([leaves.record(), newcomer.record()])
    print("joined a running LAN: listed online by a peer %.2f s after start" % seen[newcomer.instance])


def test_second_server_on_the_same_host_is_listed(start):
    first, second = start(("a", 8080), ("a", 8081))
    for viewer, other in ((first, second), (second, first)):
        listed, _ = wait_listed(viewer, [other])
        assert listed == [viewer.local_record(), other.record()]
        assert json.loads(viewer.get("/api/devices/%s/info" % other.id)[1]) == relayable(other.json("/api/info"))


def test_hosts_with_one_host_name_keep_both_servers_apart(lan, tmp_path):
    """Two machines named alike (a common default) started together: the one
    that loses the simultaneous probe moves to "<instance> (2)" on a host name
    of its own, and each lists the other under its name at its address."""
    servers = [Server(lan, host, 8080, str(tmp_path / host), hostname="mh-twin") for host in ("a", "b")]
    try:
        for s in servers:
            s.wait_listening()
        pairs = ((servers[0], servers[1]), (servers[1], servers[0]))
        for viewer, other in pairs:
            # Probing, a lost tie-break and a rename may push the loser past the first browse.
            wait_listed(viewer, [other], timeout=2 * ONE_LOOP)
        # A loser slow to read the winner's defence may already have announced
        # the common name, and be listed under it until its rename arrives.
        deadline = time.time() + ONE_LOOP
        while True:
            names = {}
            for viewer, other in pairs:
                listed = {d["id"]: d["name"] for d in devices(viewer)}
                names[other.host] = listed.get(other.id)
            if sorted(names.values()) == ["mh-twin-8080", "mh-twin-8080 (2)"] or time.time() > deadline:
                break
            time.sleep(0.2)
        conflicts = {s.host: [l for l in s.stderr().splitlines() if "conflict" in l] for s in servers}
        assert sorted(names.values()) == ["mh-twin-8080", "mh-twin-8080 (2)"], (names, conflicts)
        renamed, = [s for s in servers if names[s.host].endswith("(2)")]
        assert "📡 mDNS name conflict: " in renamed.stderr()
        kept, = [s for s in servers if s is not renamed]
        assert "conflict" not in kept.stderr()
    finally:
        for s in servers:
            s.stop()


def test_idle_server_uses_little_cpu(lan):
    """Last in this file, so that the other cases run during the window."""
    idle = lan.idle
    time.sleep(max(0, lan.idle_t0 + IDLE_WINDOW - time.time()))
    used, elapsed = idle.cpu_seconds() - lan.idle_cpu0, time.time() - lan.idle_t0
    share = 100 * used / elapsed
    print("\nidle server: %.2f s of CPU in %.1f s, %.3f %% of a core" % (used, elapsed, share))
    assert idle.proc.poll() is None, idle.stderr()
    assert "📡 mDNS service registered: mh-idle-8080._pelmor._tcp.local. on port 8080" in idle.stderr()
    assert idle.json("/api/devices")["devices"] == [idle.local_record()]  # itself, found and left out
    assert share < 0.1
