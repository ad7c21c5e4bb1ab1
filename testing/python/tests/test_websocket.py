"""The WebSocket helpers against real servers on loopback."""

import asyncio
import http
import json
import threading
import time

import pytest
import websockets

from trelvik_testing import websocket
from trelvik_testing.process import free_port, wait_for


@pytest.fixture
def start_server():
    """start(handler, port=0, **options) serves on a thread of its own, as
    a program under test would; returns the port."""
    running = []

    def start(handler, port=0, **options):
        loop = asyncio.new_event_loop()
        ready = threading.Event()
        state = {}

        async def main():
            state["stop"] = loop.create_future()
            async with websocket.serve(handler, port=port, **options) as bound:
                state["port"] = bound
                ready.set()
                await state["stop"]

        thread = threading.Thread(target=loop.run_until_complete, args=(main(),), daemon=True)
        thread.start()
        assert ready.wait(10), "the server did not start"
        running.append((loop, state, thread))
        return state["port"]

    yield start
    for loop, state, thread in running:
        loop.call_soon_threadsafe(state["stop"].set_result, None)
        thread.join(10)


async def echo(connection):
    async for message in connection.until_closed():
        await connection.send(message)


def test_connect_waits_until_the_far_end_listens(start_server):
    port = free_port()
    later = threading.Timer(0.5, start_server, (echo,), {"port": port})
    later.start()

    async def scenario():
        start = time.monotonic()
        client = await websocket.connect("ws://127.0.0.1:%d" % port, retry_for=10)
        waited = time.monotonic() - start
        await client.send_json({"a": [1]})
        return waited, await client.receive_json(5)

    try:
        waited, answer = websocket.run(scenario(), 20)
    finally:
        later.join()
    assert waited >= 0.4 and answer == {"a": [1]}


def test_connect_gives_up_at_its_deadline():
    url = "ws://127.0.0.1:%d" % free_port()  # nobody listens
    start = time.monotonic()
    with pytest.raises(OSError):
        websocket.run(websocket.connect(url, retry_for=0.5), 20)
    assert 0.4 <= time.monotonic() - start < 5


def test_a_refused_handshake_is_raised_at_once(start_server):
    async def refuse(path, headers):
        return http.HTTPStatus.FORBIDDEN, [], b"not you\n"

    port = start_server(echo, process_request=refuse)
    start = time.monotonic()
    with pytest.raises(websockets.WebSocketException) as refused:
        websocket.run(websocket.connect("ws://127.0.0.1:%d" % port, retry_for=10), 20)
    assert websocket.refused_status(refused.value) == 403
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("overrun", [False, True])
def test_run_closes_what_the_scenario_left_open(start_server, overrun):
    closes = []

    async def record(connection):
        async for _ in connection.until_closed():
            pass
        closes.append(connection.close_code)

    port = start_server(record)

    async def scenario():
        for _ in range(2):
            await websocket.connect("ws://127.0.0.1:%d" % port)
        if overrun:
            await asyncio.sleep(30)

    if overrun:
        # Time enough for both connections on a loaded machine; the
        # scenario's sleep outlasts it.
        with pytest.raises(asyncio.TimeoutError):
            websocket.run(scenario(), 3)
    else:
        websocket.run(scenario(), 20)
    wait_for(lambda: len(closes) == 2, 10, "both closes")
    assert closes == [1000, 1000]


def test_parameter_client_keeps_messages_and_state(start_server):
    async def publish(connection):
        for name, value in (("A", 1), ("B", 2), ("A", 3)):
            await connection.send(json.dumps({name: {"value": value, "type": "int"}}).encode())
        async for _ in connection.until_closed():
            pass

    port = start_server(publish)

    async def scenario():
        client = await websocket.connect("ws://127.0.0.1:%d" % port,
                                         connection=websocket.ParameterClient)
        assert await client.value("B", 2, 5) == {"B": {"value": 2, "type": "int"}}
        assert client.get("A") == 1 and client.get("C") is None
        await client.until(lambda m: "A" in m, 5, "the second A")
        assert client.get("A") == 3 and len(client.messages) == 3
        start = time.monotonic()
        with pytest.raises(AssertionError, match="^timed out waiting for C = 4$"):
            await client.value("C", 4, 0.3)
        assert time.monotonic() - start < 5

    websocket.run(scenario(), 20)
