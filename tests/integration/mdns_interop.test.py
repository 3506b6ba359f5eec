"""Multicast DNS against an independent implementation, on a private link.

Two network namespaces joined by a veth pair (10.77.0.1 and 10.77.0.2,
multicast on) stand for two hosts; nothing is sent anywhere else. Our side
runs the mdns_tool built next to the server; the other side runs Debian's
python3-zeroconf and a few hand-made queries (mdns_peer.py). Needs root;
skipped where namespaces cannot be made.
"""
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("PELMOR_BIN", os.path.join(HERE, "..", "..", "build", "pelmor"))
TOOL = os.path.join(os.path.dirname(os.path.abspath(BIN)), "mdns_tool")
PEER = os.path.join(HERE, "mdns_peer.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has zeroconf

OUR_IP = "10.77.0.1"
PEER_IP = "10.77.0.2"
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

HOST = socket.gethostname()
LABEL = HOST[:-6] if len(HOST) >= 6 and HOST.endswith(".local") else HOST
HOST_NAME = HOST.strip(".") + ("." if HOST.strip(".").endswith(".local") else ".local.")


def sh(*args):
    return subprocess.run(args, capture_output=True, text=True)


class Proc:
    """A process in a namespace whose output lines are collected as they come."""

    def __init__(self, ns, args, stdin=None):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.p.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.p.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def wait_line(self, pred, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if pred(line):
                return line
        raise AssertionError("no matching line within %ss; stderr: %s" % (timeout, self.stderr))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def json_events(proc, event, timeout):
    line = proc.wait_line(lambda l: l.startswith("{") and json.loads(l).get("event") == event, timeout)
    return json.loads(line)


class Link:
    """Two namespaces and a veth pair between them, removed on every exit path."""

    def __init__(self):
        tag = "pmd%d" % os.getpid()
        self.ours, self.peer = tag + "a", tag + "b"
        self.procs = []

    def up(self):
        steps = [
            ["ip", "netns", "add", self.ours],
            ["ip", "netns", "add", self.peer],
            ["ip", "link", "add", self.ours, "type", "veth", "peer", "name", self.peer],
            ["ip", "link", "set", self.ours, "netns", self.ours],
            ["ip", "link", "set", self.peer, "netns", self.peer],
        ]
        for ns, ip in ((self.ours, OUR_IP), (self.peer, PEER_IP)):
            steps += [
                ["ip", "-n", ns, "addr", "add", ip + "/24", "dev", ns],
                ["ip", "-n", ns, "link", "set", ns, "multicast", "on"],
                ["ip", "-n", ns, "link", "set", ns, "up"],
                ["ip", "-n", ns, "link", "set", "lo", "up"],
            ]
        for step in steps:
            r = sh(*step)
            if r.returncode != 0:
                return "%s: %s" % (" ".join(step), r.stderr.strip())
        # Link-local IPv6 addresses are usable once duplicate detection is over.
        deadline = time.time() + 5
        while time.time() < deadline:
            if not any(sh("ip", "-n", ns, "-6", "addr", "show", "tentative").stdout.strip()
                       for ns in (self.ours, self.peer)):
                break
            time.sleep(0.1)
        return None

    def link_local(self, ns):
        out = sh("ip", "-n", ns, "-6", "-o", "addr", "show", "dev", ns, "scope", "link").stdout
        return re.findall(r"inet6 (\S+)/", out)

    def start(self, ns, args, stdin=None):
        p = Proc(ns, args, stdin)
        self.procs.append(p)
        return p

    def down(self):
        for p in self.procs:
            p.stop()
        for ns in (self.ours, self.peer):
            sh("ip", "netns", "del", ns)


def remove_stale_namespaces():
    """Namespaces left by an earlier run that was killed outright."""
    for line in sh("ip", "netns", "list").stdout.splitlines():
        m = re.match(r"(pmd(\d+)[ab])\b", line)
        if m and not os.path.exists("/proc/" + m.group(2)):
            sh("ip", "netns", "del", m.group(1))


@pytest.fixture(scope="module")
def link():
    if not os.path.exists(TOOL):
        pytest.skip("mdns_tool is not built (%s)" % TOOL)
    if os.geteuid() != 0:
        pytest.skip("network namespaces cannot be made: not running as root")
    remove_stale_namespaces()
    lk = Link()
    try:
        err = lk.up()
        if err:
            pytest.skip("network namespaces cannot be made: " + err)
        yield lk
    finally:
        lk.down()


@pytest.fixture
def procs(link):
    """Processes started by one test are stopped when it ends."""
    before = len(link.procs)
    yield link
    for p in link.procs[before:]:
        p.stop()
    del link.procs[before:]


def register(link, port):
    ours = link.start(link.ours, [TOOL, "register", str(port)])
    ours.wait_line(lambda l: l == "ready", 5)
    return ours


@pytest.fixture
def second_link(link):
    """A second interface on our side (10.78.0.1, fd78::1) whose link leads
    elsewhere: its addresses must never be told to the peer."""
    far = link.ours[:-1] + "c"
    steps = [
        ["ip", "netns", "add", far],
        ["ip", "-n", link.ours, "link", "add", "side", "type", "veth", "peer", "name", "side", "netns", far],
        ["ip", "-n", link.ours, "addr", "add", "10.78.0.1/24", "dev", "side"],
        ["ip", "-n", link.ours, "addr", "add", "fd78::1/64", "dev", "side", "nodad"],
        ["ip", "-n", link.ours, "link", "set", "side", "multicast", "on", "up"],
        ["ip", "-n", far, "link", "set", "side", "multicast", "on", "up"],
    ]
    try:
        for step in steps:
            r = sh(*step)
            if r.returncode != 0:
                pytest.skip("%s: %s" % (" ".join(step), r.stderr.strip()))
        yield
    finally:
        sh("ip", "netns", "del", far)


def test_zeroconf_resolves_our_advertisement_and_sees_its_goodbye(procs, second_link):
    link = procs
    zc = link.start(link.peer, [PYTHON, PEER, "resolve", "30"])
    json_events(zc, "listening", 15)

    started = time.time()
    ours = register(link, 8080)
    added = json_events(zc, "added", 10)
    print("\nzeroconf saw the instance %.3f s after the tool started" % (added["at"] - started))

    assert added["name"] == "%s-8080._pelmor._tcp.local." % LABEL
    assert added["server"] == HOST_NAME
    assert added["port"] == 8080
    assert added["properties"] == {"version": "1.0"}
    assert added["text"] == (bytes([11]) + b"version=1.0").hex()  # exactly one string
    # Only the addresses of the link the peer is on, not those of the second interface.
    assert added["ipv4"] == [OUR_IP]
    assert added["ipv6"] == link.link_local(link.ours)

    ours.p.send_signal(signal.SIGTERM)
    stopped_at = time.time()
    removed = json_events(zc, "removed", 5)
    assert removed["name"] == added["name"]
    print("zeroconf saw the goodbye %.3f s after the stop signal" % (removed["at"] - stopped_at))
    assert ours.p.wait(5) == 0
    ours.wait_line(lambda l: l.startswith("stopped in"), 1)

    log = "\n".join(ours.stderr)
    assert re.search("^%s📡 mDNS service registered: %s-8080._pelmor._tcp.local. on port 8080$" %
                     (LOG_PREFIX, re.escape(LABEL)), log, re.M), log
    assert re.search("^%s   Available at: http://%s:8080$" % (LOG_PREFIX, re.escape(OUR_IP)), log, re.M), log
    assert re.search("^%s📡 mDNS service stopped$" % LOG_PREFIX, log, re.M), log


def test_zeroconf_finds_the_webdav_share_beside_our_instance_and_sees_its_goodbye(procs):
    link = procs
    zc = link.start(link.peer, [PYTHON, PEER, "resolve", "30", "_webdav._tcp.local."])
    json_events(zc, "listening", 15)

    ours = register(link, 8084)
    added = json_events(zc, "added", 10)
    # Named like the Pelmor instance, on the same host and port, telling file managers where the share is.
    assert added["name"] == "%s-8084._webdav._tcp.local." % LABEL
    assert (added["server"], added["port"], added["ipv4"]) == (HOST_NAME, 8084, [OUR_IP])
    assert added["properties"] == {"path": "/dav/"}
    assert added["text"] == (bytes([10]) + b"path=/dav/").hex()

    ours.p.send_signal(signal.SIGTERM)
    removed = json_events(zc, "removed", 5)
    assert removed["name"] == added["name"]
    assert ours.p.wait(5) == 0


def test_our_browse_delivers_zeroconf_and_our_own_instances_once(procs):
    link = procs
    zc = link.start(link.peer, [PYTHON, PEER, "register", "zcpeer-9090", "9090", PEER_IP], stdin=subprocess.PIPE)
    zc.wait_line(lambda l: l == "registered", 15)
    register(link, 8081)

    browse = sh("ip", "netns", "exec", link.ours, TOOL, "browse", "5")
    assert browse.returncode == 0, browse.stderr
    lines = [json.loads(l) for l in browse.stdout.splitlines()]
    elapsed = lines.pop()["elapsed_ms"]
    print("\nbrowse of 5 s took %d ms" % elapsed)
    assert 5000 <= elapsed <= 5500  # ends at its deadline, not at a later round of queries

    by_name = {}
    for e in lines:
        assert e["instance"] not in by_name, "delivered twice: %s" % e
        by_name[e["instance"]] = e
    peer = by_name["zcpeer-9090"]
    assert (peer["port"], peer["txt"], peer["ipv4"], peer["host"]) == \
        (9090, ["version=1.0"], [PEER_IP], "zcpeer-9090.local.")
    own = by_name["%s-8081" % LABEL]
    assert (own["port"], own["txt"], own["ipv4"], own["ttl"]) == (8081, ["version=1.0"], [OUR_IP], 3200)


def test_our_browse_lists_pelmor_servers_and_no_webdav_only_responder(procs):
    link = procs
    register(link, 8085)
    time.sleep(2.5)  # past our probing and first announcement
    # The NAS starts while we browse, so its announcements reach the browse.
    browse = link.start(link.ours, [TOOL, "browse", "5"])
    nas = link.start(link.peer, [PYTHON, PEER, "register", "nas-80", "80", PEER_IP, "_webdav._tcp.local.", "path=/"],
                     stdin=subprocess.PIPE)
    nas.wait_line(lambda l: l == "registered", 15)
    seen = []
    browse.wait_line(lambda l: seen.append(json.loads(l)) or "elapsed_ms" in l, 10)
    # Our own server once (its WebDAV instance is not a second device), the WebDAV-only one never.
    assert [e["instance"] for e in seen if "instance" in e] == ["%s-8085" % LABEL], seen


def test_responder_answers_queries_by_their_rules(procs):
    link = procs
    register(link, 8082)
    time.sleep(1.2)  # past probing (nothing is answered before), so every answer below is a reply to us
    r = sh("ip", "netns", "exec", link.peer, PYTHON, PEER, "ask",
           "%s-8082._pelmor._tcp.local." % LABEL, PEER_IP)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {
        "unicast bit": True,
        "no unicast bit": False,  # answered by multicast, not to our port
        "known answer ttl 1600": False,
        "known answer ttl 1599": True,
        "authority section": False,
    }


def test_host_name_is_answered_and_multicast_answers_keep_their_second(procs):
    link = procs
    register(link, 8083)
    time.sleep(3.2)  # past probing and both announcements (the last about 2.1 s in), which carry the A record too
    r = sh("ip", "netns", "exec", link.peer, PYTHON, PEER, "host", HOST_NAME, PEER_IP)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    a = ["1 %s" % OUR_IP]
    aaaa = ["28 %s" % ip for ip in link.link_local(link.ours)]
    assert got["unicast"] == {"A": a, "AAAA": aaaa, "ANY": sorted(a + aaaa)}

    # Multicast: ID 0 and AA set; the A record, asked for again 200 ms later
    # (within an ANY), never goes out twice within a second, but is answered.
    # (When it goes out is left to the unit tests: a late announcement may
    # have sent it just before.)
    responses = got["multicast"]
    assert responses, got
    for m in responses:
        assert (m["id"], m["aa"]) == (0, True), m
    a_sent = [m["at"] for m in responses if a[0] in m["answers"]]
    assert a_sent, responses
    assert all(later - earlier >= 0.95 for earlier, later in zip(a_sent, a_sent[1:])), responses
    assert any(aaaa[0] in m["answers"] for m in responses), responses


def test_a_claimed_name_contradicted_once_is_probed_again_not_given_up(procs):
    """Another host's response contradicts a name we hold, then that host goes
    quiet: we probe for the same name again, and keep it since nobody defends
    it. Giving the name up at once would cost it to both hosts when two
    claimed the same name unawares: each would see the other's records."""
    link = procs
    instance = "%s-8085._pelmor._tcp.local." % LABEL
    ours = register(link, 8085)
    time.sleep(2.5)  # probing and both announcements are over
    r = sh("ip", "netns", "exec", link.peer, PYTHON, PEER, "contradict", instance, PEER_IP, "3")
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    assert instance in seen["probes"], seen
    assert instance in seen["announcements"], seen  # announced again once the probes went unanswered
    assert all(name in (instance, "%s-8085._webdav._tcp.local." % LABEL) for name in seen["probes"]), seen
    log = "\n".join(ours.stderr)
    assert "is taken" not in log, log
    assert "📡 mDNS records contradicted: probing for %s on %s again" % (instance, HOST_NAME) in log, log
