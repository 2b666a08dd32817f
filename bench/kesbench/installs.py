"""The install rows: a large tree as one package through the server against curl | tar -xz,
the client now against the client before the install transaction (commit b257342, built in
a folder of its own), a package of many small files natively and under Wine against tar,
and the signed download against the unsigned one under Wine, with the SHA-256 it runs."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time

from .common import MIB, BenchError, log
from .inputs import make_game_folder, make_wine_game_folder, make_tree, same_tree, write_random_file
from .measurements import run_measured
from .servers import CLIENT_PORT, free_port, start_nginx, start_patch_server
from .workloads import WINE_ENV, client_env

BEFORE_COMMIT = "b257342"
GAME_OWN = ("kesexe.exe", "kespatch.exe", "patch.inf")


def build_before(build_dir, repo):
    """The client and server of BEFORE_COMMIT, from its tree (git archive: the repository is
    not touched), built once in build_dir."""
    src = build_dir + "-src"
    binary = os.path.join(build_dir, "bin", "kespatch")
    if not os.path.exists(binary):
        if not os.path.exists(os.path.join(src, "CMakeLists.txt")):
            os.makedirs(src, exist_ok=True)
            archive = subprocess.run(["git", "-C", repo, "archive", BEFORE_COMMIT], check=True, capture_output=True)
            subprocess.run(["tar", "-x", "-C", src], input=archive.stdout, check=True)
        if not os.path.exists(os.path.join(build_dir, "build.ninja")):
            subprocess.run(["cmake", "--preset", "linux", "-B", build_dir], cwd=src, check=True,
                           stdout=subprocess.DEVNULL)
        log(f"building kespatch of {BEFORE_COMMIT} in {build_dir}")
        subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", "kespatch"], cwd=src, check=True,
                       stdout=subprocess.DEVNULL)
    return {"kespatch": binary}


def staged_key(name):
    """The name the client receives a file under in kespatch.staging/recv: 16 hex digits of
    the FNV-1a hash (64 bits) of its wire name, as install::StagedName makes it."""
    value = 14695981039346656037
    for byte in name.encode("cp949"):
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


class InstallStart:
    """When the client's install of a received package began: the moment the received file
    (kespatch.staging/recv/NAME) went away after it had been there, polled every 2 ms."""

    def __init__(self, game, name):
        self.path = os.path.join(game, "kespatch.staging", "recv", staged_key(name))
        self.at = None
        self.stop = False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        seen = False
        while not self.stop:
            there = os.path.exists(self.path)
            if there:
                seen = True
            elif seen:
                self.at = time.monotonic()
                return
            time.sleep(0.002)

    def end(self):
        self.stop = True
        self.thread.join()
        return self.at


def game_matches(tree, game):
    """The game folder holds the tree (and the client's own files beside it)."""
    scratch = game + ".cmp"
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(game, scratch, ignore=shutil.ignore_patterns(*GAME_OWN))
    try:
        return same_tree(tree, scratch)
    finally:
        shutil.rmtree(scratch)


def publish_tree(bins, work, name, files, total, seed):
    tree = os.path.join(work, f"{name}-tree")
    folders, written = make_tree(tree, files, total, seed)
    root = os.path.join(work, f"{name}-root")
    os.makedirs(root)
    subprocess.run([bins["kespack"], "publish", root, tree], check=True, stdout=subprocess.DEVNULL, timeout=600)
    return tree, root, folders, written


def bench_tree_install(bins, before, work, files, total, rounds, win=None):
    """The whole tree as one package through kespatch-server, with the client now (which
    flushes before it records the patch) and before the transaction (which flushed
    nothing), against curl | tar -xz from nginx, with and without a sync of the file system
    after it; alternating, each kind once a round."""
    log(f"tree install: {files} files, {total // MIB} MiB as one package through the server; kespatch now,"
        f" kespatch of {BEFORE_COMMIT}, curl | tar -xz ({rounds} rounds)")
    tree, root, folders, written = publish_tree(bins, work, "ti", files, total, 17)
    web = os.path.join(work, "ti-web")
    os.makedirs(web)
    subprocess.run(["tar", "-czf", os.path.join(web, "tree.tar.gz"), "-C", tree, "."], check=True)
    kinds = {"now": [bins["kespatch"]], "before": [before["kespatch"]]}
    runs = {k: [] for k in ("now", "before", "curl_tar", "curl_tar_sync")}
    if win:
        runs["wine"] = []  # reported beside the rows, once a round
        env_wine = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    port = free_port()
    nginx = start_nginx(work, web, port)
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "ti-server.log"))
    try:
        for r in range(rounds):
            for kind in runs:
                game = os.path.join(work, f"ti-game-{kind}")
                shutil.rmtree(game, ignore_errors=True)
                if kind == "wine":
                    make_wine_game_folder(game, win["kesexe.exe"], win["kespatch.exe"])
                    subprocess.run(["wineserver", "-w"], env=env_wine, timeout=60)
                else:
                    make_game_folder(game)
                os.sync()  # nothing of the run before is written back during this one
                if kind == "wine":
                    m = run_measured(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", "kespatch.exe"],
                                     cwd=game, env=env_wine, tree_match="kespatch.exe", timeout=1800,
                                     output=os.path.join(work, f"ti-wine-{r}.log"))
                    status, wall = (0 if m.status in (0, 1) else m.status), m.wall
                elif kind in kinds:
                    m = run_measured(kinds[kind], cwd=game, env=client_env(work), timeout=900,
                                     output=os.path.join(work, f"ti-{kind}-{r}.log"))
                    status, wall = m.status, m.wall
                else:
                    sync = f" && sync -f {game}" if kind == "curl_tar_sync" else ""
                    start = time.monotonic()
                    status = subprocess.run(["bash", "-c", f"set -o pipefail; curl -sS --fail http://127.0.0.1:{port}/"
                                             f"tree.tar.gz | tar -xz -C {game}{sync}"], timeout=900).returncode
                    wall = time.monotonic() - start
                if status != 0 or (r == 0 and not game_matches(tree, game)):
                    raise BenchError(f"tree install by {kind} failed or differs (exit {status}); see {work}")
                runs[kind].append(wall)
            log(f"  round {r + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in runs.items()))
    finally:
        server.stop()
        nginx.stop(signal.SIGQUIT)
    shutil.rmtree(tree)
    return {"files": files, "folders": folders, "bytes": written, "before_commit": BEFORE_COMMIT, "runs": runs}


def bench_small_package(bins, win, work, files, rounds):
    """A package of files of 4 KiB through the server: the whole client run natively and
    under Wine (the download is a few MiB, so the run is the install), against tar -xzf of
    the same files."""
    log(f"small-file package: {files} files of 4 KiB; kespatch natively{' and under Wine' if win else ''}, tar -xzf")
    tree = os.path.join(work, "sp-tree")
    for i in range(files):
        folder = os.path.join(tree, "data", f"f{i // 500:02d}")
        os.makedirs(folder, exist_ok=True)
        write_random_file(os.path.join(folder, f"file{i:05d}.dat"), 4096, i)
    root = os.path.join(work, "sp-root")
    os.makedirs(root)
    subprocess.run([bins["kespack"], "publish", root, tree], check=True, stdout=subprocess.DEVNULL, timeout=600)
    tgz = os.path.join(work, "sp.tar.gz")
    subprocess.run(["tar", "-czf", tgz, "-C", tree, "."], check=True)
    runs = {"native": [], "tar": []}
    after = {"native": [], "wine": []}  # the install after the download: from the package's arrival to the end
    if win:
        runs["wine"] = []
        env_wine = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "sp-server.log"))
    try:
        for r in range(rounds):
            for kind in runs:
                game = os.path.join(work, f"sp-game-{kind}")
                shutil.rmtree(game, ignore_errors=True)
                if kind == "wine":
                    make_wine_game_folder(game, win["kesexe.exe"], win["kespatch.exe"])
                    subprocess.run(["wineserver", "-w"], env=env_wine, timeout=60)
                else:
                    make_game_folder(game)
                os.sync()
                if kind == "tar":
                    start = time.monotonic()
                    subprocess.run(["tar", "-xzf", tgz, "-C", game], check=True)
                    status, wall = 0, time.monotonic() - start
                else:
                    watch = InstallStart(game, "patch1.kgz")
                    if kind == "native":
                        m = run_measured([bins["kespatch"]], cwd=game, env=client_env(work), timeout=900,
                                         output=os.path.join(work, f"sp-native-{r}.log"))
                        status = m.status
                    else:
                        m = run_measured(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", "kespatch.exe"],
                                         cwd=game, env=env_wine, tree_match="kespatch.exe", timeout=900,
                                         output=os.path.join(work, f"sp-wine-{r}.log"))
                        status = 0 if m.status in (0, 1) else m.status
                    ended, wall = time.monotonic(), m.wall
                    began = watch.end()
                    if began is not None:
                        after[kind].append(ended - began)
                if status != 0 or (r == 0 and not game_matches(tree, game)):
                    raise BenchError(f"small-file package by {kind} failed or differs (exit {status}); see {work}")
                runs[kind].append(wall)
            log(f"  round {r + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in runs.items()))
    finally:
        server.stop()
    shutil.rmtree(tree)
    return {"files": files, "runs": runs, "after_download": {k: v for k, v in after.items() if v}}


def bench_signed_wine(win, bins, work, size, rounds):
    """The signed download under Wine: kespatch-testkey.exe (the test key) against
    kespatch.exe on the same signed root, alternating."""
    log(f"signed under Wine: {size // MIB} MiB, kespatch.exe with and without a key ({rounds} runs each)")
    env = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    root = os.path.join(work, "sw-root")
    os.makedirs(root)
    source = os.path.join(work, "sw-big.bin")
    write_random_file(source, size, 13)
    # Signed with the test key the Windows build was made with (each build makes its own).
    build_dir = os.path.dirname(os.path.dirname(win["kespatch-testkey.exe"]))
    secret = os.path.join(build_dir, "test-key", "secret.pem")
    subprocess.run([bins["kespack"], "publish", root, "--plain", source, "--unrecorded", "--sign-key", secret],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    runs = {"kespatch.exe": [], "kespatch-testkey.exe": []}
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "sw-server.log"))
    try:
        for r in range(rounds):
            for client in runs:
                game = os.path.join(work, f"sw-game-{r}-{client}")
                make_wine_game_folder(game, win["kesexe.exe"], win[client])
                subprocess.run(["wineserver", "-w"], env=env, timeout=60)
                os.sync()
                target = os.path.join(game, "sw-big.bin")
                m = run_measured(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", "kespatch.exe"], cwd=game,
                                 env=env, tree_match="kespatch.exe", watch_file=target, timeout=900,
                                 output=os.path.join(work, f"sw-{client}-{r}.log"))
                if m.status not in (0, 1) or not os.path.exists(target) or os.path.getsize(target) != size:
                    raise BenchError(f"{client} under Wine did not patch the signed root; see {work}")
                runs[client].append(m.wall)
                shutil.rmtree(game)
    finally:
        server.stop()
    os.remove(source)
    return {"size": size, "runs": runs}


def bench_verify_wine(win, size):
    """verify_bench.exe under Wine: the SHA-256 of size bytes in 64 KiB pieces (best of its
    three rounds) and one signature check, as kespatch.exe does them."""
    log(f"SHA-256 under Wine: {size // MIB} MiB with verify_bench.exe")
    env = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    out = subprocess.run(["wine", win["verify_bench.exe"], str(size // MIB)], env=env, capture_output=True, text=True,
                         check=True, timeout=300).stdout
    return json.loads(out.strip().splitlines()[-1])
