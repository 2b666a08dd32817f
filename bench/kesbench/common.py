"""What every part of the benchmarks shares: the repository's root, sizes and their text,
the progress log, the error that ends a run, and reading a program's log."""

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


def mb(x):
    return f"{x / 1e6:.1f} MB/s"


def mib(x):
    return f"{x / MIB:.0f} MiB"


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""
