#!/usr/bin/python3
"""Helpers the updater's sandbox runs beside the program.

    ws_tools.py drive URL STEPS OUT   runs the steps of the JSON file STEPS
                                      against the WebSocket service at URL and
                                      writes every parameter received to OUT,
                                      one "name=value" line each (value as JSON)
    ws_tools.py syslog PATH OUT       a system-log socket at PATH; every
                                      datagram becomes a line of OUT

Steps: {"send": MESSAGE}  MESSAGE as a text frame
       {"wait": NAME}     read until a message carries NAME
       {"closed": true}   read until the service closes the connection
       {"connect": ORIGIN} a new connection, with that Origin header (null:
                          none); writes "handshake=STATUS" (101 when open,
                          0 when nothing answers); while it is not open the
                          steps up to the next "connect" are skipped
A first step other than "connect" works on a connection made without Origin.
"""
import asyncio
import json
import socket
import sys
import time

import websockets

from trelvik_testing import websocket

CONNECT_LIMIT = 30
STEP_LIMIT = 60
LIFETIME = 140
RECONNECT_LIMIT = 5


async def connect(url, origin=None, limit=CONNECT_LIMIT):
    return await websocket.connect(url, retry_for=limit, open_timeout=5, origin=origin)


async def drive(url, steps, out):
    connection = None
    if not steps or "connect" not in steps[0]:
        connection = await connect(url)
    # The service may still be starting for the first connection only.
    first = connection is None

    async def receive():
        names = []
        for name, param in (await connection.receive_json(STEP_LIMIT)).items():
            out.write("%s=%s\n" % (name, json.dumps(param.get("value"))))
            names.append(name)
        out.flush()
        return names

    for step in steps:
        if "connect" in step:
            if connection is not None:
                await connection.close()
            connection = None
            status = 0
            try:
                connection = await connect(url, step["connect"],
                                           CONNECT_LIMIT if first else RECONNECT_LIMIT)
                status = 101
            except websockets.WebSocketException as error:
                status = websocket.refused_status(error) or 0
            except (OSError, asyncio.TimeoutError):
                pass
            first = False
            out.write("handshake=%d\n" % status)
            out.flush()
        elif connection is None:
            continue
        elif "send" in step:
            await connection.send_json(step["send"])
        elif "wait" in step:
            while step["wait"] not in await receive():
                pass
        elif "closed" in step:
            try:
                while True:
                    await receive()
            except websockets.ConnectionClosed:
                pass
    if connection is not None:
        await connection.close()


def syslog(path, out):
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.bind(path)
    sink.settimeout(1)
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        try:
            data = sink.recv(65536)
        except socket.timeout:
            continue
        out.write(data.decode(errors="replace").rstrip("\0\n") + "\n")
        out.flush()


def main():
    with open(sys.argv[-1], "a") as out:
        if sys.argv[1] == "drive":
            with open(sys.argv[3]) as f:
                steps = json.load(f)
            websocket.run(drive(sys.argv[2], steps, out), LIFETIME)
        else:
            syslog(sys.argv[2], out)


if __name__ == "__main__":
    main()
