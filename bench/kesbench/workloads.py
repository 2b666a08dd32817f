"""The benchmarks: the client's sleep and chunk step, the download of one large file and of
many small ones, the install of a tree, the server under a thousand clients, and the Windows
client under Wine. Each returns its figures as a dict of plain values (the run's JSON)."""

import filecmp
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

from .common import MIB, BenchError, log, mb, read_text
from .inputs import make_game_folder, make_wine_game_folder, make_tree, same_tree, write_random_file
from .links import SERVER_ADDRESS, EmulatedLink, curl_over_link, link_result, raw_tcp_rate, start_link_nginx, start_link_patch_server
from .measurements import RssSampler, measured_dict, median_by, run_measured, tree_cpu_seconds
from .servers import CLIENT_PORT, Server, free_port, start_nginx, start_patch_server, wait_listening

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


def bench_sleep(bins, work, quick, quiet=False):
    if not quiet:
        log("measuring the 1 ms sleep and the per-chunk append")
    out = subprocess.run([bins["measure_sleep"], "--sleeps", "1000" if quick else "3000", "--chunks",
                          "256" if quick else "1024", "--file", os.path.join(work, "measure_sleep.tmp")],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def wine_sleep(win, work, env, sleeps, chunks, raised=True):
    cmd = ["wine", win["measure_sleep.exe"], "--sleeps", str(sleeps), "--chunks", str(chunks), "--file",
           "measure_sleep.tmp"]
    if not raised:
        cmd.append("--no-timer-resolution")
    out = subprocess.run(cmd, cwd=work, env=env, check=True, capture_output=True, text=True, timeout=300).stdout
    return json.loads(out[out.index("{"):])


def bench_sleep_wine(win, work, quick):
    log("measuring the 1 ms sleep under Wine")
    env = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    sleeps, chunks = (1000, 256) if quick else (3000, 1024)
    return {"raised": wine_sleep(win, work, env, sleeps, chunks),
            "default": wine_sleep(win, work, env, sleeps, chunks, raised=False)}


def client_env(work):
    # The client allows one instance per user; a lock folder of our own keeps other runs
    # of it on this machine from ending ours (or ours theirs).
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return dict(os.environ, XDG_RUNTIME_DIR=runtime)


def bench_download(bins, work, size, rounds):
    log(f"download: {size // MIB} MiB with kespatch ({rounds} runs), curl from nginx, and memcpy")
    root = os.path.join(work, "dl-root")
    os.makedirs(os.path.join(root, "1"))
    source = os.path.join(root, "1", "big.bin")
    write_random_file(source, size, 7)
    res = {"size": size}

    # Other work on the machine stretches the sleep; each run is held against a ceiling
    # measured just before it.
    runs = []
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "dl-server.log"))
    try:
        for r in range(rounds):
            ceiling = bench_sleep(bins, work, True, quiet=True)["ceiling_bytes_per_s"]
            game = os.path.join(work, f"dl-game-{r}")
            make_game_folder(game)
            m = run_measured([bins["kespatch"]], cwd=game, env=client_env(work),
                             watch_file=os.path.join(game, "big.bin"), output=os.path.join(work, f"dl-kespatch-{r}.log"),
                             timeout=600)
            if m.status != 0:
                raise BenchError(f"kespatch ended with {m.status}; see {work}/dl-kespatch-{r}.log")
            if not filecmp.cmp(source, os.path.join(game, "big.bin"), shallow=False):
                raise BenchError("kespatch's copy of the file differs from the server's")
            run = measured_dict(m, size)
            run["ceiling"] = ceiling
            run["share"] = run["bytes_per_s"] / ceiling
            runs.append(run)
            log(f"  run {r + 1}: {run['bytes_per_s'] / 1e6:.1f} MB/s, {run['share'] * 100:.1f}% of {ceiling / 1e6:.1f} MB/s")
            os.remove(os.path.join(game, "big.bin"))
    finally:
        server.stop()
    # Where a turn of the loop goes: sleep, chunk, and the five control changes.
    turn = subprocess.run([bins["ui_turn"], "1000"], cwd=work, capture_output=True, text=True, timeout=120)
    if turn.returncode == 0:
        res["turn"] = json.loads(turn.stdout)
    res["kespatch_runs"] = [{k: v for k, v in run.items() if k != "samples"} for run in runs]
    res["kespatch"] = sorted(runs, key=lambda run: run["share"])[len(runs) // 2]

    port = free_port()
    nginx = start_nginx(work, root, port)
    try:
        target = os.path.join(work, "dl-curl.bin")
        c = run_measured(["curl", "-sS", "--fail", "-o", target, f"http://127.0.0.1:{port}/1/big.bin"],
                         watch_file=target, timeout=300, output=os.path.join(work, "dl-curl.log"))
    finally:
        nginx.stop(signal.SIGQUIT)
    if c.status != 0 or not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
        raise BenchError(f"curl did not fetch the file whole (exit {c.status}): {read_text(os.path.join(work, 'dl-curl.log'))}")
    os.remove(target)
    res["curl"] = measured_dict(c, size)

    mc = run_measured([bins["memcpy_bench"], "--mib", str(size // MIB)], output=os.path.join(work, "memcpy.json"))
    with open(os.path.join(work, "memcpy.json")) as f:
        copy = json.load(f)
    res["memcpy"] = {"wall": copy["best_s"], "cpu": copy["best_s"], "maxrss": mc.maxrss,
                     "bytes_per_s": size / copy["best_s"]}
    os.remove(source)
    return res


def bench_signed(bins, work, size, rounds):
    """A signed patch of one file: the client with a key (which hashes every chunk it writes
    and checks the manifest's signature) against the same client without one, side by side
    on the same root; and verify_bench's direct cost of those checks."""
    log(f"signed: {size // MIB} MiB signed, kespatch with and without a key ({rounds} runs each)")
    root = os.path.join(work, "signed-root")
    os.makedirs(root)
    source = os.path.join(work, "signed-big.bin")
    write_random_file(source, size, 11)
    build_dir = os.path.dirname(os.path.dirname(bins["kespatch-testkey"]))
    secret = os.path.join(build_dir, "test-key", "secret.pem")
    subprocess.run([bins["kespack"], "publish", root, "--plain", source, "--unrecorded", "--sign-key", secret], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    runs = {"kespatch": [], "kespatch-testkey": []}
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "signed-server.log"))
    try:
        for r in range(rounds):
            for client in runs:
                game = os.path.join(work, f"signed-game-{client}-{r}")
                make_game_folder(game)
                m = run_measured([bins[client]], cwd=game, env=client_env(work), timeout=600,
                                 output=os.path.join(work, f"signed-{client}-{r}.log"))
                received = os.path.join(game, "signed-big.bin")
                if m.status != 0 or not filecmp.cmp(source, received, shallow=False):
                    raise BenchError(f"{client} did not patch the signed root; see {work}/signed-{client}-{r}.log")
                runs[client].append(m.wall)
                os.remove(received)
    finally:
        server.stop()
    out = subprocess.run([bins["verify_bench"], str(size // MIB)], capture_output=True, text=True, check=True,
                         timeout=300).stdout
    os.remove(source)
    return {"size": size, "cost": json.loads(out),
            "wall": {client: sorted(walls)[len(walls) // 2] for client, walls in runs.items()}}


def bench_big_file(bins, work):
    """The largest file the protocol carries (2 GiB - 1): the client's memory must not follow
    the announced size. The source is sparse, so making it costs nothing."""
    size = (1 << 31) - 1
    log(f"big file: {size:,} bytes with kespatch")
    root = os.path.join(work, "big-root")
    os.makedirs(os.path.join(root, "1"))
    source = os.path.join(root, "1", "huge.bin")
    with open(source, "wb") as f:
        f.truncate(size)
    game = os.path.join(work, "big-game")
    make_game_folder(game)
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "big-server.log"))
    try:
        m = run_measured([bins["kespatch"]], cwd=game, env=client_env(work), watch_file=os.path.join(game, "huge.bin"),
                         output=os.path.join(work, "big-kespatch.log"), timeout=900)
    finally:
        server.stop()
    received = os.path.join(game, "huge.bin")
    if m.status != 0 or os.path.getsize(received) != size:
        raise BenchError(f"kespatch ended with {m.status}; see {work}/big-kespatch.log")
    os.remove(received)
    os.remove(source)
    run = measured_dict(m, size)
    return {"size": size, "maxrss": run["maxrss"], "bytes_per_s": run["bytes_per_s"], "wall": run["wall"]}


def bench_small_files(bins, work, count=100):
    log(f"download: {count} small files with kespatch and curl")
    root = os.path.join(work, "small-root")
    folder = os.path.join(root, "1")
    os.makedirs(folder)
    rng = random.Random(11)
    total = 0
    for i in range(count):
        size = int(1024 * 64 ** rng.random())  # 1 KiB to 64 KiB
        with open(os.path.join(folder, f"f{i:03d}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
        total += size
    res = {"files": count, "bytes": total}
    server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, "small-server.log"))
    try:
        game = os.path.join(work, "small-game")
        make_game_folder(game)
        m = run_measured([bins["kespatch"]], cwd=game, env=client_env(work), output=os.path.join(work, "small.log"))
    finally:
        server.stop()
    names = [f"f{i:03d}.bin" for i in range(count)]
    whole = sum(os.path.exists(os.path.join(game, n)) and filecmp.cmp(os.path.join(folder, n), os.path.join(game, n),
                                                                     shallow=False) for n in names)
    if m.status != 0 or whole != count:
        raise BenchError(f"kespatch small files: exit {m.status}, {whole} of {count} files received whole")
    res["kespatch"] = {"wall": m.wall, "cpu": m.cpu, "maxrss": m.maxrss}

    port = free_port()
    nginx = start_nginx(work, root, port)
    try:
        out = os.path.join(work, "small-curl")
        os.makedirs(out)
        c = run_measured(["curl", "-sS", "--fail", "-o", os.path.join(out, "f#1.bin"),
                          f"http://127.0.0.1:{port}/1/f[000-{count - 1:03d}].bin"], timeout=120)
    finally:
        nginx.stop(signal.SIGQUIT)
    whole = sum(os.path.exists(os.path.join(out, n)) and filecmp.cmp(os.path.join(folder, n), os.path.join(out, n),
                                                                    shallow=False) for n in names)
    if c.status != 0 or whole != count:
        raise BenchError(f"curl small files: exit {c.status}, {whole} of {count} files received whole")
    res["curl"] = {"wall": c.wall, "cpu": c.cpu, "maxrss": c.maxrss}
    return res


def plain_root(root, count):
    """A patch root whose patch 1 is count plain files of 4 KiB of random bytes (the same
    bytes for the same count); its root, the patch's folder and the files' names."""
    folder = os.path.join(root, "1")
    os.makedirs(folder)
    rng = random.Random(count)
    names = [f"p{i:04d}.bin" for i in range(count)]
    for n in names:
        with open(os.path.join(folder, n), "wb") as f:
            f.write(rng.randbytes(4096))
    return root, folder, names


def received_whole(folder, names, out):
    """How many of the names arrived in out with the bytes they have in folder."""
    return sum(filecmp.cmp(os.path.join(folder, n), os.path.join(out, n), shallow=False)
               for n in names if os.path.exists(os.path.join(out, n)))


def curl_plain_files(url, count, out, wrap=lambda command: command, timeout=300, synced=False):
    """curl fetches patch 1's count plain files from nginx at url over one connection into
    out (a new folder); the measured run. wrap puts the command where it runs (a link's side).
    synced: curl, then a sync of out's file system, timed as one (the client flushes what it
    wrote before it records the patch; curl flushes nothing)."""
    os.makedirs(out)
    command = ["curl", "-sS", "--fail", "-o", os.path.join(out, "p#1.bin"), f"{url}/1/p[0000-{count - 1:04d}].bin"]
    if synced:
        command = ["sh", "-c", '"$@" && sync -f "$0"', out, *command]
    return run_measured(wrap(command), timeout=timeout)


def curl_plain_files_whole(port, count, out, whole, synced=False):
    """curl_plain_files from the nginx on 127.0.0.1:port; a BenchError unless it ended well
    with every file whole (whole(out) counts them)."""
    c = curl_plain_files(f"http://127.0.0.1:{port}", count, out, synced=synced)
    if c.status != 0 or whole(out) != count:
        raise BenchError(f"curl, {count} plain files: exit {c.status}, {whole(out)} received whole")
    return c


def mtime_span(out, names):
    """Seconds from the first of the files to be put in place to the last (their modification times)."""
    times = sorted(os.stat(os.path.join(out, n)).st_mtime_ns for n in names)
    return (times[-1] - times[0]) / 1e9


def bench_plain_files(bins, work, counts, rounds):
    """Patches of plain 4 KiB files, each count once with kespatch and once with curl (one
    connection, every file a request) per round, the two alternating; medians of the rounds."""
    res = {}
    for count in counts:
        log(f"download: {count} plain files of 4 KiB with kespatch and curl ({rounds} rounds)")
        root, folder, names = plain_root(os.path.join(work, f"plain-root-{count}"), count)

        def whole(out):
            return received_whole(folder, names, out)

        kes, curl, curl_sync = [], [], []
        server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, f"plain-server-{count}.log"))
        port = free_port()
        nginx = start_nginx(work, root, port)
        try:
            for r in range(rounds):
                game = os.path.join(work, f"plain-game-{count}-{r}")
                make_game_folder(game)
                # Nothing an earlier row or run wrote is written back during a measured run:
                # the client's flush at its end would wait for it, and curl's writes beside it.
                os.sync()
                m = run_measured([bins["kespatch"]], cwd=game, env=client_env(work),
                                 output=os.path.join(work, f"plain-{count}-{r}.log"))
                if m.status != 0 or whole(game) != count:
                    raise BenchError(f"kespatch, {count} plain files: exit {m.status}, {whole(game)} received whole")
                kes.append({"wall": m.wall, "cpu": m.cpu})
                for synced, runs in ((False, curl), (True, curl_sync)):
                    out = os.path.join(work, f"plain-curl-{count}-{r}{'-sync' if synced else ''}")
                    os.sync()
                    c = curl_plain_files_whole(port, count, out, whole, synced)
                    runs.append({"wall": c.wall, "cpu": c.cpu})
                    shutil.rmtree(out)
                log(f"  round {r + 1}: kespatch {m.wall:.3f} s, curl {curl[-1]['wall']:.3f} s,"
                    f" curl && sync {curl_sync[-1]['wall']:.3f} s")
                shutil.rmtree(game)
        finally:
            nginx.stop(signal.SIGQUIT)
            server.stop()
        res[str(count)] = {"files": count, "kespatch": median_by(kes, lambda x: x["wall"]),
                           "curl": median_by(curl, lambda x: x["wall"]),
                           "curl_sync": median_by(curl_sync, lambda x: x["wall"]), "kespatch_runs": kes,
                           "curl_runs": curl, "curl_sync_runs": curl_sync}
    return res


def bench_plain_files_wine(win, bins, work, counts, rounds):
    """Patches of plain 4 KiB files with kespatch.exe under Wine, alternating with curl, as
    bench_plain_files does natively. Wine's start (a second and more) is no cost of a file:
    the patch's time is taken from the files themselves, from the first file put in place to
    the last (their modification times), scaled to the whole count; the wall time is kept too."""
    env = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    res = {}
    for count in counts:
        log(f"download under Wine: {count} plain files of 4 KiB with kespatch.exe and curl ({rounds} rounds)")
        root, folder, names = plain_root(os.path.join(work, f"wine-plain-root-{count}"), count)

        def whole(out):
            return received_whole(folder, names, out)

        def patch_seconds(out):
            return mtime_span(out, names) * count / (count - 1)

        kes, curl = [], []
        server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, f"wine-plain-server-{count}.log"))
        port = free_port()
        nginx = start_nginx(work, root, port)
        try:
            for r in range(rounds):
                subprocess.run(["wineserver", "-w"], env=env, timeout=60)
                game = os.path.join(work, f"wine-plain-game-{count}-{r}")
                make_wine_game_folder(game, win["kesexe.exe"], win["kespatch.exe"])
                m = run_measured(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", "kespatch.exe"], cwd=game,
                                 env=env, output=os.path.join(work, f"wine-plain-{count}-{r}.log"), timeout=600)
                # The Windows client's exit code is always 1, so only the files tell how it went.
                if m.status not in (0, 1) or whole(game) != count:
                    raise BenchError(f"kespatch.exe, {count} plain files: exit {m.status}, {whole(game)} received whole")
                kes.append({"wall": m.wall, "patch": patch_seconds(game)})
                out = os.path.join(work, f"wine-plain-curl-{count}-{r}")
                c = curl_plain_files_whole(port, count, out, whole)
                curl.append({"wall": c.wall})
                log(f"  round {r + 1}: kespatch.exe {kes[-1]['patch']:.3f} s of files ({m.wall:.2f} s wall),"
                    f" curl {c.wall:.3f} s")
                shutil.rmtree(game)
                shutil.rmtree(out)
        finally:
            nginx.stop(signal.SIGQUIT)
            server.stop()
        res[str(count)] = {"files": count, "kespatch": median_by(kes, lambda x: x["patch"]),
                           "curl": median_by(curl, lambda x: x["wall"]), "kespatch_runs": kes, "curl_runs": curl}
    res["floor"] = file_floor_wine(win, work, env, max(counts), rounds)
    return res


def file_floor_wine(win, work, env, files, rounds):
    """file_floor.exe under Wine (rounds runs of files files each, the median run by its
    floor): the least a plain file costs, its exchange against a native peer on loopback
    (bench/kesbench/file_floor_peer.py, as kespatch-server is native)."""
    log(f"the floor of a plain file under Wine: file_floor.exe, {files} files ({rounds} rounds)")
    folder = os.path.join(work, "file-floor")
    os.makedirs(folder, exist_ok=True)
    peer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "file_floor_peer.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        runs = []
        for _ in range(rounds):
            out = subprocess.run(["wine", win["file_floor.exe"], "--files", str(files), "--peer", str(port)], cwd=folder,
                                 env=env, capture_output=True, text=True, timeout=600)
            if out.returncode != 0:
                raise BenchError(f"file_floor.exe failed: {out.stderr.strip()}")
            runs.append(json.loads(out.stdout))
            log(f"  floor {runs[-1]['floor_us'] / 1000:.2f} ms a file (files {runs[-1]['port_us'] / 1000:.2f} ms,"
                f" two round trips {runs[-1]['two_round_trips_us'] / 1000:.2f} ms)")
    finally:
        peer.kill()
        peer.wait()
    return dict(median_by(runs, lambda r: r["floor_us"]), runs=runs)


def bench_plain_files_link(bins, link_bins, work, count, rtt, rounds):
    """Plain 4 KiB files over an emulated long link: the time a file takes, from the first
    file put in place to the last (their modification times), for kespatch from
    kespatch-server and for curl from nginx over one connection, in round trips."""
    root, folder, names = plain_root(os.path.join(work, f"link-plain-root-{count}"), count)

    def per_file(out):
        whole = received_whole(folder, names, out)
        if whole != count:
            raise BenchError(f"{count} plain files over the {rtt} ms link: {whole} received whole in {out}")
        return mtime_span(out, names) / (count - 1)

    log(f"download over a {rtt} ms link: {count} plain files of 4 KiB with kespatch and curl ({rounds} rounds)")
    kes, curl = [], []
    with EmulatedLink(work, rtt) as link:
        server = start_link_patch_server(link, bins, root, CLIENT_PORT, os.path.join(work, "link-plain-server.log"))
        nginx = start_link_nginx(link, work, root, 8080)
        try:
            for r in range(rounds):
                game = os.path.join(work, f"link-plain-game-{r}")
                make_game_folder(game)
                m = run_measured(link.client([link_bins["kespatch"]]), cwd=game, env=client_env(work),
                                 output=os.path.join(work, f"link-plain-{r}.log"), timeout=900)
                if m.status != 0:
                    raise BenchError(f"kespatch, {count} plain files over the {rtt} ms link: exit {m.status}")
                kes.append({"wall": m.wall, "per_file": per_file(game)})
                shutil.rmtree(game)
                out = os.path.join(work, f"link-plain-curl-{r}")
                c = curl_plain_files(f"http://{SERVER_ADDRESS}:8080", count, out, link.client, timeout=900)
                if c.status != 0:
                    raise BenchError(f"curl, {count} plain files over the {rtt} ms link: exit {c.status}")
                curl.append({"wall": c.wall, "per_file": per_file(out)})
                shutil.rmtree(out)
                log(f"  round {r + 1}: kespatch {kes[-1]['per_file'] * 1000:.1f} ms a file,"
                    f" curl {curl[-1]['per_file'] * 1000:.1f} ms")
        finally:
            nginx.stop(signal.SIGQUIT)
            server.stop()
    return {"files": count, "rtt_ms": rtt, "kespatch": median_by(kes, lambda x: x["per_file"]),
            "curl": median_by(curl, lambda x: x["per_file"]), "kespatch_runs": kes, "curl_runs": curl}


def bench_links(bins, link_bins, work, size, rtts, rounds):
    """One large file over emulated long links: kespatch from kespatch-server against curl
    from nginx, both servers on the far side, the two clients alternating."""
    root = os.path.join(work, "link-root")
    os.makedirs(os.path.join(root, "1"))
    source = os.path.join(root, "1", "big.bin")
    write_random_file(source, size, 13)
    res = {"size": size}
    for rtt in rtts:
        log(f"download over a {rtt} ms link: {size // MIB} MiB with kespatch and curl ({rounds} rounds)")
        kes, curl, raw = [], [], []
        with EmulatedLink(work, rtt) as link:
            server = start_link_patch_server(link, bins, root, CLIENT_PORT, os.path.join(work, f"link-server-{rtt}.log"))
            nginx = start_link_nginx(link, work, root, 8080)
            try:
                for r in range(rounds):
                    game = os.path.join(work, f"link-game-{rtt}-{r}")
                    make_game_folder(game)
                    m = run_measured(link.client([link_bins["kespatch"]]), cwd=game, env=client_env(work),
                                     output=os.path.join(work, f"link-kespatch-{rtt}-{r}.log"), timeout=900)
                    target = os.path.join(game, "big.bin")
                    if m.status != 0 or not filecmp.cmp(source, target, shallow=False):
                        raise BenchError(f"kespatch over the {rtt} ms link: exit {m.status}, file incomplete")
                    kes.append({"wall": m.wall, "bytes_per_s": size / m.wall})
                    shutil.rmtree(game)
                    c = curl_over_link(link, source, os.path.join(work, f"link-curl-{rtt}.bin"), rtt)
                    curl.append({"wall": c.wall, "bytes_per_s": size / c.wall})
                    raw.append(raw_tcp_rate(link, size))
                    log(f"  round {r + 1}: kespatch {mb(size / m.wall)}, curl {mb(size / c.wall)}, raw TCP {mb(raw[-1])}")
            finally:
                nginx.stop(signal.SIGQUIT)
                server.stop()
        res[str(rtt)] = link_result(rtt, kes, curl, raw)
    os.remove(source)
    return res


def bench_install(bins, work, files, total, repeat):
    log(f"install: a tree of {files} files, {total // MIB} MiB")
    tree = os.path.join(work, "tree")
    folders, written = make_tree(tree, files, total, 3)
    kgz = os.path.join(work, "tree.kgz")
    tgz = os.path.join(work, "tree.tar.gz")
    log("  packing with kespack build --level 6 and tar -czf (gzip -6)")
    subprocess.run([bins["kespack"], "build", tree, "-o", kgz, "--level", "6"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["tar", "-czf", tgz, "-C", tree, "."], check=True)  # tar's gzip packs at its default, -6
    res = {"files": files, "folders": folders, "bytes": written, "kgz_bytes": os.path.getsize(kgz),
           "tgz_bytes": os.path.getsize(tgz), "client": [], "tar": []}
    for r in range(repeat):
        for kind in ("client", "tar"):
            dest = os.path.join(work, f"install-{kind}")
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            subprocess.run(["sync"], check=True)  # no write-back of the last run during this one
            if kind == "client":
                out = subprocess.run([bins["install_bench"], kgz, dest], capture_output=True, text=True)
                if out.returncode != 0:
                    raise BenchError(f"install_bench failed: {out.stdout} {out.stderr}")
                seconds = json.loads(out.stdout)["install_s"]
            else:
                start = time.monotonic()
                subprocess.run(["tar", "-xzf", tgz, "-C", dest], check=True)
                seconds = time.monotonic() - start
            res[kind].append(seconds)
            if r == 0 and not same_tree(tree, dest):
                raise BenchError(f"the {kind} install differs from the source tree")
            shutil.rmtree(dest)
        log(f"  round {r + 1}: installer {res['client'][-1]:.3f} s, tar {res['tar'][-1]:.3f} s")
    shutil.rmtree(tree)
    return res


def parse_wrk(text):
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m), ([\d.]+)(B|KB|MB|GB|TB) read", text)
    if not m:
        raise BenchError(f"cannot read wrk's output:\n{text}")
    seconds = float(m.group(2)) * {"us": 1e-6, "ms": 1e-3, "s": 1, "m": 60}[m.group(3)]
    read = float(m.group(4)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[m.group(5)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    socket_errors = re.search(r"Socket errors: (.*)", text)
    return {"requests": int(m.group(1)), "seconds": seconds, "bytes": read, "bytes_per_s": read / seconds,
            "non_2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


def run_wrk(threads, clients, seconds, port, close=False):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(clients), "-d", f"{seconds}s", "--timeout", "30s",
                          *(["-H", "Connection: close"] if close else []), f"http://127.0.0.1:{port}/1/file.bin"],
                         capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        raise BenchError(f"wrk failed: {out.stderr}")
    return parse_wrk(out.stdout)


def wrk_on_nginx(nginx, idle, threads, clients, seconds, port, close=False, workers=None):
    """wrk against a running nginx: its figures, the server's CPU time and memory with them."""
    cpu = tree_cpu_seconds(nginx.pid)
    with RssSampler(nginx) as rss:
        w = run_wrk(threads, clients, seconds, port, close)
    w["server_cpu"] = tree_cpu_seconds(nginx.pid) - cpu
    return {"idle_rss": idle, "peak_rss": rss.peak, **w, "close": close, "per_connection": (rss.peak - idle) / clients,
            "workers": workers or os.cpu_count()}


def bench_server(bins, work, clients, rounds, wrk_seconds, trials, threads=8):
    log(f"server: {trials} trials of {clients} clients x {rounds} x 1 MiB against kespatch-server, each followed by "
        f"wrk against nginx")
    root = os.path.join(work, "srv-root")
    os.makedirs(os.path.join(root, "1"))
    write_random_file(os.path.join(root, "1", "file.bin"), MIB, 5)
    res = {"clients": clients, "rounds": rounds, "threads": threads, "trials": []}

    # Both servers run side by side and the trials alternate between them, so a change in
    # what else the machine is doing (on a shared host it moves these figures by half) falls
    # on both; each is reported by its median trial.
    kport, nport = free_port(), free_port()
    server = Server([bins["kespatch-server"], "--root", root, "--listen", "127.0.0.1", "--port", str(kport),
                     "--max-connections", str(clients * 4), "--max-per-address", str(clients * 4)],
                    logfile=os.path.join(work, "srv-server.log"))
    nginx = None
    try:
        wait_listening(kport, server)
        nginx = start_nginx(work, root, nport)
        time.sleep(0.2)  # let the probe connections end before the idle figures are taken
        # Memory per connection counts from the idle figures before the first trial: a
        # server keeps much of what its connections took (nginx its pools) for the next.
        kidle, nidle = server.tree_rss(), nginx.tree_rss()
        for t in range(trials):
            cpu = tree_cpu_seconds(server.pid)
            with RssSampler(server) as rss:
                out = subprocess.run([bins["load_client"], "--port", str(kport), "--clients", str(clients), "--rounds",
                                      str(rounds), "--threads", str(threads), "--timeout", "300"],
                                     capture_output=True, text=True, timeout=330)
            if out.returncode != 0:
                raise BenchError(f"load_client: {out.stdout.strip()} {out.stderr.strip()}")
            load = json.loads(out.stdout)
            cpu = tree_cpu_seconds(server.pid) - cpu
            ks = {"idle_rss": kidle, "peak_rss": rss.peak, **load, "server_cpu": cpu,
                  "per_connection": (rss.peak - kidle) / max(1, load["peak_active"])}
            na = wrk_on_nginx(nginx, nidle, threads, clients, wrk_seconds, nport)
            res["trials"].append({"kespatch-server": ks, "nginx-auto": na})
            log(f"  trial {t + 1}: kespatch-server {ks['bytes_per_s'] / 1e9:.2f} GB/s, "
                f"nginx {na['bytes_per_s'] / 1e9:.2f} GB/s")
    finally:
        server.stop()
        if nginx:
            nginx.stop(signal.SIGQUIT)
    res["kespatch-server"] = median_by([t["kespatch-server"] for t in res["trials"]], lambda r: r["bytes_per_s"])
    res["nginx-auto"] = median_by([t["nginx-auto"] for t in res["trials"]], lambda r: r["bytes_per_s"])
    # The share is taken trial by trial, each against the nginx run right after it, then
    # the median: what the host does to both within a trial cancels out.
    res["share"] = median_by([t["kespatch-server"]["bytes_per_s"] / t["nginx-auto"]["bytes_per_s"]
                              for t in res["trials"]], lambda r: r)

    # nginx with one worker like a one-thread server, and with a new connection per
    # download as every patch run makes: once each, for the record.
    for key, workers, close in (("nginx-1", "1", False), ("nginx-close", "auto", True)):
        port = free_port()
        nginx = start_nginx(work, root, port, workers)
        try:
            time.sleep(0.2)
            res[key] = wrk_on_nginx(nginx, nginx.tree_rss(), threads, clients, wrk_seconds, port, close,
                                    None if workers == "auto" else 1)
        finally:
            nginx.stop(signal.SIGQUIT)
    return res


def bench_wine(win, bins, work, size, rounds):
    log(f"download under Wine: {size // MIB} MiB with kespatch.exe ({rounds} run{'s' if rounds != 1 else ''},"
        " then one on one CPU)")
    env = dict(os.environ, WINEPREFIX=win["prefix"], **WINE_ENV)
    root = os.path.join(work, "wine-root")
    os.makedirs(os.path.join(root, "1"))
    source = os.path.join(root, "1", "big.bin")
    write_random_file(source, size, 9)
    game = os.path.join(work, "wine-game")
    make_wine_game_folder(game, win["kesexe.exe"], win["kespatch.exe"])
    # As the system places the processes (the figure of record: the median of the runs),
    # then once with the client, Wine's server and the display kept on one CPU. Each
    # control change from the patch thread is a chain of wake-ups between those processes,
    # and on a virtual machine a wake-up that crosses CPUs can cost far more than the work
    # it hands over.
    pinned = ["taskset", "-c", str(max(os.sched_getaffinity(0)))]
    plan = [("spread", [])] * rounds + [("one_cpu", pinned)]
    runs = {"spread": [], "one_cpu": []}
    for i, (key, pin) in enumerate(plan):
        # Wine's server outlives its last client for a moment; a new one inherits the pinning.
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        target = os.path.join(game, "big.bin")
        if os.path.exists(target):
            os.remove(target)
        with open(os.path.join(game, "patch.inf"), "wb") as f:
            f.write(bytes(4))
        # Dirty pages of the input or of the run before are written back now, not during
        # the measurement; the ceiling is taken just before the run, under the same load.
        os.sync()
        ceiling = wine_sleep(win, work, env, 3000, 1024)["ceiling_bytes_per_s"]
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        server = start_patch_server(bins, root, CLIENT_PORT, os.path.join(work, f"wine-server-{i}.log"))
        try:
            m = run_measured([*pin, "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", "kespatch.exe"], cwd=game,
                             env=env, watch_file=target, tree_match="kespatch.exe",
                             output=os.path.join(work, f"wine-kespatch-{i}.log"), timeout=600)
        finally:
            server.stop()
        # The Windows client's exit code is always 1, so only the file tells how it went.
        if m.status not in (0, 1) or not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
            raise BenchError(f"kespatch.exe under Wine ({key}): exit {m.status}, file incomplete; see "
                             f"{work}/wine-kespatch-{i}.log")
        run = measured_dict(m, size)
        run["ceiling"] = ceiling
        run["share"] = (run["transfer_bytes_per_s"] or 0) / ceiling
        runs[key].append(run)
        log(f"  {key}: {mb(run['transfer_bytes_per_s'] or 0)} in transfer, {run['share'] * 100:.1f}% of {mb(ceiling)}")

    # Where a turn of the loop goes under Wine: sleep, chunk, and the dialog updates.
    for key, pin in (("spread", []), ("one_cpu", pinned)):
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        out = subprocess.run([*pin, "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "wine", win["wine_turn.exe"],
                              "500"], cwd=work, env=env, capture_output=True, text=True, timeout=300)
        text = out.stdout
        if "{" in text:
            runs[key][-1]["turn"] = json.loads(text[text.index("{"):text.rindex("}") + 1])
    # The median spread run is the figure of record (and the plot's); the others without samples.
    record = sorted(runs["spread"], key=lambda run: run["share"])[len(runs["spread"]) // 2]
    if "turn" in runs["spread"][-1]:
        record["turn"] = runs["spread"][-1]["turn"]

    def bare(run):
        return {k: v for k, v in run.items() if k != "samples"}

    return {"size": size, **record, "runs": [bare(r) for r in runs["spread"]], "one_cpu": bare(runs["one_cpu"][0])}
