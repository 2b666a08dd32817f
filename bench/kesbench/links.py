"""Long links: two network namespaces joined by VDE (a switch on a tap device in each, and
wirefilter between the switches, which delays every frame), as this machine's kernel has
no netem. The client side is 10.77.0.1, the server side 10.77.0.2; a round trip lasts the
given milliseconds (wirefilter delays each direction by half of it)."""

import os
import shutil
import subprocess
import time

from .common import BenchError, read_text
from .servers import Server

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
