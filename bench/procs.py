"""Processes the benchmark starts, and what /proc tells about them.

Every process is started in a session of its own so that it and its children
(nginx's workers) can be stopped together by its id; its id is also written
to a file that bench/run reads to stop leftovers if this driver dies; a stopped process leaves the file.
"""
import os
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


class Started:
    """The processes started so far, stopped together at the end."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.procs = []

    def start(self, argv, log_path, env=None, cwd=None):
        log = open(log_path, "ab")
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 env=env, cwd=cwd, start_new_session=True)
        finally:
            log.close()
        self.procs.append(p)
        self._write_pids()
        return p

    def _write_pids(self):
        try:
            with open(self.pid_file, "w") as f:
                f.write("".join("%d\n" % p.pid for p in self.procs))
        except OSError:
            pass  # the work folder is gone: bench/run is already cleaning up

    def stop(self, p, grace=5.0):
        """SIGTERM to the process's group, SIGKILL after the grace."""
        if p.poll() is None:
            _signal_group(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        # Children left behind (or the process itself) get SIGKILL.
        _signal_group(p.pid, signal.SIGKILL)
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        if p in self.procs:
            self.procs.remove(p)
            self._write_pids()

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def wait_port(port, proc, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("exited with status %d before listening on port %d" % (proc.returncode, port))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("not listening on port %d after %.0f s" % (port, seconds))


def tree(pid):
    """pid and all its descendants."""
    out = [pid]
    i = 0
    while i < len(out):
        p = out[i]
        i += 1
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    out += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def cpu_seconds(pids):
    """User plus system time of the processes (all their threads, living and ended)."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # Fields 14 and 15 of stat; the split starts at field 3.
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def reset_peak(pids):
    """Starts a new peak resident set (VmHWM) for each process."""
    for p in pids:
        try:
            with open("/proc/%d/clear_refs" % p, "w") as f:
                f.write("5")
        except OSError:
            pass


def peak_rss(pids):
    """Sum of the processes' peak resident sets (VmHWM), in bytes."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total
