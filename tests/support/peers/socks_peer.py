#!/usr/bin/env python3
"""A scripted SOCKS5 proxy for the SOCKS client tests: binds 127.0.0.1 on a port the system
picks, prints "PORT <n>", then serves connections one after another. It connects nowhere: after
a successful CONNECT reply it echoes what it reads, as if it were the target. It prints what the
client sent as "GREETING <hex>", "AUTH <hex>", "CONNECT <hex>", and "EOF" when the client closed.
Modes (argv[1]):
  ok       method 0x00; IPv4 reply (10.1.2.3:4660); echo.
  auth     method 0x02, any user/password accepted; IPv4 reply; echo.
  authfail method 0x02, the user/password answer is status 0x01.
  reject   method 0xFF.
  split    the method answer in two one-byte sends; IPv4 reply and "hello" in one send; echo.
  domain   reply with the name "bound.example" (port 4661) sent in two pieces, "after" behind it.
  domain1  reply with the one-byte name "b" (8 bytes, port 4663); "xy" sent later on its own.
  ipv6     reply with 2001:db8::7 (port 4662) in two pieces, "v6data" behind it.
  badtype  reply with address type 0x07.
  refuse   reply code 0x05 (connection refused).
Runs until SIGTERM."""
import signal
import socket
import struct
import sys
import time

PAUSE = 0.05


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def say(text):
    print(text, flush=True)


def read_greeting(conn):
    head = recv_exact(conn, 2)
    methods = recv_exact(conn, head[1])
    say("GREETING " + (head + methods).hex())


def read_auth(conn):
    head = recv_exact(conn, 2)
    user = recv_exact(conn, head[1])
    plen = recv_exact(conn, 1)
    password = recv_exact(conn, plen[0])
    say("AUTH " + (head + user + plen + password).hex())


def read_connect(conn):
    head = recv_exact(conn, 5)
    rest = recv_exact(conn, head[4] + 2)
    say("CONNECT " + (head + rest).hex())


def ipv4_reply(code=0):
    return bytes([5, code, 0, 1, 10, 1, 2, 3]) + struct.pack(">H", 4660)


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        conn.sendall(data)


def serve(conn, mode):
    read_greeting(conn)
    if mode == "reject":
        conn.sendall(b"\x05\xff")
    elif mode == "split":
        conn.sendall(b"\x05")
        time.sleep(PAUSE)
        conn.sendall(b"\x00")
    elif mode in ("auth", "authfail"):
        conn.sendall(b"\x05\x02")
        read_auth(conn)
        conn.sendall(b"\x01\x01" if mode == "authfail" else b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    if mode in ("reject", "authfail"):
        conn.recv(1)
        raise EOFError
    read_connect(conn)
    if mode in ("ok", "auth"):
        conn.sendall(ipv4_reply())
    elif mode == "split":
        conn.sendall(ipv4_reply() + b"hello")
    elif mode == "refuse":
        conn.sendall(ipv4_reply(5))
    elif mode == "badtype":
        conn.sendall(bytes([5, 0, 0, 7]) + bytes(8))
    elif mode == "domain":
        name = b"bound.example"
        reply = bytes([5, 0, 0, 3, len(name)]) + name + struct.pack(">H", 4661)
        conn.sendall(reply[:10])
        time.sleep(PAUSE)
        conn.sendall(reply[10:] + b"after")
    elif mode == "domain1":
        conn.sendall(bytes([5, 0, 0, 3, 1]) + b"b" + struct.pack(">H", 4663))
        time.sleep(PAUSE)
        conn.sendall(b"xy")
    elif mode == "ipv6":
        reply = bytes([5, 0, 0, 4]) + socket.inet_pton(socket.AF_INET6, "2001:db8::7") + struct.pack(">H", 4662)
        conn.sendall(reply[:10])
        time.sleep(PAUSE)
        conn.sendall(reply[10:] + b"v6data")
    echo(conn)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "ok"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        with conn:
            try:
                serve(conn, mode)
            except (EOFError, ConnectionError):
                say("EOF")


if __name__ == "__main__":
    main()
