#!/usr/bin/env python3
"""A hostile patch server for the end-to-end tests: it holds a genuine signed manifest of
a patch (patches are public) and sends its own bytes for a file the manifest lists.

    hostile_server.py PORT partial ROOT PATCH NAME   the manifest, then NAME's header with
                                                     its genuine size and one byte less of
                                                     the server's own bytes; then the cut
    hostile_server.py PORT done                      OP_PATCH_DONE at once

One connection, then it ends; every wait is bounded (30 s)."""

import os
import socket
import struct
import sys
import time

OP_FILE_HEADER, OP_FILE_END, OP_PATCH_DONE = 5, 6, 7
HELLO, RESUME, ACK = 15, 5, 1


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError("the client closed")
        data += piece
    return data


def header(size, patch, name):
    wire = name.encode("ascii") + b"\0"
    return struct.pack("<BHII", OP_FILE_HEADER, 11 + len(wire), size, patch) + wire


def serve_file(conn, patch, name, content, announced=None, end=True):
    conn.sendall(header(len(content) if announced is None else announced, patch, name))
    offset = struct.unpack("<I", read_exactly(conn, RESUME)[1:])[0]
    conn.sendall(content[offset:] + (bytes([OP_FILE_END]) if end else b""))
    if end:
        read_exactly(conn, ACK)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    listener = socket.create_server(("127.0.0.1", port))
    listener.settimeout(30)
    print(f"listening on 127.0.0.1:{port}", file=sys.stderr, flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    read_exactly(conn, HELLO)
    if mode == "partial":
        root, patch, name = sys.argv[3], int(sys.argv[4]), sys.argv[5]
        with open(os.path.join(root, str(patch), "!manifest"), "rb") as f:
            serve_file(conn, patch, "!manifest", f.read())
        size = os.path.getsize(os.path.join(root, str(patch), name))
        serve_file(conn, patch, name, b"X" * (size - 1), announced=size, end=False)
        time.sleep(1)  # the bytes reach the client's disk before the cut
    elif mode == "done":
        conn.sendall(bytes([OP_PATCH_DONE]))
        try:
            read_exactly(conn, ACK)
        except (EOFError, OSError):
            pass
    conn.close()
    listener.close()


if __name__ == "__main__":
    main()
