#!/usr/bin/env python3
"""A TLS peer for the stream tests, built on python's ssl module, that tells how the far side
ended the TLS stream. One connection, then it exits.

  tls_peer.py server CERT KEY VERSION MODE   binds 127.0.0.1 on a port the system picks and
                                             prints "PORT <n>" before accepting
  tls_peer.py client PORT CA VERSION MODE    connects to 127.0.0.1:PORT, verifying the server
                                             against CA for the name localhost

VERSION is 1.2 or 1.3 (the only version offered). After the handshake the peer sends "hello\\n".
MODE:
  read   reads until the far side ends the stream and prints "READ <text>" (all it read, line
         feeds as "|"), then "CLEAN" when a close_notify ended it or "RAGGED <error>" when the
         connection ended without one;
  close  reads one line, prints "READ <text>", then sends its close_notify first and waits for
         the far side's: "ANSWERED" when it came, "RAGGED <error>" when not; then "EOF" once the
         far side closed the connection.
Every wait is bounded (15 s); a timeout prints "TIMEOUT"."""
import socket
import ssl
import sys

TIMEOUT_S = 15


def context(server, version, ca=None, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    v = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = v
    ctx.maximum_version = v
    # Some builds take an end without close_notify for a clean one; this peer must tell them apart.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if server:
        ctx.load_cert_chain(cert, key)
    else:
        ctx.load_verify_locations(ca)
    return ctx


def text(data):
    return data.decode("latin-1").replace("\n", "|")


def read_to_end(tls):
    got = b""
    try:
        while True:
            data = tls.recv(65536)
            if not data:  # only a close_notify ends a stream that does not suppress ragged ends
                print("READ " + text(got), flush=True)
                print("CLEAN", flush=True)
                return
            got += data
    except socket.timeout:
        print("READ " + text(got), flush=True)
        print("TIMEOUT", flush=True)
    except (ssl.SSLError, OSError) as e:
        print("READ " + text(got), flush=True)
        print("RAGGED %s" % e, flush=True)


def close_first(tls):
    got = b""
    try:
        while not got.endswith(b"\n"):
            data = tls.recv(65536)
            if not data:
                break
            got += data
    except (ssl.SSLError, OSError) as e:
        print("READ " + text(got), flush=True)
        print("RAGGED %s" % e, flush=True)
        return
    print("READ " + text(got), flush=True)
    try:
        raw = tls.unwrap()  # sends close_notify, returns once the far side's arrived
        print("ANSWERED", flush=True)
    except socket.timeout:
        print("TIMEOUT", flush=True)
        return
    except (ssl.SSLError, OSError) as e:
        print("RAGGED %s" % e, flush=True)
        return
    try:
        while raw.recv(65536):
            pass
        print("EOF", flush=True)
    except socket.timeout:
        print("TIMEOUT", flush=True)
    except OSError:
        print("EOF", flush=True)  # a reset ends it as well


def run(tls, mode):
    tls.sendall(b"hello\n")
    if mode == "close":
        close_first(tls)
    else:
        read_to_end(tls)


def main():
    role = sys.argv[1]
    if role == "server":
        cert, key, version, mode = sys.argv[2:6]
        ctx = context(True, version, cert=cert, key=key)
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(TIMEOUT_S)
        print("PORT %d" % srv.getsockname()[1], flush=True)
        conn, _ = srv.accept()
        conn.settimeout(TIMEOUT_S)
        tls = ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
    else:
        port, ca, version, mode = sys.argv[2:6]
        ctx = context(False, version, ca=ca)
        conn = socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT_S)
        tls = ctx.wrap_socket(conn, server_hostname="localhost", suppress_ragged_eofs=False)
    run(tls, mode)


if __name__ == "__main__":
    main()
