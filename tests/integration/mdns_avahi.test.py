"""Multicast DNS next to avahi-daemon, on a private link.

Two network namespaces joined by a veth pair (10.79.0.1 "alpha" and
10.79.0.2 "beta", multicast on) stand for two hosts that share the host name
"twin"; nothing is sent anywhere else. Alpha runs avahi-daemon (its own
configuration, its own D-Bus bus for avahi-browse and avahi-publish, a
private /run in a mount namespace of its own) and our mdns_tool: both
publish the host name twin.local with the same addresses, which is no
conflict. Beta then starts mdns_tool with the same instance and host name:
it must probe, find both names taken and move to "twin-8080 (2)" on
twin-2.local, and avahi must never see a conflict. Needs root; skipped where
namespaces cannot be made or avahi is missing.
"""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("PELMOR_BIN", os.path.join(HERE, "..", "..", "build", "pelmor"))
TOOL = os.path.join(os.path.dirname(os.path.abspath(BIN)), "mdns_tool")

ALPHA_IP = "10.79.0.1"
BETA_IP = "10.79.0.2"
HOST = "twin"
INSTANCE = "twin-8080"
RENAMED = "twin-8080 (2)"

# Only the link: avahi would also answer on loopback, which no other host sees.
AVAHI_CONF = """[server]
host-name=%s
allow-interfaces=%s
domain-name=local
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
"""

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def sh(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


class Proc:
    """A process in a namespace whose output lines are collected as they come."""

    def __init__(self, ns, args, env=None):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.p.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.p.stderr, self._err), daemon=True).start()

    def _err(self, line):
        self.stderr.append(line)
        self.lines.put(line)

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


class Link:
    """Two namespaces and a veth pair between them, removed on every exit path."""

    def __init__(self, tmp):
        tag = "pav%d" % os.getpid()
        self.alpha, self.beta = tag + "a", tag + "b"
        self.tmp = tmp
        self.procs = []

    def up(self):
        steps = [
            ["ip", "netns", "add", self.alpha],
            ["ip", "netns", "add", self.beta],
            ["ip", "link", "add", self.alpha, "type", "veth", "peer", "name", self.beta],
            ["ip", "link", "set", self.alpha, "netns", self.alpha],
            ["ip", "link", "set", self.beta, "netns", self.beta],
        ]
        for ns, ip in ((self.alpha, ALPHA_IP), (self.beta, BETA_IP)):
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
        deadline = time.time() + 5
        while time.time() < deadline:
            if not any(sh("ip", "-n", ns, "-6", "addr", "show", "tentative").stdout.strip()
                       for ns in (self.alpha, self.beta)):
                break
            time.sleep(0.1)
        return None

    def start(self, ns, args, env=None):
        p = Proc(ns, args, env)
        self.procs.append(p)
        return p

    def down(self):
        for p in reversed(self.procs):
            p.stop()
        for ns in (self.alpha, self.beta):
            sh("ip", "netns", "del", ns)


def remove_stale_namespaces():
    for line in sh("ip", "netns", "list").stdout.splitlines():
        m = re.match(r"(pav(\d+)[ab])\b", line)
        if m and not os.path.exists("/proc/" + m.group(2)):
            sh("ip", "netns", "del", m.group(1))


class Avahi:
    """avahi-daemon on one host, with a bus of its own for its client tools."""

    def __init__(self, link, ns):
        d = os.path.join(link.tmp, "avahi-" + ns)
        os.makedirs(d)
        self.bus = "unix:path=" + os.path.join(d, "bus")
        with open(os.path.join(d, "bus.conf"), "w") as f:
            f.write(BUS_CONF % os.path.join(d, "bus"))
        with open(os.path.join(d, "avahi-daemon.conf"), "w") as f:
            f.write(AVAHI_CONF % (HOST, ns))
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        self.ns, self.link = ns, link
        self.dbus = link.start(ns, ["dbus-daemon", "--config-file=" + os.path.join(d, "bus.conf"), "--nofork",
                                    "--nopidfile", "--print-address"])
        self.dbus.wait_line(lambda l: l.startswith("unix:"), 5)
        # avahi keeps its pid file and socket in /run/avahi-daemon: a private /run per daemon.
        self.daemon = link.start(ns, [
            "unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs /run && exec "$@"', "avahi-daemon",
            "avahi-daemon", "-f", os.path.join(d, "avahi-daemon.conf"), "--no-drop-root", "--no-chroot",
            "--no-rlimits"], env=self.env)
        self.daemon.wait_line(lambda l: l.startswith("Server startup complete. Host name is %s.local." % HOST), 15)

    def publish(self, name, port):
        p = self.link.start(self.ns, ["avahi-publish", "-s", name, "_pelmor._tcp", str(port), "version=1.0"],
                            env=self.env)
        p.wait_line(lambda l: l.startswith("Established under name '%s'" % name), 10)
        return p

    def browse(self, service="_pelmor._tcp"):
        """avahi-browse -rtp <service>: {(instance, protocol): (host, address, port, txt)} of resolved entries."""
        r = sh("ip", "netns", "exec", self.ns, "avahi-browse", "-rtp", service, env=self.env, timeout=20)
        found = {}
        for line in r.stdout.splitlines():
            f = line.split(";")
            if f[0] != "=" or len(f) < 10:
                continue
            name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), f[3])
            name = re.sub(r"\\(.)", r"\1", name)
            found[(name, f[2])] = (f[6], f[7], int(f[8]), f[9])
        return found

    def wait_browse(self, pred, timeout, service="_pelmor._tcp"):
        deadline = time.time() + timeout
        while True:
            found = self.browse(service)
            if pred(found) or time.time() > deadline:
                return found
            time.sleep(0.3)

    def conflicts(self):
        return [l for l in self.daemon.stderr if re.search("conflict|withdraw", l, re.I)]


def register(link, ns, port):
    """mdns_tool under the host name twin, in a UTS namespace of its own."""
    p = link.start(ns, ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', HOST, TOOL, "register",
                        str(port)])
    p.wait_line(lambda l: l == "ready", 5)
    return p


def our_browse(ns, seconds):
    r = sh("ip", "netns", "exec", ns, TOOL, "browse", str(seconds))
    assert r.returncode == 0, r.stderr
    return {e["instance"]: e for e in map(json.loads, r.stdout.splitlines()) if "instance" in e}


@pytest.fixture(scope="module")
def alpha(tmp_path_factory):
    """Alpha with avahi (publishing "avahi-peer") and our responder, both up."""
    if not os.path.exists(TOOL):
        pytest.skip("mdns_tool is not built (%s)" % TOOL)
    if os.geteuid() != 0:
        pytest.skip("network namespaces cannot be made: not running as root")
    for tool in ("avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon", "unshare"):
        if not shutil.which(tool):
            pytest.skip("%s is missing (scripts/install-deps.sh installs it)" % tool)
    remove_stale_namespaces()
    link = Link(str(tmp_path_factory.mktemp("avahi")))
    try:
        err = link.up()
        if err:
            pytest.skip("network namespaces cannot be made: " + err)
        link.avahi = Avahi(link, link.alpha)
        link.avahi.publish("avahi-peer", 9090)
        link.ours = register(link, link.alpha, 8080)
        yield link
    finally:
        link.down()


def test_avahi_and_our_responder_on_one_host_see_each_other_without_conflict(alpha):
    avahi = alpha.avahi
    found = avahi.wait_browse(lambda f: (INSTANCE, "IPv4") in f, 10)
    assert found.get((INSTANCE, "IPv4")) == ("%s.local" % HOST, ALPHA_IP, 8080, '"version=1.0"'), found

    # avahi answers a record at most once a second and drops what is asked
    # sooner; its browse just now made it answer.
    time.sleep(1.1)
    ours = our_browse(alpha.alpha, 2)
    peer = ours["avahi-peer"]
    assert (peer["host"], peer["port"], peer["txt"], peer["ipv4"]) == \
        ("%s.local." % HOST, 9090, ["version=1.0"], [ALPHA_IP]), peer

    # Both publish twin.local with the same addresses: neither side sees a conflict.
    assert avahi.conflicts() == []
    assert not [l for l in alpha.ours.stderr if "conflict" in l], alpha.ours.stderr


def test_newcomer_with_taken_names_on_a_neighbour_renames_and_avahi_sees_no_conflict(alpha):
    avahi = alpha.avahi
    avahi.wait_browse(lambda f: (INSTANCE, "IPv4") in f, 10)
    started = time.time()
    newcomer = register(alpha, alpha.beta, 8080)
    newcomer.wait_line(lambda l: "(2)._pelmor._tcp.local." in l and "conflict" in l, 10)

    found = avahi.wait_browse(lambda f: (RENAMED, "IPv4") in f, 10)
    print("\nthe renamed instance resolved by avahi %.2f s after the newcomer started" % (time.time() - started))
    assert found.get((RENAMED, "IPv4")) == ("%s-2.local" % HOST, BETA_IP, 8080, '"version=1.0"'), found
    assert found.get((INSTANCE, "IPv4")) == ("%s.local" % HOST, ALPHA_IP, 8080, '"version=1.0"'), found

    # Our own browse on the newcomer sees both, each at its own address.
    ours = our_browse(alpha.beta, 2)
    assert (ours[INSTANCE]["host"], ours[INSTANCE]["ipv4"]) == ("%s.local." % HOST, [ALPHA_IP])
    assert (ours[RENAMED]["host"], ours[RENAMED]["ipv4"]) == ("%s-2.local." % HOST, [BETA_IP])

    # The WebDAV share moved with the instance label: each server's under its own name.
    shares = avahi.wait_browse(lambda f: (RENAMED, "IPv4") in f and (INSTANCE, "IPv4") in f, 10, "_webdav._tcp")
    assert shares.get((RENAMED, "IPv4")) == ("%s-2.local" % HOST, BETA_IP, 8080, '"path=/dav/"'), shares
    assert shares.get((INSTANCE, "IPv4")) == ("%s.local" % HOST, ALPHA_IP, 8080, '"path=/dav/"'), shares

    # avahi kept its host name (it moves to twin-2.local when a neighbour
    # announces twin.local unasked) and its service, and the first responder its names.
    assert avahi.conflicts() == []
    assert found.get(("avahi-peer", "IPv4")) == ("%s.local" % HOST, ALPHA_IP, 9090, '"version=1.0"'), found
    assert not [l for l in alpha.ours.stderr if "conflict" in l], alpha.ours.stderr
