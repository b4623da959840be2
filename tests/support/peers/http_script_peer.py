#!/usr/bin/env python3
"""A scripted HTTP server for the client tests: binds 127.0.0.1 on a port the system picks,
prints "PORT <n>", and on every connection reads until COUNT request heads (each ended by an
empty line; the requests carry no body) have arrived, then sends REPLY in one write and keeps the
connection open until the client closes it. REPLY is given with Python escapes ("\\r\\n").
Usage: http_script_peer.py COUNT REPLY. Runs until SIGTERM."""
import codecs
import signal
import socket
import sys
import threading


def serve(conn, count, reply):
    with conn:
        seen = b""
        while seen.count(b"\r\n\r\n") < count:
            data = conn.recv(65536)
            if not data:
                return
            seen += data
        conn.sendall(reply)
        while conn.recv(65536):
            pass


def main():
    count = int(sys.argv[1])
    reply = codecs.decode(sys.argv[2], "unicode_escape").encode("latin-1")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, count, reply), daemon=True).start()


if __name__ == "__main__":
    main()
