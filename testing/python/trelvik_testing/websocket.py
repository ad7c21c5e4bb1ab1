"""WebSocket front ends and peers for tests, on Debian's python3-websockets.

connect() opens a client connection as soon as the far end listens, serve()
listens on loopback, and run() runs a front end's coroutine to a deadline and
closes what it opened. Connection wraps either side of a connection;
ParameterClient speaks the services' JSON parameter messages.

One event loop at a time: connect() notes its connections for the run() that
is under way.
"""

import asyncio
import contextlib
import json
import time

import websockets

# Between attempts while the far end is not listening yet.
RETRY_INTERVAL = 0.05

_opened = []  # by connect() during the current run()


def refused_status(error):
    """The HTTP status of a refused handshake, or None."""
    status = getattr(error, "status_code", None)
    if status is None and getattr(error, "response", None) is not None:
        status = error.response.status_code
    return status


class Connection:
    """One WebSocket connection, client or server side; `ws` is the
    websockets protocol object."""

    def __init__(self, ws):
        self.ws = ws

    @property
    def close_code(self):
        return self.ws.close_code

    @property
    def close_reason(self):
        return self.ws.close_reason

    async def send(self, data):
        """A text frame for str, a binary frame for bytes."""
        await self.ws.send(data)

    async def send_json(self, value):
        await self.ws.send(json.dumps(value))

    async def receive(self, timeout):
        """The next message, str or bytes; asyncio.TimeoutError after the
        timeout, websockets.ConnectionClosed once the connection is closed."""
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def receive_json(self, timeout):
        """The next message (text or binary), decoded as JSON."""
        return json.loads(await self.receive(timeout))

    async def until_closed(self):
        """Yields every message until the connection closes."""
        try:
            async for message in self.ws:
                yield message
        except websockets.ConnectionClosed:
            pass

    async def close(self, code=1000, reason="", timeout=10):
        """The closing handshake; a far end that is gone or slow is no error."""
        try:
            await asyncio.wait_for(self.ws.close(code=code, reason=reason), timeout)
        except (asyncio.TimeoutError, OSError, websockets.WebSocketException):
            pass

    def abort(self):
        """Drops the connection without a closing handshake."""
        self.ws.transport.abort()


async def connect(url, *, retry_for=20, connection=Connection, **options):
    """A connection(ws) to url, made as soon as the far end listens: attempts
    go on for retry_for seconds (0: one attempt). A refused handshake (one
    answered with an HTTP status) is raised at once. options go to
    websockets.connect: origin, max_size, open_timeout, ..."""
    deadline = time.monotonic() + retry_for
    while True:
        try:
            ws = await websockets.connect(url, **options)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
            if refused_status(error) is not None or time.monotonic() >= deadline:
                raise
            await asyncio.sleep(RETRY_INTERVAL)
            continue
        opened = connection(ws)
        _opened.append(opened)
        return opened


@contextlib.asynccontextmanager
async def serve(handler, host="127.0.0.1", port=0, *, connection=Connection, **options):
    """Listens on host:port (0: a free port) and runs handler(connection(ws))
    for each client; yields the port. options go to websockets.serve."""
    async def accept(ws, *_):
        await handler(connection(ws))

    async with websockets.serve(accept, host, port, **options) as server:
        yield next(iter(server.sockets)).getsockname()[1]


def run(scenario, timeout):
    """Runs the coroutine scenario in a new event loop to its end or to the
    timeout (asyncio.TimeoutError), then closes every connection connect()
    made meanwhile; returns the scenario's result."""
    async def main():
        try:
            return await asyncio.wait_for(scenario, timeout)
        finally:
            while _opened:
                await _opened.pop().close()

    return asyncio.run(main())


def parameter_message(**params):
    """A parameter message as text: name=(value, type) pairs."""
    return json.dumps({name: {"value": v, "type": t} for name, (v, t) in params.items()})


class ParameterClient(Connection):
    """A front end of a service's parameter messages, {name: {"value",
    "type"}} in binary frames: keeps every message received and the latest
    value object of each name."""

    def __init__(self, ws):
        super().__init__(ws)
        self.messages = []  # each a dict name -> {"value", "type"}
        self.state = {}     # latest value object per name

    def get(self, name):
        """The latest value received under the name, None if none yet."""
        return self.state.get(name, {}).get("value")

    async def next_message(self, timeout):
        raw = await self.receive(timeout)
        assert isinstance(raw, bytes), "the server sends binary frames"
        msg = json.loads(raw.decode("utf-8"))
        self.messages.append(msg)
        self.state.update(msg)
        return msg

    async def until(self, predicate, timeout, what):
        """Reads messages until predicate(message) holds; returns that
        message."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for " + what)
            try:
                msg = await self.next_message(left)
            except asyncio.TimeoutError:
                raise AssertionError("timed out waiting for " + what) from None
            if predicate(msg):
                return msg

    async def value(self, name, expected, timeout, what=None):
        """Reads until a message gives the name the expected value."""
        return await self.until(
            lambda m: name in m and m[name]["value"] == expected, timeout,
            what or "%s = %r" % (name, expected))


__all__ = ["refused_status", "Connection", "connect", "serve", "run", "parameter_message",
           "ParameterClient", "RETRY_INTERVAL"]
