#!/usr/bin/env python3
"""A WebSocket echo server for the WebSocket client tests (python3-websockets): binds 127.0.0.1
on a port the system picks, prints "PORT <n>", sends every message back as it came (text as
text, binary as binary) and prints "CLOSED <code>" when a connection ends. The text "bye" is not
echoed: the server closes with 1000 instead, and the code it prints is the one the client
answered with (1006 when no close frame came back). Runs until SIGTERM."""
import asyncio
import signal
import sys

import websockets


async def echo(ws, path=None):
    try:
        async for message in ws:
            if message == "bye":
                await ws.close(1000)
                break
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    print("CLOSED %s" % ws.close_code, flush=True)


async def main():
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
