"""The servers the benchmarks talk to, started by this program and stopped by their pid:
kespatch-server and nginx, each listening on 127.0.0.1 only."""

import os
import signal
import socket
import subprocess
import time

from .common import BenchError, log, read_text
from .measurements import process_tree, read_status

CLIENT_PORT = 7431  # compiled into the client; the download server must listen here


class Server:
    """A server process started by this script, stopped by its pid."""

    def __init__(self, cmd, cwd=None, logfile=None, env=None):
        self.log = open(logfile, "wb") if logfile else subprocess.DEVNULL
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()

    def tree_rss(self):
        return sum((read_status(pid) or {"VmRSS": 0})["VmRSS"] for pid in process_tree(self.pid))


def wait_listening(port, server, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not server.alive():
            raise BenchError(f"the server on port {port} ended at start (exit {server.proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"nothing listens on 127.0.0.1:{port} after {seconds} s")


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_patch_server(bins, root, port, logfile, extra=()):
    # The client's port is fixed, so other runs on this machine may hold it for a while.
    deadline = time.monotonic() + 120
    while not port_free(port):
        if time.monotonic() > deadline:
            raise BenchError(f"port {port} stays taken; the download benchmark needs it")
        log(f"  port {port} is taken (another run?); waiting")
        time.sleep(2)
    while True:
        server = Server([bins["kespatch-server"], "--root", root, "--listen", "127.0.0.1", "--port", str(port),
                         *extra], logfile=logfile)
        # The log line, not a connection, tells that the listener is ours and not another run's.
        while server.alive() and f"listening on 127.0.0.1:{port}" not in read_text(logfile):
            if time.monotonic() > deadline:
                server.stop()
                raise BenchError(f"kespatch-server did not start listening on {port}; see {logfile}")
            time.sleep(0.05)
        if server.alive():
            return server
        server.stop()
        if time.monotonic() > deadline:
            raise BenchError(f"kespatch-server could not listen on {port}; see {logfile}")
        log(f"  port {port} was taken in the meantime; trying again")
        time.sleep(2)


def start_nginx(work, root, port, workers="auto"):
    folder = os.path.join(work, f"nginx-{port}")
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process on;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types {{ }}
  default_type application/octet-stream;
  client_body_temp_path {folder}/tmp/body;
  proxy_temp_path {folder}/tmp/proxy;
  fastcgi_temp_path {folder}/tmp/fastcgi;
  uwsgi_temp_path {folder}/tmp/uwsgi;
  scgi_temp_path {folder}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {root};
  }}
}}
""")
    server = Server(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf],
                    logfile=os.path.join(folder, "stdout.log"))
    wait_listening(port, server)
    return server
