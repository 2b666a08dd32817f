"""Inputs of the benchmarks: files of random bytes, a game folder with a stand-in game
client, a game-like tree of files to pack and install, and the comparison of two trees."""

import filecmp
import os
import random
import shutil

from .common import MIB


def write_random_file(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def make_game_folder(path, stand_in=None):
    os.makedirs(path)
    target = os.path.join(path, "kesexe.exe")
    if stand_in:
        shutil.copy(stand_in, target)
    else:
        with open(target, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(target, 0o755)


def make_wine_game_folder(path, stand_in, client):
    """A game folder for a run under Wine: the stand-in kesexe.exe and client as kespatch.exe."""
    make_game_folder(path, stand_in)
    shutil.copy(client, os.path.join(path, "kespatch.exe"))


WORDS = ("monster item quest skill guild castle dragon potion sword shield armor village map npc level exp "
         "gold drop rate spawn zone dungeon boss party chat trade market event server client patch version "
         "texture model sound effect script table string value name id type count flag time true false").split()


def make_tree(root, files, total, seed):
    """A game-like tree: folders a few levels deep; small scripts and tables, medium models
    and sounds, some large textures. Text compresses well, textures and sounds hardly."""
    rng = random.Random(seed)
    folders = ["data"]
    for i in range(max(4, files // 30)):
        parent = rng.choice(folders)
        if parent.count("/") < 3:
            folders.append(f"{parent}/{rng.choice(['gfx', 'snd', 'map', 'script', 'ui', 'model'])}{i:03d}")
    sizes = []
    for _ in range(files):
        r = rng.random()
        lo, hi = (512, 32 * 1024) if r < 0.7 else (32 * 1024, 512 * 1024) if r < 0.95 else (512 * 1024, 8 * MIB)
        sizes.append(lo * (hi / lo) ** rng.random())
    scale = total / sum(sizes)
    pool = " ".join(rng.choice(WORDS) + (str(rng.randrange(1000)) if rng.random() < 0.2 else "")
                    for _ in range(200000)).encode()
    record = bytes(rng.randrange(256) if i % 16 < 4 else i % 7 for i in range(4096))
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    written = 0
    for i, raw in enumerate(sizes):
        size = max(1, int(raw * scale))
        kind = rng.random()
        folder = rng.choice(folders)
        if kind < 0.35:
            name, data = f"tex{i:05d}.dds", rng.randbytes(size)
        elif kind < 0.7:
            parts, have = [], 0
            while have < size:
                at = rng.randrange(len(pool) - 4096)
                piece = pool[at:at + rng.randrange(256, 4096)]
                parts.append(piece)
                have += len(piece)
            name, data = f"text{i:05d}.lua", b"".join(parts)[:size]
        else:
            parts, have = [], 0
            while have < size:
                parts.append(record)
                parts.append(rng.randbytes(64))
                have += len(record) + 64
            name, data = f"table{i:05d}.dat", b"".join(parts)[:size]
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)
        written += len(data)
    return len(folders), written


def same_tree(a, b):
    """True when the trees under a and b hold the same files with the same bytes."""
    def listing(top):
        out = {}
        for folder, _, names in os.walk(top):
            for n in names:
                p = os.path.join(folder, n)
                out[os.path.relpath(p, top)] = os.path.getsize(p)
        return out
    la, lb = listing(a), listing(b)
    if la != lb:
        return False
    return all(filecmp.cmp(os.path.join(a, p), os.path.join(b, p), shallow=False) for p in la)
