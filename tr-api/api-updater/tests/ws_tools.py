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

CONNECT_LIMIT = 30
STEP_LIMIT = 60
LIFETIME = 140
RECONNECT_LIMIT = 5


def refused_status(error):
    """The HTTP status of a refused handshake, or None."""
    status = getattr(error, "status_code", None)
    if status is None and getattr(error, "response", None) is not None:
        status = error.response.status_code
    return status


async def connect(url, origin=None, limit=CONNECT_LIMIT):
    deadline = time.monotonic() + limit
    while True:
        try:
            return await websockets.connect(url, open_timeout=5, origin=origin)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
            if refused_status(error) is not None or time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)


async def drive(url, steps, out):
    ws = None
    if not steps or "connect" not in steps[0]:
        ws = await connect(url)
    # The service may still be starting for the first connection only.
    first = ws is None

    async def receive():
        message = await asyncio.wait_for(ws.recv(), STEP_LIMIT)
        names = []
        for name, param in json.loads(message).items():
            out.write("%s=%s\n" % (name, json.dumps(param.get("value"))))
            names.append(name)
        out.flush()
        return names

    for step in steps:
        if "connect" in step:
            if ws is not None:
                await ws.close()
            ws = None
            status = 0
            try:
                ws = await connect(url, step["connect"],
                                   CONNECT_LIMIT if first else RECONNECT_LIMIT)
                status = 101
            except websockets.WebSocketException as error:
                status = refused_status(error) or 0
            except (OSError, asyncio.TimeoutError):
                pass
            first = False
            out.write("handshake=%d\n" % status)
            out.flush()
        elif ws is None:
            continue
        elif "send" in step:
            await ws.send(json.dumps(step["send"]))
        elif "wait" in step:
            while step["wait"] not in await receive():
                pass
        elif "closed" in step:
            try:
                while True:
                    await receive()
            except websockets.ConnectionClosed:
                pass
    if ws is not None:
        await ws.close()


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
            asyncio.run(asyncio.wait_for(drive(sys.argv[2], steps, out), LIFETIME))
        else:
            syslog(sys.argv[2], out)


if __name__ == "__main__":
    main()
