"""Password guessing from another machine of the LAN is slowed down; the
serving machine itself never is. The guesser runs in a network namespace
joined by a veth pair (10.80.<n>.1 host side, .2 guesser side)."""
import base64
import json
import re
import textwrap
import threading
import time

import pytest
from conftest import lan_subnet, peer_host

PW = "security:\n    password: s3cret\n"


@pytest.fixture
def lan_guesser():
    net = lan_subnet("10.80")
    with peer_host("pb", net + ".1", net + ".2") as peer:
        def guess(port, seconds, password="wrong", path="/api/files", at_least=1, then=""):
            """Sends GET path with the password, one after another (50 ms
            apart) for the given time and at least at_least times; returns
            [status, Retry-After, body] of each. A last request with the
            password then follows at once when given."""
            script = textwrap.dedent("""
                import base64, http.client, json, sys, time
                host, port, seconds, pw = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
                path, at_least, then = sys.argv[5], int(sys.argv[6]), sys.argv[7]
                out, end = [], time.time() + seconds
                def send(pw):
                    auth = "Basic " + base64.b64encode(("u:" + pw).encode()).decode()
                    c = http.client.HTTPConnection(host, port, timeout=10)
                    c.request("GET", path, headers={"Authorization": auth})
                    r = c.getresponse()
                    out.append([r.status, r.getheader("Retry-After"), r.read().decode()])
                    c.close()
                while True:
                    send(pw)
                    if time.time() >= end and len(out) >= at_least:
                        break
                    time.sleep(0.05)  # keeps the server's log (a pipe nobody reads yet) small
                if then:
                    send(then)
                print(json.dumps(out))
            """)
            return json.loads(peer.python(script, peer.host_address, port, seconds, password, path, at_least, then))

        guess.address = peer.address
        yield guess


def test_guessing_is_slowed_and_the_serving_machine_is_not(start_server, lan_guesser):
    s = start_server(PW)
    local = []

    def serving_machine():
        # Meanwhile, wrong and right passwords typed at the serving machine.
        time.sleep(2.0)  # once the guesser is being slowed down
        for i in range(12):
            t0 = time.time()
            st = s.request("GET", "/api/files", password="s3cret" if i % 3 == 2 else "typo")[0]
            local.append((st, time.time() - t0, i % 3 == 2))

    worker = threading.Thread(target=serving_machine)
    worker.start()
    guesses = lan_guesser(s.port, 3.5)
    guesses += lan_guesser(s.port, 1.0)
    worker.join()

    statuses = [g[0] for g in guesses]
    assert statuses[:5] == [401] * 5, statuses
    assert statuses[5] == 429, statuses
    tried = statuses.count(401)
    # In about 5 s: five free, then after 1 s, 2 s (and perhaps 4 s) one more each
    # (fewer on a slow machine, where each wrong password takes long to judge).
    assert 5 <= tried <= 8, statuses
    for status, retry, body in guesses:
        if status == 429:
            assert retry is not None and 1 <= int(retry) <= 30
            assert json.loads(body)["error_code"] == "TOO_MANY_ATTEMPTS"
        else:
            assert json.loads(body)["error_code"] == "INVALID_PASSWORD"

    # Never slowed down, never refused for the others' guesses.
    assert [st for st, _, right in local] == [200 if right else 401 for _, _, right in local]
    assert max(took for _, took, _ in local) < 5.0

    s.stop()
    lines = [l for l in s.stderr.decode().splitlines() if lan_guesser.address in l]
    assert len(lines) == 1, lines
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", lines[0])


def test_download_guard_is_slowed_too_and_the_right_password_waits_its_turn(start_server, lan_guesser):
    s = start_server(PW)
    statuses = [g[0] for g in lan_guesser(s.port, 0, path="/files/none.txt", at_least=6, then="s3cret")]
    assert statuses == [401] * 5 + [429, 429]
    auth = {"Authorization": "Basic " + base64.b64encode(b"u:s3cret").decode()}
    assert s.request("GET", "/files/none.txt", headers=auth)[0] == 404  # loopback: not slowed
