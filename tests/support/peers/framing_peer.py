#!/usr/bin/env python3
"""A TCP peer that speaks the length-prefixed framings: binds 127.0.0.1 on a port the system
picks, prints "PORT <n>" and, for every connection:
  - sends the given items, each payload framed here (or raw:<hex> sent as it is), in 3-byte
    pieces with TCP_NODELAY, so that frames are cut at arbitrary places;
  - cuts what it reads into frames and prints "FRAME <head hex> <payload hex>" per frame
    ("FRAME <head hex> -" for an empty payload).
Usage: framing_peer.py nano|rtp|omka [<payload hex> | raw:<hex>]...
nano: kind 0x01, 24-bit big-endian payload length; rtp: 7E 7E, 16-bit big-endian payload length;
omka: 32-bit big-endian total length, head included. Runs until SIGTERM."""
import signal
import socket
import struct
import sys
import threading
import time

HEAD = 4


def frame(fmt, payload):
    if fmt == "nano":
        return bytes([1]) + struct.pack(">I", len(payload))[1:] + payload
    if fmt == "rtp":
        return b"~~" + struct.pack(">H", len(payload)) + payload
    return struct.pack(">I", len(payload) + HEAD) + payload


def frame_size(fmt, head):
    if fmt == "nano":
        return HEAD + int.from_bytes(head[1:4], "big")
    if fmt == "rtp":
        return HEAD + int.from_bytes(head[2:4], "big")
    return max(HEAD, int.from_bytes(head, "big"))


def serve(conn, fmt, items):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        out = b"".join(bytes.fromhex(i[4:]) if i.startswith("raw:") else frame(fmt, bytes.fromhex(i))
                       for i in items)
        for at in range(0, len(out), 3):
            conn.sendall(out[at:at + 3])
            time.sleep(0.002)
        buf = b""
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
            while len(buf) >= HEAD and len(buf) >= frame_size(fmt, buf[:HEAD]):
                n = frame_size(fmt, buf[:HEAD])
                payload = buf[HEAD:n].hex() or "-"
                print("FRAME %s %s" % (buf[:HEAD].hex(), payload), flush=True)
                buf = buf[n:]


def main():
    fmt, items = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, fmt, items), daemon=True).start()


if __name__ == "__main__":
    main()
