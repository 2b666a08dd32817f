"""Patch day: a fleet of three kespatch-servers behind HAProxy (PROXY protocol, the shipped
sample's configuration), players from many source addresses all at once, one server
killed and one patch published (copied to every server, SIGHUP) while they download. Then
the same load against three nginx behind the same balancer, for the throughput beside it.

Runs in a network namespace of its own (the caller's, or one it makes when run as a
program): the servers, the balancers and the players' addresses (127.1.0.1 and up, on the
loopback) are nobody else's. Every process it starts is stopped by its pid, and every wait
is bounded.

    python3 bench/kesbench/patchday.py --bin build/linux/bin               # the small version
    python3 bench/kesbench/patchday.py --bin ... --clients 10000 --addresses 200

Exit 0 when every player ended with the exact bytes and none was refused while the fleet
had room; the figures go to stdout as JSON.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from kesbench.common import REPO, BenchError, log, read_text  # noqa: E402
    from kesbench.servers import Server  # noqa: E402
else:
    from .common import REPO, BenchError, log, read_text
    from .servers import Server

SAMPLE = os.path.join(REPO, "packaging", "haproxy-kespatch.cfg")
FRONT_PORT = 7431
FIRST_SOURCE = "127.1.0.1"
# One balancer process holds two descriptors a connection; where the descriptor limit is
# lower than that for every player, several balancers share the port (SO_REUSEPORT).
FDS_PER_BALANCER_CONNECTION = 2


def own_network_namespace():
    if os.environ.get("KESPATCH_TEST_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    userns = [] if os.geteuid() == 0 else ["--map-root-user"]
    if shutil.which("unshare") and subprocess.run(["unshare", *userns, "--net", "true"],
                                                  capture_output=True).returncode == 0:
        os.execvpe("unshare", ["unshare", *userns, "--net", sys.executable, *sys.argv],
                   dict(os.environ, KESPATCH_TEST_NETNS="1"))
    raise BenchError("the patch-day simulation needs a network namespace of its own (unshare --net)")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def connections(pid):
    """Sockets a process holds, its listener and metrics socket not counted apart (a
    handful against thousands)."""
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        pass
    return n


def written(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def publish(bins, root, work, number, size, seed):
    """One patch into root as the operator makes it: kespack publish of a folder and a plain
    file."""
    src = os.path.join(work, f"src{number}")
    os.makedirs(os.path.join(src, "data"), exist_ok=True)
    with open(os.path.join(src, "data", f"part{number}.bin"), "wb") as f:
        f.write(random_bytes(size, seed))
    plain = os.path.join(work, f"plain{number}", f"a{number}_notes.txt")
    os.makedirs(os.path.dirname(plain), exist_ok=True)
    with open(plain, "wb") as f:
        f.write(random_bytes(size // 4, seed + 1))
    out = subprocess.run([bins["kespack"], "publish", root, src, "--plain", plain], capture_output=True, text=True,
                         timeout=300)
    if out.returncode != 0:
        raise BenchError(f"kespack publish: {out.stdout} {out.stderr}")


def file_list(root):
    """Every served file of the root: (patch, size, crc32, name), patches in order."""
    files = []
    for patch in sorted((int(p) for p in os.listdir(root) if p.isdigit())):
        folder = os.path.join(root, str(patch))
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                files.append((patch, len(data), zlib.crc32(data), name))
    return files


def write_expect(path, files):
    with open(path, "w") as f:
        for patch, size, crc, name in files:
            f.write(f"{patch} {size} {crc:08x} {name}\n")


def copy_patch(source_root, number, roots):
    """The operator's copy of a published patch to each server: into a temporary name
    beside it, then renamed into place, so no server ever scans half a patch folder."""
    for root in roots:
        tmp = os.path.join(root, f".incoming-{number}")
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.copytree(os.path.join(source_root, str(number)), tmp)
        os.rename(tmp, os.path.join(root, str(number)))


def balancer_config(ports, work, nginx, index, per_source=None):
    """The shipped sample with this run's addresses: the frontend on 127.0.0.1:7431 and the
    sample's server lines (their options kept) replaced by ours; per_source, when given,
    in place of the sample's limit of connections per source."""
    out = []
    servers_done = False
    with open(SAMPLE) as f:
        for line in f.read().splitlines():
            m = re.match(r"^\s*server\s+\S+\s+\S+(.*)$", line)
            if re.match(r"^\s*bind\s+:7431\s*$", line):
                out.append(f"    bind 127.0.0.1:{FRONT_PORT}")
            elif m:
                if not servers_done:
                    for i, port in enumerate(ports):
                        out.append(f"    server patch{i + 1} 127.0.0.1:{port}{m.group(1)}")
                servers_done = True
            elif per_source and "sc0_conn_cur gt" in line:
                out.append(re.sub(r"sc0_conn_cur gt [0-9]+", f"sc0_conn_cur gt {per_source}", line))
            elif line.startswith("    log stdout"):
                out.append(f"    log 127.0.0.1:{ports[0] + 1000 + index} local0")  # nobody listens: no log cost
            else:
                out.append(line)
    if not servers_done:
        raise BenchError(f"{SAMPLE} has no server lines to replace")
    text = "\n".join(out) + "\n"
    path = os.path.join(work, f"haproxy{'-nginx' if nginx else ''}-{index}.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


class Balancers:
    """HAProxy processes sharing the frontend port, started and stopped by their pids."""

    def __init__(self, ports, work, count, nginx=False, per_source=None):
        self.procs = []
        for i in range(count):
            cfg = balancer_config(ports, work, nginx, i, per_source)
            self.procs.append(Server(["haproxy", "-db", "-f", cfg],
                                     logfile=os.path.join(work, f"haproxy{'-nginx' if nginx else ''}-{i}.log")))
        deadline = time.monotonic() + 30
        while not self.listening():
            if time.monotonic() > deadline or any(not p.alive() for p in self.procs):
                raise BenchError(f"HAProxy did not listen on 127.0.0.1:{FRONT_PORT}; see {work}/haproxy*.log")
            time.sleep(0.1)

    def listening(self):
        with open("/proc/net/tcp") as f:
            return sum(1 for line in f if f" 0100007F:{FRONT_PORT:04X} " in line and line.split()[3] == "0A") \
                >= len(self.procs)

    def stop(self):
        for p in self.procs:
            p.stop()


def start_kespatch_servers(bins, roots, work, max_connections, extra):
    servers, ports = [], []
    for i, root in enumerate(roots):
        port = 17431 + i
        logfile = os.path.join(work, f"server{i + 1}.log")
        s = Server([bins["kespatch-server"], "--root", root, "--listen", "127.0.0.1", "--port", str(port),
                    "--proxy-protocol", "--max-connections", str(max_connections), *extra], logfile=logfile)
        deadline = time.monotonic() + 30
        while f"listening on 127.0.0.1:{port}" not in read_text(logfile):
            if not s.alive() or time.monotonic() > deadline:
                raise BenchError(f"kespatch-server {i + 1} did not start; see {logfile}")
            time.sleep(0.05)
        servers.append(s)
        ports.append(port)
    return servers, ports


def start_nginx_fleet(roots, work, clients):
    servers, ports = [], []
    for i, root in enumerate(roots):
        port = 18431 + i
        folder = os.path.join(work, f"nginx{i + 1}")
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes auto;
worker_rlimit_nofile 20000;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections {max(1024, clients)}; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  types {{ }}
  default_type application/octet-stream;
  client_body_temp_path {folder}/tmp/body;
  proxy_temp_path {folder}/tmp/proxy;
  fastcgi_temp_path {folder}/tmp/fastcgi;
  uwsgi_temp_path {folder}/tmp/uwsgi;
  scgi_temp_path {folder}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port} proxy_protocol backlog=4096;
    root {root};
  }}
}}
""")
        s = Server(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf],
                   logfile=os.path.join(folder, "stdout.log"))
        servers.append(s)
        ports.append(port)
    time.sleep(0.5)
    return servers, ports


def tree_pids(pid):
    """pid and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return pids


class Sampler(threading.Thread):
    """Every 0.2 s: each server's resident memory and sockets; keeps each server's figure at
    its most connections."""

    def __init__(self, servers):
        super().__init__(daemon=True)
        self.servers = servers
        self.idle = [sum(rss_kib(p) for p in tree_pids(s.pid)) for s in servers]
        self.peak = [(0, 0) for _ in servers]  # (sockets, rss KiB) at the most sockets
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.2):
            for i, s in enumerate(self.servers):
                if not s.alive():
                    continue
                pids = tree_pids(s.pid)
                n = sum(connections(p) for p in pids)
                if n > self.peak[i][0]:
                    self.peak[i] = (n, sum(rss_kib(p) for p in pids))

    def per_connection(self):
        figures = []
        for (n, rss), idle in zip(self.peak, self.idle):
            if n > 10:
                figures.append((rss - idle) * 1024 / n)
        return sum(figures) / len(figures) if figures else 0


def run_players(bins, expect, clients, addresses, threads, timeout, retries, require_patch, http=False,
                player_rate=0):
    cmd = [bins["load_client"], "--port", str(FRONT_PORT), "--clients", str(clients), "--threads", str(threads),
           "--timeout", str(timeout), "--expect", expect, "--source", FIRST_SOURCE, "--sources", str(addresses),
           "--retries", str(retries), "--require-patch", str(require_patch), "--player-rate", str(player_rate)]
    if http:
        cmd.append("--http")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Read while it runs: its figures (every refusal's time) can be more than a pipe holds.
    proc.output = {}
    proc.reader = threading.Thread(target=lambda: proc.output.update(zip(("out", "err"), proc.communicate())),
                                   daemon=True)
    proc.reader.start()
    return proc


def finish(proc, timeout):
    proc.reader.join(timeout + 30)
    if proc.reader.is_alive():
        proc.kill()
        proc.reader.join(10)
    out, err = proc.output.get("out", ""), proc.output.get("err", "")
    try:
        return json.loads(out)
    except json.JSONDecodeError:
        raise BenchError(f"load_client gave no figures: {out[:500]} {err[:500]}")


def patch_day(bins, work, clients=300, addresses=20, patch_bytes=1 << 20, threads=4, timeout=120,
              server_options=(), kill=True, compare_nginx=True, player_rate=0.25, trials=1, per_source=None):
    """The whole simulation; returns its figures. player_rate: MB/s each player takes on
    patch day (its line), so that the run lasts long enough for the kill and the publish to
    fall in the middle; the throughput runs beside nginx take as fast as they can."""
    res = {"clients": clients, "addresses": addresses, "patch_bytes": patch_bytes, "servers": 3,
           "balancer_per_source": per_source or "as the sample",
           "server_options": list(server_options), "player_rate_mb_s": player_rate}
    fd_soft = int(subprocess.run(["sh", "-c", "ulimit -n"], capture_output=True, text=True).stdout.strip() or 1024)
    balancers = max(1, -(-clients * FDS_PER_BALANCER_CONNECTION // max(1, fd_soft - 1000)))
    res["balancers"] = balancers
    # Room for every player on the three servers; with one killed, two thirds of it.
    max_connections = max(1000, -(-clients * 12 // 30))
    res["max_connections_per_server"] = max_connections

    master = os.path.join(work, "published")
    os.makedirs(master)
    publish(bins, master, work, 1, patch_bytes, 11)
    publish(bins, master, work, 2, patch_bytes // 2, 21)
    roots = [os.path.join(work, f"root{i + 1}") for i in range(3)]
    for r in roots:
        shutil.copytree(master, r)
    before = file_list(master)
    # The patch that goes out mid-run is made now (the operator's publish), copied later.
    staged = os.path.join(work, "staged")
    shutil.copytree(master, staged)
    publish(bins, staged, work, 3, patch_bytes // 2, 31)
    expect = os.path.join(work, "expect.txt")
    write_expect(expect, file_list(staged))
    per_player = sum(size for _, size, _, _ in before)
    res["bytes_per_player"] = per_player

    # Patch day on the kespatch fleet: the kill and the publish come at a share of the bytes.
    servers, ports = start_kespatch_servers(bins, roots, work, max_connections, server_options)
    lb = None
    try:
        lb = Balancers(ports, work, balancers, per_source=per_source)
        sampler = Sampler(servers)
        sampler.start()
        start = time.monotonic()
        base = sum(written(s.pid) for s in servers)
        total = per_player * clients
        players = run_players(bins, expect, clients, addresses, threads, timeout, 1000, 2, player_rate=player_rate)
        events = {}
        # The kill at 30 % of the run and the publish at half of it: by the clock when the
        # players' lines set the pace (the servers' byte counts run ahead by what the socket
        # buffers hold), else by the bytes the servers have sent.
        expected_s = per_player / (player_rate * 1e6) if player_rate > 0 else 0

        def share():
            if expected_s:
                return (time.monotonic() - start) / expected_s
            return (sum(written(s.pid) for s in servers) - base) / total
        while players.poll() is None:
            now = time.monotonic() - start
            done = share()
            if kill and "killed_at_s" not in events and done >= 0.3:
                servers[1].proc.send_signal(signal.SIGKILL)
                events["killed_at_s"] = now
                log(f"  patch day: server 2 killed at {now:.1f} s")
            if "published_at_s" not in events and done >= 0.5:
                copy_patch(staged, 3, roots)
                for s in servers:
                    if s.alive():
                        s.proc.send_signal(signal.SIGHUP)
                events["published_at_s"] = now
                log(f"  patch day: patch 3 copied to every root and rescanned at {now:.1f} s")
            time.sleep(0.01)
        load = finish(players, timeout)
        sampler.stopping.set()
        sampler.join()
        res["patchday"] = load
        res.update(events)
        res["server_bytes_per_connection"] = sampler.per_connection()
        res["server_peaks"] = [{"sockets": n, "rss_kib": rss, "idle_rss_kib": idle}
                               for (n, rss), idle in zip(sampler.peak, sampler.idle)]
        killed = events.get("killed_at_s", float("inf")) + 0.0
        # While the fleet had room: before the kill (all three servers had room for every
        # player); refusals after it are the lost server's share.
        res["refused_while_room"] = sum(1 for t in load.get("refused_at_s", []) if t < killed)
        res["refused_after_kill"] = len(load.get("refused_at_s", [])) - res["refused_while_room"]
        del load["refused_at_s"]
    finally:
        if lb:
            lb.stop()
        for s in servers:
            s.stop()

    if "published_at_s" not in res:
        copy_patch(staged, 3, roots)  # the run ended before its half: the later runs still serve patch 3

    if compare_nginx:
        # Throughput beside nginx: the same files, players and balancers; no kill, no
        # publish. The two fleets take turns, trial by trial, and the share is the median of
        # the trials' shares: on a shared host one run of either moves by half or more.
        runs = {"kespatch_plain": [], "nginx": []}
        for _ in range(trials):
            for key in runs:
                fleet, ports = (start_kespatch_servers(bins, roots, work, max_connections, server_options)
                                if key == "kespatch_plain" else start_nginx_fleet(roots, work, clients))
                lb = None
                try:
                    lb = Balancers(ports, work, balancers, nginx=key == "nginx", per_source=per_source)
                    sampler = Sampler(fleet)
                    sampler.start()
                    load = finish(run_players(bins, expect, clients, addresses, threads, timeout, 1000, 3,
                                              http=key == "nginx"), timeout)
                    sampler.stopping.set()
                    sampler.join()
                    load.pop("refused_at_s", None)
                    load["server_bytes_per_connection"] = sampler.per_connection()
                    runs[key].append(load)
                finally:
                    if lb:
                        lb.stop()
                    for s in fleet:
                        s.stop(signal.SIGQUIT if key == "nginx" else signal.SIGTERM)
        shares = sorted(k["bytes_per_s"] / max(1, n["bytes_per_s"]) for k, n in zip(runs["kespatch_plain"], runs["nginx"]))
        for key, loads in runs.items():
            res[key] = sorted(loads, key=lambda r: r["bytes_per_s"])[len(loads) // 2]
            res[key]["trials_bytes_per_s"] = [r["bytes_per_s"] for r in loads]
        res["throughput_share"] = shares[len(shares) // 2]
        res["throughput_shares"] = shares
    return res


def verdict(res):
    """What must hold: every player exact, none refused while the fleet had room."""
    problems = []
    p = res["patchday"]
    if p["not_exact"] or p["wrong_files"] or p["timed_out"]:
        problems.append(f"{p['not_exact']} players without the exact bytes ({p['wrong_files']} wrong files, "
                        f"timed out: {p['timed_out']}; first error: {p['first_error']})")
    if res["refused_while_room"]:
        problems.append(f"{res['refused_while_room']} runs refused while the fleet had room")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder with kespatch-server, kespack and load_client")
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--addresses", type=int, default=20)
    parser.add_argument("--patch-bytes", type=int, default=1 << 20, help="size of the first patch's package data")
    parser.add_argument("--player-rate", type=float, default=0.25, help="MB/s each player takes on patch day")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--no-nginx", action="store_true", help="skip the throughput beside nginx")
    parser.add_argument("--trials", type=int, default=1, help="alternating throughput trials of each fleet")
    parser.add_argument("--balancer-per-source", type=int,
                        help="HAProxy's limit of connections per source in place of the sample's")
    parser.add_argument("--fairness", action="store_true", help="also fail when Jain's index at half is below 0.9")
    parser.add_argument("--work", help="folder for roots and logs (default: a new temporary one, removed)")
    parser.add_argument("--server-option", action="append", default=[], help="passed on to every kespatch-server")
    args = parser.parse_args()
    own_network_namespace()
    bins = {n: os.path.join(args.bin, n) for n in ("kespatch-server", "kespack", "load_client")}
    work = args.work or tempfile.mkdtemp(prefix="patchday-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    try:
        res = patch_day(bins, work, args.clients, args.addresses, args.patch_bytes, args.threads, args.timeout,
                        args.server_option, compare_nginx=not args.no_nginx, player_rate=args.player_rate,
                        trials=args.trials, per_source=args.balancer_per_source)
        print(json.dumps(res, indent=1))
        problems = verdict(res)
        if args.fairness and res["patchday"]["jain_at_half"] < 0.9:
            problems.append(f"Jain's index of bytes per address at half: {res['patchday']['jain_at_half']:.3f}")
        for p in problems:
            print(f"FAIL: {p}", file=sys.stderr)
        return 1 if problems else 0
    except BenchError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
