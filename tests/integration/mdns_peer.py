"""An independent mDNS peer for the interoperability test, run inside a
network namespace: Debian's python3-zeroconf, and queries made by hand.

  resolve <seconds> [<service>]
                      browse "_pelmor._tcp.local." (or the service given); print
                      one JSON line per instance added (resolved) or removed,
                      until the time is up
  register <name> <port> <ipv4> [<service> [<key=value>]]
                      register an instance (of "_pelmor._tcp.local." with
                      version=1.0 unless told otherwise); print "registered",
                      then wait for standard input to close and unregister
  ask <instance full name> <source ipv4>
                      send hand-made queries from an ephemeral port and print
                      one JSON object: for each case, whether a unicast reply came
  host <host name> <source ipv4>
                      ask for the host name's A, AAAA and ANY records by unicast
                      reply, then twice by multicast 200 ms apart (A, then ANY);
                      print one JSON object with the unicast answers and every
                      multicast response seen within 2.5 s
  contradict <instance full name> <source ipv4> <seconds>
                      multicast one unsolicited response giving the instance
                      another host and port, then print one JSON object with
                      the names of every probe (a query with authority
                      records) and every announcement seen until the time is up
"""
import json
import socket
import struct
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE = "_pelmor._tcp.local."


def emit(obj):
    print(json.dumps(obj), flush=True)


def resolve(seconds, service=SERVICE):
    zc = Zeroconf(ip_version=IPVersion.All)
    lock = threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        at = time.time()
        if state_change is ServiceStateChange.Removed:
            with lock:
                emit({"event": "removed", "name": name, "at": at})
            return
        if state_change is not ServiceStateChange.Added:
            return
        # Resolve off the browser's thread, as the library asks.
        def work():
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            with lock:
                if info is None:
                    emit({"event": "unresolved", "name": name, "at": at})
                    return
                emit({
                    "event": "added", "name": name, "at": at,
                    "port": info.port, "server": info.server,
                    "properties": {k.decode(): (v.decode() if v is not None else None)
                                   for k, v in info.properties.items()},
                    "text": info.text.hex(),
                    "ipv4": info.parsed_addresses(IPVersion.V4Only),
                    "ipv6": info.parsed_addresses(IPVersion.V6Only),
                })
        threading.Thread(target=work, daemon=True).start()

    ServiceBrowser(zc, service, handlers=[on_change])
    emit({"event": "listening", "at": time.time()})
    time.sleep(seconds)
    zc.close()


def register(name, port, ipv4, service=SERVICE, text="version=1.0"):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    key, _, value = text.partition("=")
    info = ServiceInfo(service, "%s.%s" % (name, service), addresses=[socket.inet_aton(ipv4)],
                       port=port, properties={key: value}, server="%s.local." % name)
    zc.register_service(info)
    print("registered", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


def wire_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(owner, rtype, ttl, rdata):
    return wire_name(owner) + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def query(qid, qclass, known_ptr_ttl=None, with_authority=False, instance=""):
    answers = []
    if known_ptr_ttl is not None:
        answers.append(record(SERVICE, 12, known_ptr_ttl, wire_name(instance)))
    authorities = []
    if with_authority:
        authorities.append(record(instance, 33, 120, struct.pack(">HHH", 0, 0, 1) + wire_name("x.local.")))
    head = struct.pack(">HHHHHH", qid, 0, 1, len(answers), len(authorities), 0)
    question = wire_name(SERVICE) + struct.pack(">HH", 12, qclass)
    return head + question + b"".join(answers) + b"".join(authorities)


def ask(instance, source):
    cases = {
        "unicast bit": dict(qclass=0x8001),
        "no unicast bit": dict(qclass=0x0001),
        "known answer ttl 1600": dict(qclass=0x8001, known_ptr_ttl=1600),
        "known answer ttl 1599": dict(qclass=0x8001, known_ptr_ttl=1599),
        "authority section": dict(qclass=0x8001, with_authority=True),
    }
    results = {}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    for i, (what, args) in enumerate(cases.items()):
        qid = 0x4100 + i
        sock.sendto(query(qid, instance=instance, **args), ("224.0.0.251", 5353))
        deadline = time.time() + 1.5
        got = False
        while not got and time.time() < deadline:
            sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                break
            rid, flags, _, ancount = struct.unpack(">HHHH", data[:8])
            # A reply: our ID, QR and AA set, at least one answer.
            got = rid == qid and flags & 0x8400 == 0x8400 and ancount > 0
        results[what] = got
    print(json.dumps(results), flush=True)


def read_name(data, at):
    """The name at offset at (compression followed) and the offset after it."""
    labels, end = [], None
    while True:
        n = data[at]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = at + 2
            at = ((n & 0x3F) << 8) | data[at + 1]
            continue
        if n == 0:
            return ".".join(labels) + ".", (end if end is not None else at + 1)
        labels.append(data[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n


def parse(data):
    """Header fields and the records of every section, addresses in text form."""
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", data[:12])
    at = 12
    for _ in range(qd):
        _, at = read_name(data, at)
        at += 4
    records = []
    for _ in range(an + ns + ar):
        name, at = read_name(data, at)
        rtype, rclass, ttl, length = struct.unpack(">HHIH", data[at:at + 10])
        rdata = data[at + 10:at + 10 + length]
        at += 10 + length
        value = None
        if rtype == 1:
            value = socket.inet_ntop(socket.AF_INET, rdata)
        elif rtype == 28:
            value = socket.inet_ntop(socket.AF_INET6, rdata)
        records.append({"name": name, "type": rtype, "value": value, "ttl": ttl})
    return {"id": qid, "qr": bool(flags & 0x8000), "aa": bool(flags & 0x0400), "answers": records[:an],
            "records": records}


def host_query(qid, name, qtype, qclass):
    return struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0) + wire_name(name) + struct.pack(">HH", qtype, qclass)


def group_socket(source):
    """A socket on the mDNS port in the group, sending from source."""
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("", 5353))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton(source))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    return group


def host(name, source):
    out = {"unicast": {}, "multicast": []}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    for i, (what, qtype) in enumerate((("A", 1), ("AAAA", 28), ("ANY", 255))):
        qid = 0x4200 + i
        sock.sendto(host_query(qid, name, qtype, 0x8001), ("224.0.0.251", 5353))
        deadline = time.time() + 1.5
        while time.time() < deadline:
            sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                break
            reply = parse(data)
            if reply["id"] == qid and reply["qr"]:
                out["unicast"][what] = sorted("%d %s" % (r["type"], r["value"]) for r in reply["answers"])
                break

    group = group_socket(source)
    start = time.time()
    group.sendto(host_query(0x4300, name, 1, 1), ("224.0.0.251", 5353))
    second = start + 0.2
    deadline = start + 2.5
    while time.time() < deadline:
        if second and time.time() >= second:
            group.sendto(host_query(0x4301, name, 255, 1), ("224.0.0.251", 5353))
            second = None
        group.settimeout(max(0.001, (second or deadline) - time.time()))
        try:
            data, _ = group.recvfrom(65536)
        except socket.timeout:
            continue
        reply = parse(data)
        if reply["qr"]:
            out["multicast"].append({"at": round(time.time() - start, 3), "id": reply["id"], "aa": reply["aa"],
                                     "answers": ["%d %s" % (r["type"], r["value"]) for r in reply["answers"]]})
    print(json.dumps(out), flush=True)


def contradict(instance, source, seconds):
    group = group_socket(source)
    group.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    # An SRV with the cache-flush bit: unique data for the name, other than ours.
    rdata = struct.pack(">HHH", 0, 0, 9) + wire_name("elsewhere.local.")
    srv = wire_name(instance) + struct.pack(">HHIH", 33, 0x8001, 120, len(rdata)) + rdata
    group.sendto(struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + srv, ("224.0.0.251", 5353))
    out = {"probes": [], "announcements": []}
    deadline = time.time() + seconds
    while time.time() < deadline:
        group.settimeout(max(0.001, deadline - time.time()))
        try:
            data, _ = group.recvfrom(65536)
        except socket.timeout:
            continue
        ns = struct.unpack(">H", data[8:10])[0]
        message = parse(data)
        names = sorted({r["name"] for r in message["records"] if r["type"] == 33})
        if not message["qr"] and ns:
            out["probes"] += names
        elif message["qr"]:
            out["announcements"] += names
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "resolve":
        resolve(float(sys.argv[2]), *sys.argv[3:4])
    elif sys.argv[1] == "register":
        register(sys.argv[2], int(sys.argv[3]), sys.argv[4], *sys.argv[5:7])
    elif sys.argv[1] == "ask":
        ask(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "host":
        host(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "contradict":
        contradict(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit("unknown command " + sys.argv[1])
