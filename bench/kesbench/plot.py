"""The plot of a run: download throughput over time, from the file sizes sampled while
kespatch, curl and (when it ran) kespatch.exe under Wine wrote the file, drawn by gnuplot."""

import os
import subprocess

from .common import MIB
from .measurements import SAMPLE_SECONDS


def plot(res, path, work):
    series = [("kespatch", res["download"]["kespatch"]["samples"]), ("curl + nginx", res["download"]["curl"]["samples"])]
    if res.get("wine"):
        series.append(("kespatch.exe (Wine)", res["wine"]["samples"]))
    data = os.path.join(work, "throughput.dat")
    with open(data, "w") as f:
        for name, samples in series:
            f.write(f'"{name}"\n')
            start = next((t for t, s in samples if s > 0), None)
            prev_t, prev_s = None, 0
            for t, s in samples:
                if start is None or s == 0:
                    continue
                if prev_t is not None and t > prev_t and s >= prev_s:
                    f.write(f"{t - start + SAMPLE_SECONDS / 2:.3f} {(s - prev_s) / (t - prev_t) / 1e6:.2f}\n")
                prev_t, prev_s = t, s
                if s >= res["download"]["size"]:
                    break
            f.write("\n\n")
    ceiling = res["download"]["kespatch"]["ceiling"] / 1e6
    size = res["download"]["size"] // MIB
    # The time axis is kespatch's download and a half more: the plot is kespatch against
    # curl, and a slow Wine run would otherwise squeeze both into its first few per cent.
    first = next((t for t, s in res["download"]["kespatch"]["samples"] if s > 0), 0)
    last = next((t for t, s in res["download"]["kespatch"]["samples"] if s >= res["download"]["size"]), None)
    xrange = f"set xrange [0:{(last - first) * 1.5:.2f}]" if last else ""
    script = f"""
set terminal pngcairo size 900,480 font "sans,10"
set output "{path}"
set title "Download of {size} MiB over loopback: throughput over time (50 ms samples)"
set xlabel "seconds since the first byte on disk"
set ylabel "MB/s (log scale)"
set logscale y
set grid
set key top right
{xrange}
set arrow from graph 0, first {ceiling:.1f} to graph 1, first {ceiling:.1f} nohead dashtype 2 lc rgb "gray40"
set label "design ceiling {ceiling:.1f} MB/s" at graph 0.02, first {ceiling * 1.25:.1f} tc rgb "gray30"
plot for [i=0:{len(series) - 1}] "{data}" index i using 1:2 with linespoints pt 7 ps 0.5 title columnheader(1)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
