"""Real WebDAV clients against the real server: the litmus suites, rclone's
WebDAV backend and a scripted cadaver session."""
import json
import os
import shutil
import subprocess

import pytest

DELETE_ON = "features:\n    enable_delete: true\n"
PW = "security:\n    password: s3cret\n"


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip("%s is not installed" % tool)


@pytest.mark.parametrize("suite", ["basic", "copymove", "props", "locks", "http"])
@pytest.mark.parametrize("password", [None, "s3cret"])
def test_litmus_suite_passes(start_server, tmp_path, suite, password):
    need("litmus")
    s = start_server(DELETE_ON + (PW if password else ""))
    args = ["litmus", "http://127.0.0.1:%d/dav/" % s.port] + (["user", password] if password else [])
    env = dict(os.environ, TESTS=suite, HOME=str(tmp_path))
    p = subprocess.run(args, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    assert "FAIL" not in out, out
    # Every test ran: litmus skips what an earlier failure made pointless.
    assert "SKIPPED" not in out, out


def rclone(tmp_path, port, password, *args):
    env = dict(os.environ, HOME=str(tmp_path), RCLONE_CONFIG=str(tmp_path / "rclone.conf"),
               RCLONE_CONFIG_PELMOR_TYPE="webdav", RCLONE_CONFIG_PELMOR_VENDOR="other",
               RCLONE_CONFIG_PELMOR_URL="http://127.0.0.1:%d/dav/" % port)
    if password:
        obscured = subprocess.run(["rclone", "obscure", password], env=env, capture_output=True, text=True,
                                  check=True).stdout.strip()
        env.update(RCLONE_CONFIG_PELMOR_USER="user", RCLONE_CONFIG_PELMOR_PASS=obscured)
    p = subprocess.run(["rclone", "--low-level-retries", "1", "--retries", "1", *args], env=env,
                       capture_output=True, text=True, timeout=120)
    return p


@pytest.mark.parametrize("password", [None, "s3cret"])
def test_rclone_copies_checks_moves_and_purges(start_server, tmp_path, password):
    need("rclone")
    s = start_server(DELETE_ON + (PW if password else ""))
    src = tmp_path / "tree"
    (src / "deep" / "deeper").mkdir(parents=True)
    (src / "top.txt").write_text("top")
    (src / "deep" / "mid é.bin").write_bytes(os.urandom(300_000))
    (src / "deep" / "deeper" / "leaf & more.txt").write_text("leaf")

    p = rclone(tmp_path, s.port, password, "copy", str(src), "pelmor:tree")
    assert p.returncode == 0, p.stderr
    p = rclone(tmp_path, s.port, password, "check", str(src), "pelmor:tree")
    assert p.returncode == 0, p.stderr
    p = rclone(tmp_path, s.port, password, "lsjson", "-R", "pelmor:tree")
    assert p.returncode == 0, p.stderr
    listed = {e["Path"]: e for e in json.loads(p.stdout)}
    assert listed["deep/mid é.bin"]["Size"] == 300_000
    assert listed["deep/deeper"]["IsDir"] is True

    p = rclone(tmp_path, s.port, password, "moveto", "pelmor:tree/top.txt", "pelmor:tree/deep/moved.txt")
    assert p.returncode == 0, p.stderr
    assert open(os.path.join(s.shared, "tree", "deep", "moved.txt")).read() == "top"
    assert not os.path.exists(os.path.join(s.shared, "tree", "top.txt"))

    p = rclone(tmp_path, s.port, password, "purge", "pelmor:tree")
    assert p.returncode == 0, p.stderr
    assert os.listdir(s.shared) == []

    if password:
        p = rclone(tmp_path, s.port, "wrong", "lsjson", "pelmor:")
        assert p.returncode != 0


def test_cadaver_session(start_server, tmp_path):
    need("cadaver")
    s = start_server(DELETE_ON)
    local = tmp_path / "up.txt"
    local.write_text("from cadaver\n")
    script = "\n".join([
        "mkcol docs",
        "cd docs",
        "put %s up.txt" % local,
        "copy up.txt copy.txt",
        "move copy.txt renamed.txt",
        "propset up.txt colour blue",
        "propget up.txt colour",
        "lock up.txt",
        "discover up.txt",
        "unlock up.txt",
        "ls",
        "get renamed.txt %s" % (tmp_path / "back.txt"),
        "delete up.txt",
        "ls",
        "quit",
    ]) + "\n"
    env = dict(os.environ, HOME=str(tmp_path))
    p = subprocess.run(["cadaver", "http://127.0.0.1:%d/dav/" % s.port], input=script, env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    out = p.stdout + p.stderr
    assert "failed" not in out.lower(), out
    assert "blue" in out, out
    assert (tmp_path / "back.txt").read_text() == "from cadaver\n"
    assert sorted(os.listdir(os.path.join(s.shared, "docs"))) == ["renamed.txt"]
