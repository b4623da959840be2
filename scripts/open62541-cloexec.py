#!/usr/bin/env python3
"""Makes every descriptor open62541 opens close-on-exec, in its unpacked source (the argument).

open62541 opens its sockets, its epoll instance, its signal descriptor and the files of its
certificate store without close-on-exec, and the library that links it cannot reach them to mark
them; a child the host program starts would inherit each one. Each edit replaces an exact text
that must occur exactly the given number of times, so that another release of the source fails
here instead of building unmarked. Run on a freshly unpacked source only.
"""
import os
import sys

EDITS = [
    # (file, text, replacement, occurrences)
    ("arch/eventloop_posix.c", "epoll_create1(0)", "epoll_create1(EPOLL_CLOEXEC)", 1),
    ("arch/eventloop_posix_tcp.c",
     "socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)",
     "socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)", 1),
    ("arch/eventloop_posix_tcp.c",
     "socket(info->ai_family, info->ai_socktype, info->ai_protocol)",
     "socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol)", 1),
    ("arch/eventloop_posix_tcp.c",
     "accept(conn->rfd.fd, (struct sockaddr*)&remote, &remote_size)",
     "accept4(conn->rfd.fd, (struct sockaddr*)&remote, &remote_size, SOCK_CLOEXEC)", 1),
    ("arch/eventloop_posix_udp.c",
     "socket(info->ai_family, info->ai_socktype, info->ai_protocol)",
     "socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol)", 2),
    ("arch/eventloop_posix_eth.c", "socket(PF_PACKET, SOCK_RAW, ", "socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, ", 2),
    ("arch/eventloop_posix_interrupt.c", "signalfd(-1, &mask, 0)", "signalfd(-1, &mask, SFD_CLOEXEC)", 1),
    ("plugins/crypto/openssl/ua_pki_openssl.c", 'fopen(fileName, "rb")', 'fopen(fileName, "rbe")', 1),
    ("plugins/crypto/openssl/ua_pki_openssl.c", 'fopen(rejectedFullFileName, "wb")',
     'fopen(rejectedFullFileName, "wbe")', 1),
    ("plugins/ua_config_json.c", 'fopen(path, "rb")', 'fopen(path, "rbe")', 1),
]


def main(source):
    for name, text, replacement, occurrences in EDITS:
        path = os.path.join(source, name)
        with open(path, encoding="utf-8") as f:
            content = f.read()
        found = content.count(text)
        if found != occurrences:
            sys.exit(f"open62541-cloexec: {name}: '{text}' occurs {found} times, expected {occurrences}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(content.replace(text, replacement))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: open62541-cloexec.py SOURCE_DIR")
    main(sys.argv[1])
