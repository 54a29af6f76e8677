#!/usr/bin/python3
"""python3-hl7's asyncio MLLP server, answering every message with its ACK at once.

The reference the HL7 listener benchmark (hl7_bench) runs beside the gateway's
listener. Listens on 127.0.0.1 only (port 0 lets the system pick one), prints
{"port": N} on one line, and serves until SIGTERM.

    /usr/bin/python3 bench/hl7-asyncio-server.py [PORT]
"""
import asyncio
import json
import signal
import sys

from hl7.mllp import start_hl7_server


async def answer(reader, writer):
    try:
        while not writer.is_closing():
            message = await reader.readmessage()
            writer.writemessage(message.create_ack())
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = await start_hl7_server(answer, "127.0.0.1", port)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


asyncio.run(main())
