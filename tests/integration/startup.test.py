"""Command line, start-up report, security gate and orderly stop."""
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import BIN, free_port, run_binary, spawn, wait_port, write_config

USAGE = (
    "Usage of {bin}:\n"
    "  -c string\n"
    "    \t配置文件路径\n"
    "  -config string\n"
    "    \t配置文件路径 (default: ~/.config/pelmor/config.yaml)\n"
    "  -port int\n"
    "    \tServer port (overrides config file)\n"
)

LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


@pytest.mark.parametrize("args,status,first_line", [
    (["-h"], 0, None),
    (["--help"], 0, None),
    (["-help"], 0, None),
    (["-x"], 2, "flag provided but not defined: -x"),
    (["-port"], 2, "flag needs an argument: -port"),
    (["-port", "abc"], 2, 'invalid value "abc" for flag -port: parse error'),
    (["-port=99999999999999999999"], 2, 'invalid value "99999999999999999999" for flag -port: value out of range'),
])
def test_command_line_errors_and_help(tmp_path, args, status, first_line):
    code, out, err = run_binary(args, tmp_path)
    assert code == status
    assert out == ""
    usage = USAGE.format(bin=BIN)
    if first_line is None:
        assert err == usage
    else:
        assert err == first_line + "\n" + usage


def test_defaults_start_report_and_stop(start_server):
    s = start_server()
    assert os.path.isdir(s.shared)
    assert s.stop() == 0
    out = s.stdout.decode()
    lines = out.splitlines()
    assert lines[0] == "📁 Shared directory: " + s.shared
    assert lines[1] == "🔧 Config file: " + s.config_path
    assert lines[2] == "🔒 Access mode: LAN only"
    assert "🚀 Pelmor server starting on http://0.0.0.0:%d" % s.port in lines
    assert "📡 Background device discovery started" in lines
    assert out.endswith("\n🛑 Shutting down server...\n✅ Server exited\n")
    # Nothing was written: no configuration file appears by itself.
    assert not os.path.exists(s.config_path)


@pytest.mark.parametrize("order,expected", [
    (["-c", "{a}", "-config", "{b}"], "b.yaml"),
    (["-config", "{b}", "-c", "{a}"], "a.yaml"),
    (["--c={a}"], "a.yaml"),
])
def test_later_config_option_wins(tmp_path, order, expected):
    ports = {}
    for name in ("a.yaml", "b.yaml"):
        ports[name] = free_port()
        write_config(str(tmp_path / name), "server:\n    port: %d\n" % ports[name])
    args = [a.format(a=tmp_path / "a.yaml", b=tmp_path / "b.yaml") for a in order]
    p = spawn(args, tmp_path)
    try:
        assert wait_port(ports[expected]), "not listening on the port of " + expected
    finally:
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=10)
    assert p.returncode == 0
    assert "🔧 Config file: %s\n" % (tmp_path / expected) in out.decode()


@pytest.mark.parametrize("port_arg", ["0", "-5"])
def test_port_zero_or_negative_keeps_configured_port(tmp_path, port_arg):
    port = free_port()
    write_config(str(tmp_path / ".config/pelmor/config.yaml"), "server:\n    port: %d\n" % port)
    p = spawn(["-port", port_arg], tmp_path)
    try:
        assert wait_port(port)
    finally:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=10)


def test_remote_mode_without_password_refuses_to_start(tmp_path):
    write_config(str(tmp_path / ".config/pelmor/config.yaml"), "server:\n    lan_only: false\n")
    code, out, err = run_binary([], tmp_path)
    assert code == 1
    assert out == "❌ 安全错误: 远程访问模式 (lan_only=false) 必须设置密码\n   请在配置文件中设置 password 字段\n"
    assert not os.path.exists(tmp_path / "Pelmor")


def test_remote_mode_with_password_prints_remote_lines(start_server):
    s = start_server("server:\n    lan_only: false\nsecurity:\n    password: secret\n")
    s.stop()
    lines = s.stdout.decode().splitlines()
    assert lines[2:4] == ["🌐 Access mode: Remote (password protected)", "⚠️  mDNS: disabled (remote mode)"]


@pytest.mark.parametrize("config,message", [
    ("storage:\n    backends: []\n", "Failed to create shared directory: mkdir : no such file or directory"),
    ("storage:\n    backends:\n", "Failed to create shared directory: mkdir : no such file or directory"),
    ("server:\n    port: abc\n", "Failed to load config: parse config file: "),
])
def test_fatal_start_up_errors(tmp_path, config, message):
    write_config(str(tmp_path / ".config/pelmor/config.yaml"), config)
    code, out, err = run_binary([], tmp_path)
    assert code == 1
    assert re.match(LOG_PREFIX + re.escape(message), err), err


def test_port_in_use_keeps_running_until_signal(tmp_path):
    with socket.socket(socket.AF_INET6) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        p = spawn(["-port", str(port)], tmp_path)
        err = bytearray()
        reader = threading.Thread(target=lambda: [err.extend(c) for c in iter(lambda: p.stderr.read1(65536), b"")])
        reader.start()
        # The stop comes once the server has met the taken port, however long its start took.
        refused = re.compile(LOG_PREFIX + "Server error: listen tcp 0.0.0.0:%d: bind: address already in use" % port)
        deadline = time.monotonic() + 15
        while not refused.search(err.decode(errors="replace")):
            assert p.poll() is None, err.decode(errors="replace")
            assert time.monotonic() < deadline, err.decode(errors="replace")
            time.sleep(0.05)
        time.sleep(0.5)
        assert p.poll() is None
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=10) == 0
        reader.join(10)
        out = p.stdout.read()
    assert "📡 Background device discovery started" in out.decode()
