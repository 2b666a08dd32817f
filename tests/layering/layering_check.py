#!/usr/bin/env python3
"""Keeps the layers of the code base pointing downward.

Each folder of src/, and each of tools/ (the patch root's rules, the server, kespack), is a
layer that may include its own headers and those of the layers it is allowed to use,
never one above it nor one beside it: the client never includes the tools, the server
none of the client's layers, kespack not the client's network or patching. Platform
headers and _WIN32 belong only in *_posix / *_win32 files and in the program folders.

    layering_check.py SOURCE_DIR      exit 0 when every file keeps the rules, 1 otherwise
"""

import os
import re
import sys

# What each layer may include besides itself. A layer's folder is its include prefix.
ALLOWED = {
    "port": set(),
    "protocol": set(),
    "ui": {"port"},
    "net": {"port"},
    "install": {"port", "protocol", "ui"},
    "patching": {"port", "protocol", "ui", "net", "install"},
    "app": {"port", "protocol", "ui", "net", "install", "patching"},
    "root": {"protocol"},
    "server": {"protocol", "root"},
    "pack": {"port", "protocol", "ui", "install", "root"},
}
TOOLS = ("root", "server", "pack")
# Folders (relative to the source dir) and the layer they belong to.
LAYER_DIRS = {f"src/{name}": name for name in ALLOWED if name not in TOOLS}
LAYER_DIRS.update({f"tools/{name}": name for name in TOOLS})

# Files where platform code is at home; the server is a Linux program throughout.
PLATFORM_FILE = re.compile(r"_(posix|win32)\.(cpp|h)$")
PROGRAM_DIRS = ("src/app/win32", "src/app/posix", "tools/server")

# Headers of an operating system, not of the C or C++ standard library.
PLATFORM_HEADERS = re.compile(
    r"^(windows|winsock2?|ws2tcpip|winbase|winuser|commctrl|mmsystem|shellapi|bcrypt|wincrypt|"
    r"unistd|fcntl|poll|signal|termios|dirent|pthread|dlfcn|netdb|iconv|langinfo|"
    r"sys/.*|netinet/.*|arpa/.*)\.h$", re.IGNORECASE)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
WIN32_MACRO = re.compile(r"\b_WIN32\b")


def layer_of(rel):
    for folder, layer in LAYER_DIRS.items():
        if rel.startswith(folder + "/"):
            return layer
    return None


def check_file(root, rel):
    """The rule breaks of one file, as 'file:line: text' strings."""
    layer = layer_of(rel)
    platform_ok = bool(PLATFORM_FILE.search(rel)) or rel.startswith(PROGRAM_DIRS)
    problems = []
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            where = f"{rel}:{number}"
            m = INCLUDE.match(line)
            if m:
                kind, header = m.groups()
                if kind == '"' and "/" in header:
                    target = header.split("/", 1)[0]
                    if target in ALLOWED and target != layer and target not in ALLOWED[layer]:
                        problems.append(f"{where}: layer {layer} includes {header} of layer {target} above it")
                if PLATFORM_HEADERS.match(header) and not platform_ok:
                    problems.append(f"{where}: platform header <{header}> outside a *_posix/*_win32 file")
            elif WIN32_MACRO.search(line) and not platform_ok and not line.lstrip().startswith("//"):
                problems.append(f"{where}: _WIN32 outside a *_posix/*_win32 file")
    return problems


def check_tree(root):
    problems = []
    for folder in LAYER_DIRS:
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    rel = os.path.relpath(os.path.join(dirpath, name), root)
                    problems += check_file(root, rel)
    return problems


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    problems = check_tree(argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} rule breaks")
        return 1
    print("layering: every layer includes only itself and the layers below it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
