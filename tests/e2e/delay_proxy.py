#!/usr/bin/env python3
"""A TCP relay on loopback that can hold back the service's answers: while FLAG exists, every new
connection waits before it reaches the service, and the relay prints "held" once for it, so a test knows
the request is in flight. Lets a test close the launcher with a request in flight.

  delay_proxy.py LISTEN_PORT TARGET_PORT FLAG
"""
import asyncio
import os
import sys

listen_port, target_port, flag = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def relay(client_reader, client_writer):
    if os.path.exists(flag):
        print("held", flush=True)
    while os.path.exists(flag):
        await asyncio.sleep(0.1)
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, writer), pipe(reader, client_writer))


async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
