"""An independent mDNS peer for the interoperability test, run inside a
network namespace: Debian's python3-zeroconf, and queries made by hand.

  resolve <seconds>   browse "_pelmor._tcp.local."; print one JSON line per
                      instance added (resolved) or removed, until the time is up
  register <name> <port> <ipv4>
                      register an instance; print "registered", then wait for
                      standard input to close and unregister
  ask <instance full name> <source ipv4>
                      send hand-made queries from an ephemeral port and print
                      one JSON object: for each case, whether a unicast reply came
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


def resolve(seconds):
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

    ServiceBrowser(zc, SERVICE, handlers=[on_change])
    emit({"event": "listening", "at": time.time()})
    time.sleep(seconds)
    zc.close()


def register(name, port, ipv4):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(SERVICE, "%s.%s" % (name, SERVICE), addresses=[socket.inet_aton(ipv4)],
                       port=port, properties={"version": "1.0"}, server="%s.local." % name)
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


if __name__ == "__main__":
    if sys.argv[1] == "resolve":
        resolve(float(sys.argv[2]))
    elif sys.argv[1] == "register":
        register(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "ask":
        ask(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + sys.argv[1])
