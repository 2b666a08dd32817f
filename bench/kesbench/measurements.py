"""Measuring programs: run one child to its end and take its wall and CPU time and peak
memory (through GNU time) while sampling the size of a file it writes; read the memory and
CPU time of running process trees from /proc."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time

from .common import log

SAMPLE_SECONDS = 0.05


def read_status(pid):
    """VmRSS and VmHWM of a process in bytes, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    values = {}
    for key in ("VmRSS", "VmHWM"):
        m = re.search(rf"^{key}:\s+(\d+) kB", text, re.M)
        values[key] = int(m.group(1)) * 1024 if m else 0
    return values


def process_tree(root_pid):
    """The pid of root_pid and of all its descendants, with their command lines."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    result = {}
    for pid in tree:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                result[pid] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            pass
    return result


class Measured:
    """Outcome of one measured child: wall and CPU seconds, peak memory, exit status,
    and the samples (seconds since start, size of the watched file)."""

    def __init__(self):
        self.wall = 0.0
        self.cpu = 0.0
        self.maxrss = 0
        self.status = None
        self.samples = []
        self.tree_hwm = 0


def staged_name(name):
    """The name the client receives a file under in its staging folder: FNV-1a (64 bits)
    of the name the server sends, in hexadecimal."""
    h = 14695981039346656037
    for byte in name.encode():
        h = ((h ^ byte) * 1099511628211) & (2 ** 64 - 1)
    return f"{h:016x}"


def watched_size(path):
    """The size of path, or of the file being received for it, or 0."""
    folder, name = os.path.split(path)
    for candidate in (path, os.path.join(folder, "kespatch.staging", "recv", staged_name(name))):
        try:
            return os.stat(candidate).st_size
        except OSError:
            pass
    return 0


def run_measured(cmd, cwd=None, env=None, watch_file=None, tree_match=None, timeout=600, output=None):
    """Runs cmd to its end. watch_file: a path whose size is sampled every 50 ms; a file the
    client receives is watched where it is received (kespatch.staging/recv/NAME in the game
    folder) until it is moved to its own name in the game folder.
    tree_match: a text; the peak resident size (VmHWM) of descendants whose command line
    holds it is recorded too (for programs that run below a launcher, such as Wine)."""
    out = open(output, "wb") if output else subprocess.DEVNULL
    result = Measured()
    # GNU time reports the child's CPU time and peak memory. A child forked from this
    # script would start its peak at the size of the Python interpreter; one forked from
    # time starts at time's few hundred KiB.
    fd, usage_file = tempfile.mkstemp(prefix="kesbench-time-")
    os.close(fd)
    start = time.monotonic()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", usage_file, *cmd], cwd=cwd, env=env,
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    done = threading.Event()

    def sample():
        while not done.is_set():
            now = time.monotonic() - start
            if watch_file:
                result.samples.append((now, watched_size(watch_file)))
            if tree_match:
                for pid, cmdline in process_tree(child.pid).items():
                    if tree_match in cmdline:
                        status = read_status(pid)
                        if status:
                            result.tree_hwm = max(result.tree_hwm, status["VmHWM"])
            done.wait(SAMPLE_SECONDS)

    def watchdog():
        if not done.wait(timeout):
            log(f"  time-out after {timeout} s: stopping {cmd[0]} (pid {child.pid})")
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    threads = [threading.Thread(target=sample, daemon=True), threading.Thread(target=watchdog, daemon=True)]
    for t in threads:
        t.start()
    try:
        child.wait()
    except BaseException:
        # Ctrl-C: the child runs in a session of its own and would outlive us.
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise
    result.wall = time.monotonic() - start
    done.set()
    for t in threads:
        t.join()
    if watch_file and os.path.exists(watch_file):
        result.samples.append((result.wall, watched_size(watch_file)))
    if output:
        out.close()
    with open(usage_file) as f:
        lines = f.read().strip().splitlines()
    os.remove(usage_file)
    # On a failure time writes "Command exited with non-zero status N" before the figures.
    user, system, peak = lines[-1].split() if lines else ("0", "0", "0")
    result.cpu = float(user) + float(system)
    result.maxrss = int(peak) * 1024
    result.status = child.returncode
    return result


def transfer_phase(samples, size):
    """Seconds from the first sample with bytes on disk to the first with all of them."""
    first = next((t for t, s in samples if s > 0), None)
    full = next((t for t, s in samples if s >= size), None)
    if first is None or full is None or full <= first:
        return None
    # The first byte arrived somewhere in the interval before the first non-empty sample,
    # and the last one in the interval before the first full sample: both ends are late by
    # half an interval on average, so their difference is the phase.
    return full - first


def tree_cpu_seconds(root_pid):
    """User and system CPU seconds used so far by a process and its descendants."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


class RssSampler:
    """Samples the resident size of a process tree every 20 ms while it runs."""

    def __init__(self, server):
        self.server = server
        self.peak = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_event.is_set():
            self.peak = max(self.peak, self.server.tree_rss())
            self.stop_event.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()


def median_by(items, key):
    return sorted(items, key=key)[len(items) // 2]


def measured_dict(m, size):
    phase = transfer_phase(m.samples, size)
    return {"wall": m.wall, "cpu": m.cpu, "maxrss": m.maxrss, "tree_hwm": m.tree_hwm, "transfer": phase,
            "bytes_per_s": size / m.wall, "transfer_bytes_per_s": size / phase if phase else None,
            "samples": m.samples}
