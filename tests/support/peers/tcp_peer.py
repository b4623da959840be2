#!/usr/bin/env python3
"""A TCP peer for the stream tests: binds 127.0.0.1 on a port the system picks, prints
"PORT <n>" and then, by mode:
  echo      accepts every connection and sends back whatever it reads;
  hold      accepts every connection and keeps it open without reading;
  noaccept  listens with backlog 0 and never accepts (after one queued connection, further
            SYNs go unanswered: clients time out).
Runs until SIGTERM."""
import signal
import socket
import sys
import threading


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(0 if mode == "noaccept" else 128)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    if mode == "noaccept":
        signal.pause()
        return
    held = []
    while True:
        conn, _ = srv.accept()
        if mode == "hold":
            held.append(conn)
        else:
            threading.Thread(target=echo, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
