"""The report of a run: the machine and its sleep figures, the summary table (one row per
comparison, with its goal where it has one), and below it the figures of each program.

A row of the summary is a small function of one section of the run's figures (res["download"],
res["server"], ...) that returns a Row, or None when the figure it needs was not measured.
ROWS lists them in the order they are printed, each with its section; a row is printed only
when its section was measured. A new row is one such function and its entry in ROWS (a
function may return a list of rows measured together)."""

import os
import platform
import re
from dataclasses import dataclass

from .common import MIB, mb, mib


@dataclass(frozen=True)
class Row:
    """One comparison: what is compared, the figures, their ratio, and for a row with a goal
    the goal and whether the figures meet it (None for a row without a goal)."""

    benchmark: str
    measured: str
    ratio: str
    goal: str = ""
    passed: bool | None = None

    def cells(self):
        verdict = "" if self.passed is None else ("yes" if self.passed else "NO")
        return (self.benchmark, self.measured, self.ratio, self.goal, verdict)


SUMMARY_HEAD = ("benchmark", "measured", "ratio", "goal", "pass")


def table(head, rows, pad=False):
    """The lines of a Markdown table of head and rows (tuples of cell texts). pad: each
    column as wide as its widest cell, to be read as plain text too."""
    width = [max(len(cell) for cell in column) for column in zip(head, *rows)] if pad else [0] * len(head)

    def line(cells):
        return "|" + "|".join(f" {c.ljust(w)} " if c or w else " " for c, w in zip(cells, width)) + "|"

    rule = "|" + "|".join("-" * (w + 2) if pad else "---" for w in width) + "|"
    return [line(head), rule, *(line(r) for r in rows)]


# ---------------------------------------------------------------------------------------
# Rows of the summary. Each takes its section of the figures and all of them (for a row that
# needs a second section).

def download_vs_ceiling(d, res):
    k = d["kespatch"]
    phase = k["transfer_bytes_per_s"]
    return Row(f"download {mib(d['size'])}: kespatch vs design ceiling {mb(k['ceiling'])}",
               f"{mb(k['bytes_per_s'])} ({k['wall']:.2f} s)", f"{k['share'] * 100:.1f}% of ceiling"
               + (f" ({phase / k['ceiling'] * 100:.1f}% in transfer)" if phase else ""),
               ">= 90%", k["share"] >= 0.9)


def download_vs_curl(d, res):
    k, c = d["kespatch"], d["curl"]
    return Row("download: kespatch vs curl + nginx, wall time", f"{k['wall']:.2f} s vs {c['wall']:.2f} s",
               f"{k['wall'] / c['wall']:.1f}x curl's time")


def download_vs_memcpy(d, res):
    k, mc = d["kespatch"], d["memcpy"]
    return Row("download: kespatch vs memcpy, wall time", f"{k['wall']:.2f} s vs {mc['wall']:.3f} s",
               f"{k['wall'] / mc['wall']:.0f}x memcpy's time")


def download_cpu_vs_curl(d, res):
    k, c = d["kespatch"], d["curl"]
    return Row("download: kespatch vs curl, CPU time", f"{k['cpu']:.2f} s vs {c['cpu']:.2f} s",
               f"{k['cpu'] / max(c['cpu'], 1e-3):.1f}x")


def turn_row(benchmark, updates, t):
    """A loop turn taken apart: the sleep, the chunk step, and the updates of the window."""
    ui = t["sleep_chunk_ui_us"] - t["sleep_chunk_us"]
    return Row(benchmark, f"{t['sleep_us']:.0f} + {t['sleep_chunk_us'] - t['sleep_us']:.0f} + {ui:.0f} us",
               f"{updates} {ui / t['sleep_chunk_ui_us'] * 100:.0f}% of the turn;"
               f" turn-bound {mb(65536e6 / t['sleep_chunk_ui_us'])}")


def loop_turn(d, res):
    if not d.get("turn"):
        return None
    return turn_row("loop turn: sleep + chunk + 5 control changes (terminal front end)", "control changes",
                    d["turn"])


def memory_row(benchmark, maxrss, limit=32 * MIB):
    """A client's peak memory against a fixed bound that does not grow with the file."""
    return Row(benchmark, f"{maxrss / MIB:.1f} MiB vs {limit / MIB:.0f} MiB", f"{maxrss / limit * 100:.0f}% of limit",
               f"<= {limit / MIB:.0f} MiB", maxrss <= limit)


def download_memory(d, res):
    return memory_row(f"download {mib(d['size'])}: kespatch peak memory", d["kespatch"]["maxrss"])


def big_file_memory(b, res):
    return memory_row(f"download of a {b['size']:,}-byte file: kespatch peak memory ({mb(b['bytes_per_s'])})",
                      b["maxrss"])


def small_files_vs_curl(s, res):
    return Row(f"download {s['files']} small files: kespatch vs curl",
               f"{s['kespatch']['wall']:.2f} s vs {s['curl']['wall']:.2f} s",
               f"{s['kespatch']['wall'] / s['curl']['wall']:.1f}x curl's time")


def plain_files_vs_curl(count):
    def row(p, res):
        c = p.get(str(count))
        if not c:
            return None
        k, u = c["kespatch"]["wall"], c["curl"]["wall"]
        return Row(f"patch of {count} plain files of 4 KiB: kespatch vs curl (median)",
                   f"{k:.3f} s ({k / count * 1000:.2f} ms a file) vs {u:.3f} s", f"{k / u:.1f}x curl's time",
                   "<= 2x", k / u <= 2)
    return row


def plain_files_vs_curl_synced(count):
    def row(p, res):
        c = p.get(str(count))
        if not c or "curl_sync" not in c:
            return None
        k, u = c["kespatch"]["wall"], c["curl_sync"]["wall"]
        return Row(f"patch of {count} plain files of 4 KiB: kespatch (flushed before it records) vs curl && sync -f",
                   f"{k:.3f} s vs {u:.3f} s", f"{k / u:.1f}x")
    return row


def wine_plain_files_vs_curl(count):
    def row(p, res):
        c = p.get(str(count))
        if not c:
            return None
        k, u = c["kespatch"]["patch"], c["curl"]["wall"]
        # The floor (file_floor.exe): what staging, writing and renaming a file and two round
        # trips cost under Wine at least, to tell whether 2x curl can be reached at all.
        f = p.get("floor")
        floor = (f" vs floor {f['floor_us'] / 1000:.2f} ms a file (files {f['port_us'] / 1000:.2f},"
                 f" two round trips {f['two_round_trips_us'] / 1000:.2f})") if f else ""
        return Row(f"patch of {count} plain files of 4 KiB under Wine: kespatch.exe (first file to last) vs curl",
                   f"{k:.3f} s ({k / count * 1000:.2f} ms a file; wall {c['kespatch']['wall']:.2f} s){floor}"
                   f" vs curl {u:.3f} s ({u / count * 1000:.2f} ms a file)",
                   f"{k / u:.1f}x curl's time" + (f", floor {f['floor_us'] / 1000 / (u / count * 1000):.1f}x" if f else ""),
                   "<= 2x", k / u <= 2)
    return row


def plain_files_over_link(p, res):
    # curl takes one round trip a file (HTTP with keep-alive): its time a file is the link's
    # round trip as it really is (the emulation adds a few ms to the nominal one).
    k, u, rtt = p["kespatch"]["per_file"], p["curl"]["per_file"], p["rtt_ms"] / 1000
    return Row(f"plain files of 4 KiB over a {p['rtt_ms']} ms link: time a file, kespatch vs curl (median)",
               f"{k * 1000:.1f} ms ({k / rtt:.2f} nominal round trips) vs {u * 1000:.1f} ms ({u / rtt:.2f})",
               f"{k / u:.2f} of curl's round trips", "about 2", k / u <= 2.2)


def link_vs_curl(rtt, client="kespatch", phase=""):
    def row(links, res):
        c = links.get(str(rtt))
        if not c:
            return None
        # The link's own speed moves from one minute to the next: each round's pair is
        # taken side by side, and the median of the rounds' shares is the figure.
        shares = sorted(a["bytes_per_s"] / b["bytes_per_s"] for a, b in zip(c["kespatch_runs"], c["curl_runs"]))
        share = shares[len(shares) // 2]
        k, u = c["kespatch"]["bytes_per_s"], c["curl"]["bytes_per_s"]
        wine = "Wine " if client.endswith(".exe") else ""
        # The link's own speed in the same rounds: plain TCP, one socket each way.
        raw = sorted(c.get("raw_tcp_runs", []))
        beside = f"; raw TCP {mb(raw[len(raw) // 2])}" if raw else ""
        return Row(f"{wine}download {mib(links['size'])} over a {rtt} ms link: {client} vs curl from nginx",
                   f"{mb(k)}{phase} vs {mb(u)} (medians{beside})",
                   f"{share * 100:.0f}% of curl (rounds {', '.join(f'{x * 100:.0f}' for x in shares)}%)", ">= 90%",
                   share >= 0.9)
    return row


def install_vs_tar(i, res):
    client, tar = sorted(i["client"])[len(i["client"]) // 2], sorted(i["tar"])[len(i["tar"]) // 2]
    return Row(f"install {i['files']} files {mib(i['bytes'])}: installer vs tar -xzf (median)",
               f"{client:.2f} s vs {tar:.2f} s", f"{client / tar:.2f}x", "<= 1.25", client / tar <= 1.25)


def server_vs_nginx(v, res):
    ks, na = v["kespatch-server"], v["nginx-auto"]
    return Row(f"server {v['clients']} clients x 1 MiB: kespatch-server vs nginx ({na['workers']} workers),"
               f" {len(v['trials'])} alternating trials",
               f"medians {ks['bytes_per_s'] / 1e9:.2f} GB/s vs {na['bytes_per_s'] / 1e9:.2f} GB/s",
               f"{v['share'] * 100:.0f}% of nginx (median of the trials' shares)", ">= 80%", v["share"] >= 0.8)


def server_throughput_row(benchmark, ks, n):
    return Row(benchmark, f"{ks['bytes_per_s'] / 1e9:.2f} GB/s vs {n['bytes_per_s'] / 1e9:.2f} GB/s",
               f"{ks['bytes_per_s'] / n['bytes_per_s'] * 100:.0f}% of nginx")


def server_vs_nginx_one_worker(v, res):
    return server_throughput_row("server: kespatch-server vs nginx with 1 worker", v["kespatch-server"], v["nginx-1"])


def server_vs_nginx_new_connections(v, res):
    return server_throughput_row("server: kespatch-server vs nginx, a new connection per download",
                                 v["kespatch-server"], v["nginx-close"])


def server_memory_vs_nginx(v, res):
    ks, na = v["kespatch-server"], v["nginx-auto"]
    return Row("server: memory per connection, kespatch-server vs nginx",
               f"{ks['per_connection'] / 1024:.1f} KiB vs {na['per_connection'] / 1024:.1f} KiB",
               f"{ks['per_connection'] / max(na['per_connection'], 1):.2f}x", "< 1",
               ks["per_connection"] < na["per_connection"])


def server_memory_vs_nginx_one_worker(v, res):
    ks, n1 = v["kespatch-server"], v["nginx-1"]
    return Row("server: memory per connection, kespatch-server vs nginx with 1 worker",
               f"{ks['per_connection'] / 1024:.1f} KiB vs {n1['per_connection'] / 1024:.1f} KiB",
               f"{ks['per_connection'] / max(n1['per_connection'], 1):.2f}x")


def patchday_exact(p, res):
    d = p["patchday"]
    return Row(f"patch day {p['clients']} players / {p['addresses']} addresses, 3 servers behind HAProxy:"
               " one killed, one patch rolled out",
               f"{d['exact']} of {d['clients']} exact ({d['with_later_patch']} with the new patch); refused"
               f" {p['refused_while_room']} while the fleet had room, {p['refused_after_kill']} after the kill;"
               f" {d['cut']} cut; {d['wall_s']:.1f} s",
               f"{d['exact'] / d['clients'] * 100:.1f}% exact", "all exact, 0 refused with room",
               d["exact"] == d["clients"] and p["refused_while_room"] == 0)


def patchday_fairness(p, res):
    d = p["patchday"]
    return Row("patch day: Jain's index of bytes per address, when half the bytes were in",
               f"{d['jain_at_half']:.3f} at {d['half_at_s']:.1f} s (at the end {d['jain_at_end']:.3f})",
               f"{d['jain_at_half']:.3f}", ">= 0.9", d["jain_at_half"] >= 0.9)


def patchday_memory(p, res):
    return Row("patch day: server memory per connection (peak RSS over idle, at the most connections)",
               f"{p['server_bytes_per_connection'] / 1024:.1f} KiB", "")


def patchday_vs_nginx(p, res):
    k, n = p.get("kespatch_plain"), p.get("nginx")
    if not k or not n:
        return None
    return Row(f"patch day load, no faults: 3 kespatch-servers vs 3 nginx behind HAProxy",
               f"{k['bytes_per_s'] / 1e9:.2f} GB/s vs {n['bytes_per_s'] / 1e9:.2f} GB/s"
               f" ({k['exact']} and {n['exact']} of {k['clients']} exact)",
               f"{p['throughput_share'] * 100:.0f}% of nginx (median of {len(p.get('throughput_shares', [1]))}"
               " alternating trials' shares)")


def wine_download_vs_ceiling(w, res):
    phase = w["transfer_bytes_per_s"] or 0
    runs = f", median of {len(w['runs'])}" if len(w.get("runs", [])) > 1 else ""
    return Row(f"Wine download {mib(w['size'])}: kespatch.exe vs Wine ceiling {mb(w['ceiling'])}",
               f"{mb(phase)} in transfer ({w['wall']:.2f} s wall incl. Wine start{runs})",
               f"{w['share'] * 100:.1f}% of ceiling", ">= 90%", w["share"] >= 0.9)


def wine_download_one_cpu(w, res):
    o = w.get("one_cpu")
    if not o:
        return None
    pinned = o["transfer_bytes_per_s"] or 0
    return Row("Wine download, client + Wine server + display on one CPU",
               f"{mb(pinned)} in transfer ({o['wall']:.2f} s wall)", f"{o['share'] * 100:.1f}% of ceiling")


def wine_turn(w, res):
    if not w.get("turn"):
        return None
    return turn_row("Wine loop turn: sleep + chunk + 5 dialog updates from the patch thread", "dialog updates",
                    w["turn"])


def wine_turn_one_cpu(w, res):
    t = (w.get("one_cpu") or {}).get("turn")
    if not t:
        return None
    return turn_row("Wine loop turn, on one CPU: sleep + chunk + 5 dialog updates from the patch thread",
                    "dialog updates", t)


def wine_memory(w, res):
    limit = w["size"] + 32 * MIB
    return Row("Wine download: peak memory of kespatch.exe vs file + 32 MiB",
               f"{w['tree_hwm'] / MIB:.1f} MiB", f"{w['tree_hwm'] / limit * 100:.0f}% of limit",
               "<= 100%", w["tree_hwm"] <= limit)


def signed_verification_cost(s, res):
    cost, wall = s["cost"], s["wall"]
    checks = cost["hash_s"] + cost["verify_s"]
    keyed, plain = wall["kespatch-testkey"], wall["kespatch"]
    return Row(f"download {mib(s['size'])} signed: SHA-256 + signature check vs download time",
               f"{checks:.3f} s ({mb(cost['hash_bytes_per_s'])}) vs {keyed:.2f} s; with key {keyed:.2f} s,"
               f" without {plain:.2f} s",
               f"{checks / keyed * 100:.1f}% of the download (wall {(keyed / plain - 1) * 100:+.1f}%)", "<= 10%",
               checks <= 0.10 * keyed)


def median(xs):
    return sorted(xs)[len(xs) // 2]


def tree_install_rows(t, res):
    """Three rows of one run: the client against curl | tar -xz (and that with a sync after
    it, the client's own durability), and the client now against the one before the install
    transaction."""
    r = t["runs"]
    now, before, pipe, synced = (median(r[k]) for k in ("now", "before", "curl_tar", "curl_tar_sync"))
    what = f"tree install {t['files']} files {mib(t['bytes'])} through the server"
    rounds = ", ".join(f"{a:.2f}/{b:.2f}" for a, b in zip(r["now"], r["curl_tar"]))
    return [Row(f"{what}: kespatch vs curl | tar -xz (medians)", f"{now:.2f} s vs {pipe:.2f} s (rounds {rounds})",
                f"{now / pipe:.2f}x", "<= 1.0", now <= pipe),
            Row(f"{what}: kespatch (flushed before it records) vs curl | tar -xz && sync -f",
                f"{now:.2f} s vs {synced:.2f} s", f"{now / synced:.2f}x"),
            Row(f"{what}: kespatch now vs kespatch of {t['before_commit']} (before the install transaction)",
                f"{now:.2f} s vs {before:.2f} s", f"{now / before:.2f}x", "<= 1.15", now <= 1.15 * before)] + \
        ([Row(f"{what}: kespatch.exe under Wine (whole run, median)", f"{median(r['wine']):.2f} s",
              f"{median(r['wine']) / pipe:.1f}x curl | tar -xz")] if r.get("wine") else [])


def small_package_rows(p, res):
    r = p["runs"]
    tar = median(r["tar"])
    native = median(r["native"])
    what = f"package of {p['files']} files of 4 KiB through the server"
    after = p.get("after_download", {})
    rows = []
    if after.get("native"):
        a = median(after["native"])
        rows.append(Row(f"{what}: kespatch's install after its download vs tar -xzf (medians)",
                        f"{a:.2f} s vs {tar:.2f} s", f"{a / tar:.2f}x", "<= 2.0", a <= 2 * tar))
    rows.append(Row(f"{what}: whole kespatch run (connect, download, install, flush) vs tar -xzf",
                    f"{native:.2f} s vs {tar:.2f} s", f"{native / tar:.2f}x"))
    if "wine" in r:
        wine = median(r["wine"])
        if after.get("wine"):
            a = median(after["wine"])
            rows.append(Row(f"{what}: kespatch.exe's install after its download under Wine (median)",
                            f"{a:.2f} s (whole run {wine:.2f} s)", f"{a / tar:.1f}x tar", "<= 15 s", a <= 15))
        else:
            rows.append(Row(f"{what}: whole kespatch.exe run under Wine (download and install)",
                            f"{wine:.2f} s", f"{wine / tar:.1f}x tar", "<= 15 s", wine <= 15))
    return rows


def signed_wall(s, res):
    keyed, plain = s["wall"]["kespatch-testkey"], s["wall"]["kespatch"]
    return Row(f"download {mib(s['size'])} signed: wall time with the key vs without (medians)",
               f"{keyed:.2f} s vs {plain:.2f} s", f"{(keyed / plain - 1) * 100:+.1f}%", "<= +5%",
               keyed <= 1.05 * plain)


def signed_wine_wall(s, res):
    keyed, plain = median(s["runs"]["kespatch-testkey.exe"]), median(s["runs"]["kespatch.exe"])
    return Row(f"download {mib(s['size'])} signed under Wine: wall time with the key vs without (medians)",
               f"{keyed:.2f} s vs {plain:.2f} s", f"{(keyed / plain - 1) * 100:+.1f}%", "<= +5%",
               keyed <= 1.05 * plain)


def signed_wine_hash(s, res):
    """The signed Wine download waits for the file's SHA-256 at its end: the hash must run
    faster than the unsigned client transfers, or the hash is the download's pace."""
    if "hash" not in s:
        return None
    rate, plain = s["hash"]["hash_bytes_per_s"], median(s["runs"]["kespatch.exe"])
    arrival = s["size"] / plain
    return Row(f"SHA-256 of {mib(s['hash']['bytes'])} under Wine (verify_bench.exe) vs the unsigned Wine download rate",
               f"{mb(rate)} vs {mb(arrival)}", f"{rate / arrival:.1f}x", ">= 1.0", rate >= arrival)


ROWS = [
    ("download", download_vs_ceiling),
    ("download", download_vs_curl),
    ("download", download_vs_memcpy),
    ("download", download_cpu_vs_curl),
    ("download", loop_turn),
    ("download", download_memory),
    ("signed", signed_verification_cost),
    ("signed", signed_wall),
    ("signed_wine", signed_wine_wall),
    ("signed_wine", signed_wine_hash),
    ("bigfile", big_file_memory),
    ("small", small_files_vs_curl),
    ("plain", plain_files_vs_curl(100)),
    ("plain", plain_files_vs_curl(1000)),
    ("plain", plain_files_vs_curl_synced(100)),
    ("plain", plain_files_vs_curl_synced(1000)),
    ("plain_wine", wine_plain_files_vs_curl(100)),
    ("plain_wine", wine_plain_files_vs_curl(1000)),
    ("plain_link", plain_files_over_link),
    ("links", link_vs_curl(20)),
    ("links", link_vs_curl(50)),
    ("links", link_vs_curl(100)),
    ("winelinks", link_vs_curl(20, "kespatch.exe", " in transfer")),
    ("winelinks", link_vs_curl(50, "kespatch.exe", " in transfer")),
    ("winelinks", link_vs_curl(100, "kespatch.exe", " in transfer")),
    ("install", install_vs_tar),
    ("treeinstall", tree_install_rows),
    ("smallpackage", small_package_rows),
    ("server", server_vs_nginx),
    ("server", server_vs_nginx_one_worker),
    ("server", server_vs_nginx_new_connections),
    ("server", server_memory_vs_nginx),
    ("server", server_memory_vs_nginx_one_worker),
    ("patchday", patchday_exact),
    ("patchday", patchday_fairness),
    ("patchday", patchday_memory),
    ("patchday", patchday_vs_nginx),
    ("wine", wine_download_vs_ceiling),
    ("wine", wine_download_one_cpu),
    ("wine", wine_turn),
    ("wine", wine_turn_one_cpu),
    ("wine", wine_memory),
]


def summary_rows(res):
    rows = []
    for section, make in ROWS:
        if res.get(section):
            row = make(res[section], res)
            if isinstance(row, list):
                rows += row
            elif row:
                rows.append(row)
    return rows


# ---------------------------------------------------------------------------------------
# The figures of each program, below the summary.

def program_rows(res):
    rows = []
    d = res.get("download")
    if d:
        for name in ("kespatch", "curl", "memcpy"):
            m = d[name]
            rows.append((f"{name} ({mib(d['size'])})", f"{m['wall']:.3f}", f"{m['cpu']:.3f}", f"{m['maxrss'] / MIB:.1f}",
                         mb(m["bytes_per_s"])))
        runs = ", ".join(f"{r['bytes_per_s'] / 1e6:.1f} MB/s = {r['share'] * 100:.1f}% of {r['ceiling'] / 1e6:.1f}"
                         for r in d["kespatch_runs"])
        rows.append(("kespatch runs (median above)", runs, "", "", ""))
    s = res.get("small")
    if s:
        for name in ("kespatch", "curl"):
            m = s[name]
            rows.append((f"{name} ({s['files']} files, {s['bytes'] / MIB:.1f} MiB)", f"{m['wall']:.3f}",
                         f"{m['cpu']:.3f}", f"{m['maxrss'] / MIB:.1f}", f"{s['files'] / m['wall']:.0f} files/s"))
    w = res.get("wine")
    if w:
        rows.append((f"kespatch.exe under Wine ({mib(w['size'])})", f"{w['wall']:.3f}", f"{w['cpu']:.3f}",
                     f"{w['tree_hwm'] / MIB:.1f}", f"{mb(w['transfer_bytes_per_s'] or 0)} in transfer"))
        runs = ", ".join(f"{(r['transfer_bytes_per_s'] or 0) / 1e6:.1f} MB/s = {r['share'] * 100:.1f}% of"
                         f" {r['ceiling'] / 1e6:.1f}" for r in w.get("runs", []))
        rows.append(("kespatch.exe runs (median above)", runs, "", "", ""))
    return rows


def server_rows(v):
    ks = v["kespatch-server"]
    rows = [("kespatch-server + load_client", f"{ks['bytes_per_s'] / 1e9:.2f} GB/s",
             f"{ks['server_cpu']:.2f} s ({ks['server_cpu'] / ks['wall_s']:.1f})", f"{ks['idle_rss'] / MIB:.1f}",
             f"{ks['peak_rss'] / MIB:.1f}", f"{ks['per_connection'] / 1024:.1f}",
             f"{ks['completed']} runs, {ks['bytes'] / 1e9:.2f} GB in {ks['wall_s']:.2f} s,"
             f" {ks['peak_active']} connections at once, run p50 {ks['run_ms_p50']:.0f} ms p99 {ks['run_ms_p99']:.0f} ms")]
    trials = ", ".join(f"{t['kespatch-server']['bytes_per_s'] / 1e9:.2f} vs {t['nginx-auto']['bytes_per_s'] / 1e9:.2f}"
                       for t in v["trials"])
    rows.append(("trials, kespatch-server vs nginx (GB/s)", trials, "", "", "", "", ""))
    for key in ("nginx-auto", "nginx-1", "nginx-close"):
        n = v[key]
        close = ", Connection: close" if n["close"] else ""
        rows.append((f"nginx {n['workers']} workers + wrk{close}", f"{n['bytes_per_s'] / 1e9:.2f} GB/s",
                     f"{n['server_cpu']:.2f} s ({n['server_cpu'] / n['seconds']:.1f})", f"{n['idle_rss'] / MIB:.1f}",
                     f"{n['peak_rss'] / MIB:.1f}", f"{n['per_connection'] / 1024:.1f}",
                     f"{n['requests']} requests in {n['seconds']:.1f} s"
                     f"{', errors ' + n['socket_errors'] if n['socket_errors'] else ''}"))
    return rows


def details(res):
    out = table(("program", "wall s", "CPU s", "peak RSS MiB", "throughput"), program_rows(res))
    i = res.get("install")
    if i:
        out.append("")
        out.append(f"install tree: {i['files']} files in {i['folders']} folders, {i['bytes'] / MIB:.1f} MiB;"
                   f" .kgz {i['kgz_bytes'] / MIB:.1f} MiB, .tar.gz {i['tgz_bytes'] / MIB:.1f} MiB;"
                   f" installer runs {', '.join(f'{x:.3f}' for x in i['client'])} s;"
                   f" tar runs {', '.join(f'{x:.3f}' for x in i['tar'])} s")
    v = res.get("server")
    if v:
        out.append("")
        out += table(("server", "throughput", "server CPU (cores busy)", "idle RSS MiB", "peak RSS MiB",
                      "per connection KiB", "detail"), server_rows(v))
    return out


# ---------------------------------------------------------------------------------------
# The whole report.

def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            model = m.group(1) if m else ""
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs ({model or platform.processor()}), Linux {platform.release()}"


def sleep_lines(res):
    """The sleep and chunk step the ceilings come from, natively and under Wine."""
    sleep = res["sleep"]
    lines = [f"1 ms sleep: mean {sleep['sleep_1ms']['mean_us'] / 1000:.3f} ms, p99 {sleep['sleep_1ms']['p99_us'] / 1000:.3f} ms;"
             f" chunk open/append/close {sleep['chunk_append']['mean_us']:.0f} us;"
             f" ceiling {mb(sleep['ceiling_bytes_per_s'])} (sleep only {mb(sleep['sleep_only_ceiling_bytes_per_s'])})"]
    sw = res.get("sleep_wine")
    if sw:
        lines.append(f"Wine, timer resolution 1 ms: sleep mean {sw['raised']['sleep_1ms']['mean_us'] / 1000:.3f} ms,"
                     f" p99 {sw['raised']['sleep_1ms']['p99_us'] / 1000:.3f} ms; chunk {sw['raised']['chunk_append']['mean_us']:.0f} us;"
                     f" ceiling {mb(sw['raised']['ceiling_bytes_per_s'])} (sleep only {mb(sw['raised']['sleep_only_ceiling_bytes_per_s'])});"
                     f" without raising: sleep {sw['default']['sleep_1ms']['mean_us'] / 1000:.3f} ms")
    return lines


def report(res, quick):
    lines = [f"Kestravo benchmarks ({'quick' if quick else 'full'} run), {res['machine']}", *sleep_lines(res), ""]
    lines += table(SUMMARY_HEAD, [row.cells() for row in summary_rows(res)], pad=True)
    lines.append("")
    lines += details(res)
    return "\n".join(lines)
