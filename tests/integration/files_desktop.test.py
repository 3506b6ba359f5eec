"""POST /api/open_dir and POST /api/select_dir with small stand-ins for
xdg-open and zenity placed first on the server's PATH. The stand-ins write
their arguments one per line beside themselves."""
import json
import os
import shutil
import time

import pytest

# The xdg-open stand-in holds on until the test lets it go (or 30 s pass):
# a server that waited for it could not answer meanwhile.
XDG_OPEN = """#!/bin/sh
i=0
while [ ! -e "${0%/*}/xdg-open.go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
for a in "$@"; do printf '%s\\n' "$a"; done > "${0%/*}/xdg-open.args.part"
mv "${0%/*}/xdg-open.args.part" "${0%/*}/xdg-open.args"
"""

ZENITY = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "${0%/*}/zenity.args"
cat "${0%/*}/zenity.out"
exit "$(cat "${0%/*}/zenity.status")"
"""


def stub_dir(tmp_path, **programs):
    d = tmp_path / "stubs"
    d.mkdir(exist_ok=True)
    for name, text in programs.items():
        p = d / name
        p.write_text(text)
        p.chmod(0o755)
    return d


def started(start_server, stubs, config_text=None, own_path_only=False):
    path = str(stubs) if own_path_only else str(stubs) + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    return start_server(config_text, env={"PATH": path})


def wait_for(pred, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def zombie_children(pid):
    kids = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids += f.read().split()
        except FileNotFoundError:
            pass  # a pool thread may end between the listing and the read
    states = []
    for k in kids:
        try:
            with open("/proc/%s/stat" % k) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return [s for s in states if s == "Z"]


def test_open_dir_creates_the_folder_and_does_not_wait(start_server, tmp_path):
    stubs = stub_dir(tmp_path, **{"xdg-open": XDG_OPEN})
    home = tmp_path / "home0"
    shared = home / "deep" / "er" / "shared folder"
    s = started(start_server, stubs, "storage:\n    backends:\n        - name: local\n          type: local\n"
                                     "          root_path: %s\n" % shared)
    shutil.rmtree(home / "deep")

    # The answer comes while the stand-in is still held.
    status, _, body = s.request("POST", "/api/open_dir", timeout=15)
    assert (status, body) == (200, b'{"message":"opened"}')
    assert not (stubs / "xdg-open.args").exists()
    assert shared.is_dir()
    assert oct(shared.stat().st_mode & 0o777) == oct(0o755 & ~current_umask())

    (stubs / "xdg-open.go").touch()
    assert wait_for(lambda: (stubs / "xdg-open.args").exists(), timeout=15)
    assert (stubs / "xdg-open.args").read_text() == str(shared) + "\n"
    assert wait_for(lambda: not zombie_children(s.proc.pid), timeout=15)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("program", [None, "#!/bin/sh\nexit 0\n"])
def test_open_dir_without_a_usable_xdg_open(start_server, tmp_path, program):
    stubs = stub_dir(tmp_path, **({"xdg-open": program} if program else {}))
    if program:
        (stubs / "xdg-open").chmod(0o644)  # present but not executable
    s = started(start_server, stubs, own_path_only=True)
    status, _, body = s.request("POST", "/api/open_dir")
    got = json.loads(body)
    assert status == 500
    assert got["error_code"] == "OPEN_DIR_ERROR"
    assert got["message"].startswith("Failed to open directory: ")
    assert len(got["message"]) > len("Failed to open directory: ")


def test_open_dir_when_the_folder_cannot_be_made(start_server, tmp_path):
    stubs = stub_dir(tmp_path, **{"xdg-open": XDG_OPEN})
    s = started(start_server, stubs)
    os.rmdir(s.shared)
    open(s.shared, "w").close()  # a file where the folder should be
    status, _, body = s.request("POST", "/api/open_dir")
    assert (status, body) == (500, b'{"error_code":"MKDIR_ERROR","message":"Failed to create shared directory"}')


@pytest.fixture
def zenity(start_server, tmp_path):
    stubs = stub_dir(tmp_path, zenity=ZENITY)
    s = started(start_server, stubs)

    def pick(output, status=0, headers=None):
        (stubs / "zenity.out").write_text(output)
        (stubs / "zenity.status").write_text(str(status))
        st, _, body = s.request("POST", "/api/select_dir", headers=headers)
        return st, json.loads(body), (stubs / "zenity.args").read_text().splitlines()

    pick.server = s
    return pick


def test_select_dir_answers_the_trimmed_choice(zenity, tmp_path):
    chosen = tmp_path / "my folder"
    chosen.mkdir()
    status, body, args = zenity("  %s \n" % chosen)
    assert (status, body) == (200, {"path": str(chosen)})
    assert args == ["--file-selection", "--directory", "--title=Select Shared Directory"]


@pytest.mark.parametrize("output,exit_status", [
    ("/tmp\n", 1),     # cancelled
    ("/tmp\n", -1),    # closed (exit status 255)
    ("  \n\t", 0),     # nothing chosen
])
def test_select_dir_without_a_choice(zenity, output, exit_status):
    assert zenity(output, exit_status % 256)[:2] == (200, {"path": ""})


@pytest.mark.parametrize("lang,title,message", [
    (None, "Select Shared Directory", "Directory does not exist"),
    ("en-GB", "Select Shared Directory", "Directory does not exist"),
    ("zh-CN,zh;q=0.9", "选择共享目录", "目录不存在"),
])
def test_select_dir_language_and_missing_choice(zenity, tmp_path, lang, title, message):
    headers = {"Accept-Language": lang} if lang else {}
    status, body, args = zenity(str(tmp_path / "gone") + "\n", 0, headers)
    assert (status, body) == (400, {"error_code": "DIR_NOT_EXISTS", "message": message})
    assert args[2] == "--title=" + title


def test_select_dir_accepts_what_exists_even_if_not_a_folder(zenity, tmp_path):
    f = tmp_path / "plain.txt"
    f.write_text("x")
    assert zenity(str(f))[:2] == (200, {"path": str(f)})


def test_select_dir_without_zenity(start_server, tmp_path):
    s = started(start_server, stub_dir(tmp_path), own_path_only=True)
    status, _, body = s.request("POST", "/api/select_dir")
    assert (status, body) == (200, b'{"path":""}')
