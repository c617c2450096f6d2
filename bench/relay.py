#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that stands in for a distant link: every byte is held for a set
one-way delay in each direction, and what the server sends may be held to a rate.

    relay.py --listen PORT --upstream PORT [--delay-ms MS] [--rate BYTES_PER_S]

Each connection accepted on PORT is joined to a new connection to the upstream port. A chunk
read from either side is written to the other once the delay has passed since it arrived; with
a rate, chunks toward the client also wait for the link to be free, as on a link of that
speed, and are read in small pieces so that the pacing is smooth. Order is always kept.
Prints "ready" on stdout once it listens.
"""

import argparse
import asyncio
import sys
import time

PIECE = 64 * 1024
PACED_PIECE = 8 * 1024


async def pipe(reader, writer, delay, rate):
    queue = asyncio.Queue()
    free = 0.0  # when the link has sent what it was given

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(PACED_PIECE if rate else PIECE)
            if not data:
                break
            now = time.monotonic()
            if rate:
                free = max(free, now) + len(data) / rate
                due = free + delay
            else:
                due = now + delay
            await queue.put((due, data))
    except (ConnectionError, OSError):
        pass
    await queue.put((0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--rate", type=float, default=0.0, help="bytes per second toward the client; 0: none")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0

    async def joined(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay, 0),
                             pipe(server_reader, client_writer, delay, args.rate))
        for writer in (client_writer, server_writer):
            writer.close()

    server = await asyncio.start_server(joined, "127.0.0.1", args.listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
