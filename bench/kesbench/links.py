"""Long links: two network namespaces joined by VDE (a switch on a tap device in each, and
wirefilter between the switches, which delays every frame), as this machine's kernel has
no netem. The client side is 10.77.0.1, the server side 10.77.0.2; a round trip lasts the
given milliseconds (wirefilter delays each direction by half of it)."""

import filecmp
import os
import shutil
import signal
import subprocess
import time

from .common import MIB, BenchError, log, mb, read_text
from .inputs import make_game_folder, make_wine_game_folder, write_random_file
from .measurements import measured_dict, median_by, run_measured
from .servers import CLIENT_PORT, Server

CLIENT_ADDRESS = "10.77.0.1"
SERVER_ADDRESS = "10.77.0.2"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class EmulatedLink:
    """The two namespaces and the VDE processes between them, started by this program and
    ended by their pids."""

    def __init__(self, work, rtt_ms):
        self.rtt = rtt_ms
        tag = f"{os.getpid()}-{rtt_ms}"
        self.client_ns = f"kesbench-c-{tag}"
        self.server_ns = f"kesbench-s-{tag}"
        self.folder = os.path.join(work, f"link-{rtt_ms}")
        self.pidfiles = []

    def client(self, cmd):
        return ["ip", "netns", "exec", self.client_ns, *cmd]

    def server(self, cmd):
        return ["ip", "netns", "exec", self.server_ns, *cmd]

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        try:
            for ns, tap, address in ((self.client_ns, "kestap", CLIENT_ADDRESS), (self.server_ns, "kestap", SERVER_ADDRESS)):
                run(["ip", "netns", "add", ns])
                run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
                switch = os.path.join(self.folder, f"{ns}.switch")
                pidfile = os.path.join(self.folder, f"{ns}.pid")
                run(["ip", "netns", "exec", ns, "vde_switch", "-t", tap, "-s", switch, "-d", "-p", pidfile])
                self.pidfiles.append(pidfile)
                run(["ip", "netns", "exec", ns, "ip", "addr", "add", f"{address}/24", "dev", tap])
                run(["ip", "netns", "exec", ns, "ip", "link", "set", tap, "up"])
            pidfile = os.path.join(self.folder, "wirefilter.pid")
            run(["wirefilter", "-v", f"{self.folder}/{self.client_ns}.switch:{self.folder}/{self.server_ns}.switch",
                 "-d", str(self.rtt // 2), "--daemon", "--pidfile", pidfile])
            self.pidfiles.append(pidfile)
            self.wait_reachable()
        except BaseException:
            self.__exit__()
            raise
        return self

    def wait_reachable(self, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            # Anything answers: a refused connection has crossed the link both ways.
            probe = subprocess.run(self.client(["bash", "-c", f"exec 3<>/dev/tcp/{SERVER_ADDRESS}/9"]),
                                   capture_output=True, text=True, timeout=10)
            if "refused" in probe.stderr or probe.returncode == 0:
                return
            time.sleep(0.2)
        raise BenchError(f"the emulated {self.rtt} ms link does not carry packets")

    def wait_listening(self, port, server, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not server.alive():
                raise BenchError(f"the server on port {port} of the link ended at start")
            probe = subprocess.run(self.client(["bash", "-c", f"exec 3<>/dev/tcp/{SERVER_ADDRESS}/{port}"]),
                                   capture_output=True, timeout=10)
            if probe.returncode == 0:
                return
            time.sleep(0.1)
        raise BenchError(f"nothing listens on {SERVER_ADDRESS}:{port} of the link")

    def __exit__(self, *exc):
        for pidfile in reversed(self.pidfiles):
            text = read_text(pidfile).strip()
            if text.isdigit():
                try:
                    os.kill(int(text), 15)
                except ProcessLookupError:
                    pass
        self.pidfiles = []
        for ns in (self.client_ns, self.server_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def start_link_patch_server(link, bins, root, port, logfile):
    server = Server(link.server([bins["kespatch-server"], "--root", root, "--listen", SERVER_ADDRESS, "--port",
                                 str(port)]), logfile=logfile)
    link.wait_listening(port, server)
    return server


def start_link_nginx(link, work, root, port):
    folder = os.path.join(work, f"nginx-link-{link.rtt}")
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process on;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  types {{ }}
  default_type application/octet-stream;
  client_body_temp_path {folder}/tmp/body;
  proxy_temp_path {folder}/tmp/proxy;
  fastcgi_temp_path {folder}/tmp/fastcgi;
  uwsgi_temp_path {folder}/tmp/uwsgi;
  scgi_temp_path {folder}/tmp/scgi;
  server {{
    listen {SERVER_ADDRESS}:{port};
    root {root};
  }}
}}
""")
    server = Server(link.server(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf]),
                    logfile=os.path.join(folder, "stdout.log"))
    link.wait_listening(port, server)
    return server


def tools_present():
    return all(shutil.which(t) for t in ("vde_switch", "wirefilter", "ip"))


def link_result(rtt, kes, curl, raw):
    """One link's figures: the median run of each client by rate, and every run."""
    return {"rtt_ms": rtt, "kespatch": median_by(kes, lambda x: x["bytes_per_s"]),
            "curl": median_by(curl, lambda x: x["bytes_per_s"]), "kespatch_runs": kes, "curl_runs": curl,
            "raw_tcp_runs": raw}


def curl_over_link(link, source, out, rtt):
    """curl fetches the link's big.bin from nginx on the far side into out, checks it against
    source and removes it; the measured run."""
    c = run_measured(link.client(["curl", "-sS", "--fail", "-o", out, f"http://{SERVER_ADDRESS}:8080/1/big.bin"]),
                     timeout=900)
    if c.status != 0 or not filecmp.cmp(source, out, shallow=False):
        raise BenchError(f"curl over the {rtt} ms link: exit {c.status}, file incomplete")
    os.remove(out)
    return c


def bench_links_wine(win, link_exe, bins, work, size, rtts, rounds):
    """kespatch.exe under Wine over the emulated links against curl right after it. Wine's
    server makes the client's sockets, so it must run in the client's namespace: a copy of
    the prefix has a server of its own, started there by the first Wine program. The
    client's figure is its transfer phase (Wine's start left out); curl's is its wall time,
    which holds two more round trips (connect and request), 1 to 2% at 100 ms."""
    # Imported here: the other benchmarks import this module.
    from .workloads import WINE_ENV

    root = os.path.join(work, "wine-link-root")
    os.makedirs(os.path.join(root, "1"))
    source = os.path.join(root, "1", "big.bin")
    write_random_file(source, size, 17)
    prefix = os.path.join(work, "wine-link-prefix")
    shutil.copytree(win["prefix"], prefix, symlinks=True)
    env = dict(os.environ, WINEPREFIX=prefix, **WINE_ENV)
    res = {"size": size}
    for rtt in rtts:
        log(f"download under Wine over a {rtt} ms link: {size // MIB} MiB with kespatch.exe and curl ({rounds} rounds)")
        kes, curl, raw = [], [], []
        with EmulatedLink(work, rtt) as link:
            server = start_link_patch_server(link, bins, root, CLIENT_PORT,
                                             os.path.join(work, f"wine-link-server-{rtt}.log"))
            nginx = start_link_nginx(link, work, root, 8080)
            try:
                for r in range(rounds):
                    game = os.path.join(work, f"wine-link-game-{rtt}-{r}")
                    make_wine_game_folder(game, win["kesexe.exe"], link_exe)
                    target = os.path.join(game, "big.bin")
                    m = run_measured(link.client(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine",
                                                  "kespatch.exe"]), cwd=game, env=env, watch_file=target,
                                     output=os.path.join(work, f"wine-link-kespatch-{rtt}-{r}.log"), timeout=900)
                    # The Windows client's exit code is always 1: only the file tells how it went.
                    if m.status not in (0, 1) or not os.path.exists(target) or \
                            not filecmp.cmp(source, target, shallow=False):
                        raise BenchError(f"kespatch.exe over the {rtt} ms link: exit {m.status}, file incomplete")
                    run = measured_dict(m, size)
                    rate = run["transfer_bytes_per_s"] or size / m.wall
                    kes.append({"wall": m.wall, "transfer": run["transfer"], "bytes_per_s": rate})
                    # Wine's server outlives its last client for a moment; the next run finds it gone.
                    subprocess.run(link.client(["wineserver", "-w"]), env=env, timeout=60)
                    shutil.rmtree(game)
                    c = curl_over_link(link, source, os.path.join(work, f"wine-link-curl-{rtt}.bin"), rtt)
                    curl.append({"wall": c.wall, "bytes_per_s": size / c.wall})
                    raw.append(raw_tcp_rate(link, size))
                    log(f"  round {r + 1}: kespatch.exe {mb(rate)} in transfer, curl {mb(size / c.wall)}, "
                        f"raw TCP {mb(raw[-1])}")
            finally:
                nginx.stop(signal.SIGQUIT)
                server.stop()
        res[str(rtt)] = link_result(rtt, kes, curl, raw)
    os.remove(source)
    shutil.rmtree(prefix, ignore_errors=True)
    return res


# A plain TCP sender and receiver, the link's own speed beside the clients': the sender
# writes size bytes and closes, the receiver reads them in 1 MiB reads and prints its
# seconds from connect to the last byte.
RAW_SENDER = """
import socket, sys
size, port = int(sys.argv[1]), int(sys.argv[2])
listener = socket.create_server((sys.argv[3], port))
print("listening", flush=True)
conn, _ = listener.accept()
block = memoryview(bytes(1 << 20))
left = size
while left > 0:
    left -= conn.send(block[:min(left, len(block))])
conn.close()
"""
RAW_RECEIVER = """
import socket, sys, time
size, port = int(sys.argv[1]), int(sys.argv[2])
start = time.monotonic()
conn = socket.create_connection((sys.argv[3], port))
buffer = bytearray(1 << 20)
got = 0
while got < size:
    n = conn.recv_into(buffer)
    if n == 0:
        break
    got += n
print(got, time.monotonic() - start)
"""


def raw_tcp_rate(link, size, port=9000):
    """Bytes per second of one plain TCP transfer of size bytes across the link."""
    sender = subprocess.Popen(link.server(["python3", "-c", RAW_SENDER, str(size), str(port), SERVER_ADDRESS]),
                              stdout=subprocess.PIPE, text=True)
    try:
        sender.stdout.readline()
        out = subprocess.run(link.client(["python3", "-c", RAW_RECEIVER, str(size), str(port), SERVER_ADDRESS]),
                             capture_output=True, text=True, timeout=900, check=True).stdout.split()
    finally:
        sender.wait(timeout=60)
    if int(out[0]) != size:
        raise BenchError(f"raw TCP over the {link.rtt} ms link: {out[0]} of {size} bytes")
    return size / float(out[1])
