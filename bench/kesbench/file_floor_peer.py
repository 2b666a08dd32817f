"""The native peer of file_floor.exe's exchange: on 127.0.0.1, answers every request of 16
bytes with 4,120 bytes (a plain file's data, its end and the next header), one connection
after another. Prints its port on the first line, then serves until killed."""

import socket
import sys

REQUEST, ANSWER = 16, 4120


def serve(listener):
    answer = b"a" * ANSWER
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            pending = 0
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                pending += len(data)
                while pending >= REQUEST:
                    pending -= REQUEST
                    conn.sendall(answer)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    try:
        serve(listener)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
