#!/usr/bin/python3
"""A WebSocket peer for the loopback tests, driven over stdin/stdout.

    ws_peer.py client URL        one connection to URL
    ws_peer.py server            listens on 127.0.0.1, a free port
    ws_peer.py swarm URL COUNT   COUNT connections that each vanish
                                 (no closing handshake) after their first
                                 message

Commands, one JSON object a line on stdin:
    {"cmd":"send","text":"..."}  a text frame
    {"cmd":"send","hex":"..."}   a binary frame
    {"cmd":"close","code":N,"reason":"..."}
    {"cmd":"exit"}               end at once, without a closing handshake

Events, one JSON object a line on stdout:
    {"event":"listening","port":N}
    {"event":"open"}
    {"event":"message","kind":"text","text":"..."}
    {"event":"message","kind":"binary","hex":"..."}
    {"event":"sent"}
    {"event":"close","code":N,"reason":"..."}
    {"event":"done","opened":N,"received":N}
"""
import asyncio
import json
import os
import sys
import threading

import websockets

from trelvik_testing import websocket

# Generous for hostile-input tests; far below anything that could hurt.
MAX_SIZE = 64 * 1024 * 1024
# Every run ends by itself.
LIFETIME = 120


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def start_stdin_reader(loop, queue):
    def read():
        for line in sys.stdin:
            line = line.strip()
            if line:
                loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(queue.put_nowait, {"cmd": "exit"})

    threading.Thread(target=read, daemon=True).start()


async def receive_all(connection):
    async for message in connection.until_closed():
        if isinstance(message, str):
            emit(event="message", kind="text", text=message)
        else:
            emit(event="message", kind="binary", hex=message.hex())
    emit(event="close", code=connection.close_code, reason=connection.close_reason)


async def obey(queue, current):
    while True:
        command = await queue.get()
        if command["cmd"] == "exit":
            os._exit(0)
        connection = current()
        if connection is None:
            continue
        if command["cmd"] == "send":
            data = command["text"] if "text" in command else bytes.fromhex(command["hex"])
            try:
                await connection.send(data)
            except websockets.ConnectionClosed:
                pass
            emit(event="sent")
        elif command["cmd"] == "close":
            await connection.close(code=command.get("code", 1000),
                                   reason=command.get("reason", ""))


async def client(url):
    queue = asyncio.Queue()
    start_stdin_reader(asyncio.get_running_loop(), queue)
    # Offers permessage-deflate, as browsers do; the server may decline it.
    connection = await websocket.connect(url, retry_for=0, max_size=MAX_SIZE)
    emit(event="open")
    commands = asyncio.create_task(obey(queue, lambda: connection))
    await receive_all(connection)
    commands.cancel()


async def server():
    queue = asyncio.Queue()
    start_stdin_reader(asyncio.get_running_loop(), queue)
    connections = []

    async def handler(connection):
        connections.append(connection)
        emit(event="open")
        await receive_all(connection)

    async with websocket.serve(handler, max_size=MAX_SIZE, compression=None) as port:
        emit(event="listening", port=port)
        await obey(queue, lambda: connections[-1] if connections else None)


async def swarm(url, count):
    received = 0
    opened = 0

    async def one():
        nonlocal received, opened
        try:
            connection = await websocket.connect(url, retry_for=0, max_size=MAX_SIZE,
                                                 compression=None)
        except (OSError, websockets.WebSocketException):
            return
        opened += 1
        try:
            await connection.receive(10)
            received += 1
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
        connection.abort()

    await asyncio.gather(*(one() for _ in range(count)))
    emit(event="done", opened=opened, received=received)


def main():
    mode = sys.argv[1]
    if mode == "client":
        job = client(sys.argv[2])
    elif mode == "server":
        job = server()
    else:
        job = swarm(sys.argv[2], int(sys.argv[3]))
    try:
        websocket.run(job, LIFETIME)
    except (OSError, websockets.WebSocketException) as error:
        emit(event="close", code=None, reason=str(error))


if __name__ == "__main__":
    main()
