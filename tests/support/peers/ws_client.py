#!/usr/bin/env python3
"""A WebSocket client for the WebSocket server tests (python3-websockets). Usage:
  ws_client.py <port> text|binary
Connects to ws://127.0.0.1:<port>/chat, sends messages of 125, 126 and 65536 bytes (text or
binary) and prints "ECHO <n> ok" (or "ECHO <n> bad") for each answer, pings with "abc" and prints
"PONG ok", then closes with 1000 and prints "CLOSED <code>" with the code the server echoed.
  ws_client.py <port> bye
Sends the text "bye", waits for the server to close the connection and prints "CLOSED <code>"
with the code of the server's close frame (1006 when none came).
Errors print "ERROR <text>"; the exit code is 0 when every step succeeded."""
import asyncio
import os
import sys

import websockets


async def wait_for_close(port):
    async with websockets.connect("ws://127.0.0.1:%d/chat" % port) as ws:
        await ws.send("bye")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
        print("CLOSED %s" % ws.close_code, flush=True)
    return True


async def run(port, kind):
    if kind == "bye":
        return await wait_for_close(port)
    ok = True
    async with websockets.connect("ws://127.0.0.1:%d/chat" % port, max_size=None) as ws:
        for n in (125, 126, 65536):
            if kind == "text":
                message = "".join(chr(ord("a") + i % 26) for i in range(n))
            else:
                message = os.urandom(n)
            await ws.send(message)
            answer = await asyncio.wait_for(ws.recv(), 10)
            good = answer == message
            ok = ok and good
            print("ECHO %d %s" % (n, "ok" if good else "bad"), flush=True)
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 10)
        print("PONG ok", flush=True)
        await ws.close(1000)
        print("CLOSED %s" % ws.close_code, flush=True)
    return ok


def main():
    port, kind = int(sys.argv[1]), sys.argv[2]
    try:
        ok = asyncio.run(run(port, kind))
    except Exception as e:  # the test reads the reason from stdout
        print("ERROR %r" % (e,), flush=True)
        ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
