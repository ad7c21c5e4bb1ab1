"""coolwatch --service against the simulator, with a real WebSocket client."""

import asyncio
import json
import re
import signal
import socket
import time

import pytest
import websockets

from conftest import FAST, as_float_text, connect, run_coolwatch, run_front_end
from trelvik_testing.websocket import parameter_message as message

MONITOR = ["PTCC_T_DET", "PTCC_T_INT", "PTCC_I_TEC", "PTCC_U_TEC", "PTCC_I_SUP_P",
           "PTCC_I_SUP_N", "PTCC_U_SUP_P", "PTCC_U_SUP_N", "PTCC_I_FAN", "PTCC_TH_RES",
           "PTCC_PWM", "PTCC_SUPPLY_ON", "PTCC_FAN_ON", "PTCC_STATUS", "PTCC_STATUS_TEXT",
           "PTCC_STATUS_IS_ERROR"]
LABM_MONITOR = ["PTCC_LABM_U_SUP_P", "PTCC_LABM_U_SUP_N", "PTCC_LABM_U_FAN",
                "PTCC_LABM_I_TEC_P", "PTCC_LABM_I_TEC_N", "PTCC_LABM_TH1", "PTCC_LABM_TH2",
                "PTCC_LABM_U_DET", "PTCC_LABM_U_1ST", "PTCC_LABM_U_OUT", "PTCC_LABM_TEMP"]
PARAMS = ["PTCC_SETPOINT", "PTCC_I_TEC_MAX", "PTCC_SUP_U_P", "PTCC_SUP_U_N", "PTCC_PWM_SET",
          "PTCC_SUP_CTRL", "PTCC_FAN_CTRL", "PTCC_TEC_CTRL"]
LABM_PARAMS = ["PTCC_LABM_BIAS_U", "PTCC_LABM_BIAS_I", "PTCC_LABM_OFFSET", "PTCC_LABM_GAIN",
               "PTCC_LABM_GAIN_CODE", "PTCC_LABM_GAIN_KNOWN", "PTCC_LABM_VARACTOR",
               "PTCC_LABM_TRANS", "PTCC_LABM_COUPLING", "PTCC_LABM_BW"]
STATIC = ["PTCC_CONNECTED", "PTCC_PERIOD", "PTCC_VERSION", "PTCC_PROTOCOL", "PTCC_PORT",
          "PTCC_MODULE_TYPE", "PTCC_LABM_PRESENT", "PTCC_DEV_NAME", "PTCC_DEV_TYPE",
          "PTCC_DEV_SERIAL", "PTCC_DEV_FIRMWARE", "PTCC_DEV_HARDWARE", "PTCC_MOD_NAME",
          "PTCC_MOD_TYPE", "PTCC_MOD_SERIAL", "PTCC_DET_NAME", "PTCC_DET_SERIAL",
          "PTCC_COOL_TIME", "PTCC_SETPOINT_MIN", "PTCC_SETPOINT_MAX", "PTCC_I_TEC_MAX_MIN",
          "PTCC_I_TEC_MAX_MAX", "PTCC_SUP_U_P_MIN", "PTCC_SUP_U_P_MAX", "PTCC_SUP_U_N_MIN",
          "PTCC_SUP_U_N_MAX", "PTCC_PWM_MIN", "PTCC_PWM_MAX", "PTCC_LABM_GAINS",
          "PTCC_LABM_BIAS_U_MIN", "PTCC_LABM_BIAS_U_MAX", "PTCC_LABM_BIAS_I_MIN",
          "PTCC_LABM_BIAS_I_MAX", "PTCC_LABM_OFFSET_MIN", "PTCC_LABM_OFFSET_MAX",
          "PTCC_LABM_VARACTOR_MIN", "PTCC_LABM_VARACTOR_MAX"]
EVERYTHING = set(MONITOR + LABM_MONITOR + PARAMS + LABM_PARAMS + STATIC)

WAIT = 20  # seconds; bounded waits for events, generous for a loaded machine


def text_of(value_object):
    value, kind = value_object["value"], value_object["type"]
    if kind == "float":
        return as_float_text(value)
    if kind == "bool":
        return "1" if value else "0"
    return str(value)


async def ticking(client):
    """Waits until the service's period ticks run."""
    await client.until(lambda m: "PTCC_UPTIME" in m, WAIT, "the first tick")


async def closed(ws):
    """Reads until the service closes the connection."""
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed:
        return


async def refresh(client):
    await client.send(message(PTCC_REFRESH=(1, "int")))
    return await client.until(lambda m: "PTCC_VERSION" in m, WAIT, "the refresh")


def test_first_publication_and_labm_period(sim, start_service):
    # A slow throttle keeps the first publication going while the client
    # connects.
    service = start_service(sim, "-T", "200", "-O", "2000")

    async def scenario():
        client = await connect(service.port)
        first = await client.next_message(WAIT)
        assert set(first) == EVERYTHING
        types = {name: first[name]["type"] for name in first}
        assert types["PTCC_T_DET"] == "float" and types["PTCC_PWM"] == "uint"
        assert types["PTCC_STATUS"] == "int" and types["PTCC_SUPPLY_ON"] == "bool"
        assert types["PTCC_SUP_CTRL"] == "int" and types["PTCC_COOL_TIME"] == "uint"
        assert first["PTCC_VERSION"]["value"] == "3.03-903-307d7a67b"
        assert first["PTCC_DEV_FIRMWARE"] == {"value": "307", "type": "string"}
        assert first["PTCC_MODULE_TYPE"]["value"] == "LAB_M"
        assert first["PTCC_LABM_GAINS"]["value"] == "1,2,5,10,20,50,100,200,500,1000,2000,5000"
        assert first["PTCC_CONNECTED"]["value"] is True
        assert first["PTCC_PERIOD"] == {"value": 550, "type": "uint"}
        # Two commands per period with a LabM module.
        await client.value("PTCC_PERIOD", 1100, WAIT)
        await client.ws.close()

    run_front_end(scenario())
    assert ("[Warning] poll period raised from 550 to 1100 ms: 2 command(s) per period at "
            "550 ms each\n") in service.stderr()
    assert service.banner == "coolwatch service on port %d, poll period 1100 ms\n" % service.port


def test_record_fields_published_by_type(sim, start_service):
    # Distinct values where the table's members share a type.
    sim.ctl("set param.set.fan_ctrl 1")
    sim.ctl("set param.set.tec_ctrl 2")
    sim.ctl("set labm.set.offset -0.25")
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        state = await refresh(client)
        types = {name: state[name]["type"] for name in
                 MONITOR + LABM_MONITOR + PARAMS + LABM_PARAMS}
        expected = dict.fromkeys(MONITOR[:10] + LABM_MONITOR, "float")
        expected.update(PTCC_PWM="uint", PTCC_SUPPLY_ON="bool", PTCC_FAN_ON="bool",
                        PTCC_STATUS="int", PTCC_STATUS_TEXT="string",
                        PTCC_STATUS_IS_ERROR="bool")
        expected.update(dict.fromkeys(PARAMS[:4] + LABM_PARAMS[:4], "float"))
        expected.update(PTCC_PWM_SET="uint", PTCC_SUP_CTRL="int", PTCC_FAN_CTRL="int",
                        PTCC_TEC_CTRL="int", PTCC_LABM_GAIN_CODE="uint",
                        PTCC_LABM_GAIN_KNOWN="bool", PTCC_LABM_VARACTOR="uint",
                        PTCC_LABM_TRANS="int", PTCC_LABM_COUPLING="int", PTCC_LABM_BW="int")
        assert types == expected
        values = {name: state[name]["value"] for name in PARAMS + LABM_PARAMS}
        assert values == {
            "PTCC_SETPOINT": 230.0, "PTCC_I_TEC_MAX": 1.0, "PTCC_SUP_U_P": 12.0,
            "PTCC_SUP_U_N": -12.0, "PTCC_PWM_SET": 1000, "PTCC_SUP_CTRL": 0,
            "PTCC_FAN_CTRL": 1, "PTCC_TEC_CTRL": 2, "PTCC_LABM_BIAS_U": 0.5,
            "PTCC_LABM_BIAS_I": 0.0, "PTCC_LABM_OFFSET": -0.25, "PTCC_LABM_GAIN": 10.0,
            "PTCC_LABM_GAIN_CODE": 3, "PTCC_LABM_GAIN_KNOWN": True, "PTCC_LABM_VARACTOR": 128,
            "PTCC_LABM_TRANS": 0, "PTCC_LABM_COUPLING": 1, "PTCC_LABM_BW": 2}
        # The monitor as the device reports it: fan off, supply rails in force.
        assert (state["PTCC_FAN_ON"]["value"], state["PTCC_U_SUP_P"]["value"],
                state["PTCC_U_SUP_N"]["value"]) == (False, 12.0, -12.0)
        assert state["PTCC_LABM_U_FAN"]["value"] == 0.0

    run_front_end(scenario())


@pytest.mark.parametrize("module, options, period", [
    ("nomem", [], 550),                  # the floor of one command per period
    ("labm", ["--period=2000"], 2000),   # long enough for both monitor reads
])
def test_start_up_line_gives_the_period_in_force(start_sim, start_service, module, options,
                                                  period):
    sim = start_sim("--module", module, "--time-scale", "20")
    service = start_service(sim, *FAST, *options)
    assert service.banner == "coolwatch service on port %d, poll period %d ms\n" % (
        service.port, period)


def test_only_changes_are_sent(nomem_sim, start_service):
    sim = nomem_sim
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        last = {name: text_of(v) for name, v in (await refresh(client)).items()}
        uptimes = []
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline:
            try:
                msg = await client.next_message(deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            for name, value in msg.items():
                assert text_of(value) != last.get(name), name
                last[name] = text_of(value)
            assert not set(msg) & set(STATIC)
            if "PTCC_UPTIME" in msg:
                uptimes.append(msg["PTCC_UPTIME"]["value"])
        assert len(uptimes) >= 2 and uptimes == sorted(uptimes)

    run_front_end(scenario())


def test_writes_reach_the_device_and_come_back(sim, start_service):
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        await refresh(client)
        await client.send(message(PTCC_SET_SETPOINT=(231.5, "float")))
        await client.value("PTCC_SETPOINT", 231.5, WAIT)
        assert client.state["PTCC_LAST_ERROR_CODE"] == {"value": 0, "type": "int"}

        # Integers are numbers too; a double is no integer.
        await client.send(message(PTCC_SET_COOLER=(1.0, "double")))
        await client.send(message(PTCC_SET_SETPOINT=(240, "int")))
        await client.value("PTCC_SETPOINT", 240.0, WAIT)
        assert client.state["PTCC_TEC_CTRL"]["value"] == 0
        await client.send(message(PTCC_SET_COOLER=(1, "int"), PTCC_SET_FAN=(2, "uint")))
        await client.until(lambda m: client.get("PTCC_TEC_CTRL") == 1
                           and client.get("PTCC_FAN_CTRL") == 2,
                           WAIT, "cooler Off and fan On")

        # LabM settings, and a failing write reported with the device's reason.
        await client.send(message(PTCC_SET_LABM_GAIN=(100, "int"),
                                  PTCC_SET_LABM_COUPLING=(0, "int")))
        await client.until(lambda m: client.get("PTCC_LABM_GAIN_CODE") == 6
                           and client.get("PTCC_LABM_COUPLING") == 0,
                           WAIT, "gain 100 and AC coupling")
        await client.send(message(PTCC_SET_SUP_U_P=(20, "float")))
        msg = await client.until(lambda m: "PTCC_LAST_ERROR" in m, WAIT, "the error")
        assert re.fullmatch(r"Supply: .+ \(.*20.*\)", msg["PTCC_LAST_ERROR"]["value"])
        assert msg["PTCC_LAST_ERROR_CODE"]["value"] == 7  # out of range
        await client.send(message(PTCC_SET_SUP_U_N=(-9, "float")))
        await client.value("PTCC_SUP_U_N", -9.0, WAIT)
        assert client.state["PTCC_SUP_U_P"]["value"] == 12.0
        assert client.state["PTCC_LAST_ERROR"]["value"] == ""
        # The mode alone: both rails stay.
        await client.send(message(PTCC_SET_SUP_CTRL=(2, "int")))
        await client.value("PTCC_SUP_CTRL", 2, WAIT)
        assert (client.get("PTCC_SUP_U_P"), client.get("PTCC_SUP_U_N")) == (12.0, -9.0)

    run_front_end(scenario())


def test_status_texts_follow_the_status(nomem_sim, start_service):
    sim = nomem_sim
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        hot = (17, "Controller over temperature, internal sensor above 70 °C", True)
        # Codes met before come back with their texts too.
        for code, text, is_error in (
                hot, (20, "Fan current out of range, check the FAN connector", True),
                (0, "Cooler off", False), hot):
            sim.ctl("status %d" % code)
            await client.until(lambda m: m.get("PTCC_STATUS", {}).get("value") == code, WAIT,
                               "status %d" % code)
            assert client.get("PTCC_STATUS_TEXT") == text
            assert client.get("PTCC_STATUS_IS_ERROR") is is_error

    run_front_end(scenario())


def test_a_write_goes_before_the_pollers_next_command(start_sim, start_service):
    # The default throttle and period: the poller's two reads fill every
    # period, so the line is never idle. A fixed status leaves the service's
    # ticks nothing to ask the device package.
    sim = start_sim("--time-scale", "20", "-v")
    service = start_service(sim)

    def commands():
        """The verbs the simulator answered, in order."""
        return [line.split()[1] for line in sim.log().splitlines()
                if line.startswith("ptcc-sim: ") and " -> " in line]

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        sim.ctl("status 2")
        await client.until(lambda m: client.get("PTCC_STATUS") == 2, WAIT, "the fixed status")
        for i in range(8):
            # At phases across the period, not only right after a tick.
            await asyncio.sleep(i * 0.15)
            mark = len(commands())
            await client.send(message(PTCC_SET_SETPOINT=(240 + i, "float")))
            await client.value("PTCC_SETPOINT", 240.0 + i, WAIT)
            after = commands()[mark:]
            assert "SET" in after, after
            # Before the write: the poller's command under way when it came,
            # and at most one more begun while the service took it from its
            # queue.
            assert after.index("SET") <= 2, (i, after)

    run_front_end(scenario())


def test_writes_of_one_name_collapse_while_the_device_is_busy(sim, start_service):
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        # The unanswered setpoint write holds the service thread for the
        # time-out, while five current limits arrive.
        sim.ctl("silent on")
        await client.send(message(PTCC_SET_SETPOINT=(235, "float")))
        await asyncio.sleep(0.3)
        for amperes in (5, 6, 7, 8, 9):  # all out of range: each write would report
            await client.send(message(PTCC_SET_I_TEC_MAX=(amperes, "float")))
        await asyncio.sleep(0.1)
        sim.ctl("silent off")
        await client.until(lambda m: "Current limit" in m.get("PTCC_LAST_ERROR", {}).get(
            "value", ""), WAIT, "the current limit error")
        await client.send(message(PTCC_PING=(1, "int")))
        await client.until(lambda m: "PTCC_PONG" in m, WAIT, "the pong")
        errors = [m["PTCC_LAST_ERROR"]["value"] for m in client.messages
                  if "Current limit" in m.get("PTCC_LAST_ERROR", {}).get("value", "")]
        assert len(errors) == 1 and "9.0 outside" in errors[0], errors

    run_front_end(scenario())


def test_ticks_go_on_while_writes_stream_in(nomem_sim, start_service):
    # A slider dragged: a new setpoint every 100 ms, each write holding the
    # device for up to two 300 ms throttle waits. The period's publications
    # and the echoes must keep coming while it lasts.
    service = start_service(nomem_sim, "-T", "300", "-O", "2000")

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        deadline = time.monotonic() + 6
        during = []

        async def read():
            while time.monotonic() < deadline:
                try:
                    during.append(await client.next_message(deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    return

        reader = asyncio.create_task(read())
        i = 0
        while time.monotonic() < deadline:
            await client.send(message(PTCC_SET_SETPOINT=(230 + i % 20, "float")))
            i += 1
            await asyncio.sleep(0.1)
        await reader
        uptimes = [m for m in during if "PTCC_UPTIME" in m]
        echoes = [m for m in during if "PTCC_SETPOINT" in m]
        assert len(uptimes) >= 3 and len(echoes) >= 2, (len(uptimes), len(echoes))

    run_front_end(scenario())


def test_ticks_go_on_between_writes_queued_together(nomem_sim, start_service):
    # Six writes in one message: seconds of device commands at a 500 ms
    # throttle. The monitor goes on being published meanwhile; the changed
    # parameters come after the last write.
    service = start_service(nomem_sim, "-T", "500", "-O", "3000")

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        await refresh(client)
        await client.send(message(PTCC_SET_SETPOINT=(233, "float"), PTCC_SET_I_TEC_MAX=(1.5, "float"),
                                  PTCC_SET_PWM=(1500, "int"), PTCC_SET_FAN=(2, "int"),
                                  PTCC_SET_COOLER=(1, "int"), PTCC_SET_SUP_U_N=(-10, "float")))
        sent_at = len(client.messages)
        await client.until(lambda m: "PTCC_SETPOINT" in m, WAIT, "the setpoint's echo")
        before_echo = client.messages[sent_at:-1]
        await client.until(lambda m: (client.get("PTCC_SETPOINT"), client.get("PTCC_I_TEC_MAX"),
                                      client.get("PTCC_PWM_SET"), client.get("PTCC_FAN_CTRL"),
                                      client.get("PTCC_TEC_CTRL"), client.get("PTCC_SUP_U_N"))
                           == (233, 1.5, 1500, 2, 1, -10), WAIT, "all six written")
        assert len([m for m in before_echo if "PTCC_UPTIME" in m]) >= 2, before_echo

    run_front_end(scenario())


def test_ping_reconnect_and_refresh(sim, start_service):
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        for kind in ("int", "int", "uint"):
            await client.send(message(PTCC_PING=(7, kind)))
            msg = await client.until(lambda m: "PTCC_PONG" in m, WAIT, "the pong")
            assert msg["PTCC_PONG"] == {"value": "7", "type": "string"}
        for value, kind in ((1, "int"), (True, "bool")):
            await client.send(message(PTCC_REFRESH=(value, kind)))
            msg = await client.until(lambda m: "PTCC_VERSION" in m, WAIT, "the refresh")
            assert set(msg) >= EVERYTHING | {"PTCC_UPTIME"}
        # A forced reconnect while connected clears the last error.
        await client.send(message(PTCC_RECONNECT=(1, "int")))
        await client.until(lambda m: m.get("PTCC_LAST_ERROR") == {"value": "", "type": "string"},
                           WAIT, "the reconnect")

    run_front_end(scenario())


def test_disconnected_when_stale_and_back_on_reconnect(nomem_sim, start_service):
    sim = nomem_sim
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        await refresh(client)
        assert client.get("PTCC_PERIOD") == 550
        sim.ctl("silent on")
        silent_at = time.monotonic()
        await client.value("PTCC_CONNECTED", False, WAIT)
        # The stale limit with a 550 ms period is 3000 ms.
        assert time.monotonic() - silent_at > 2.5
        # The first attempt comes with the verdict.
        await client.until(lambda m: (client.get("PTCC_LAST_ERROR") or "").startswith(
            "Reconnect: "), WAIT, "the failed reconnect")
        assert client.get("PTCC_LAST_ERROR_CODE") == 4  # timed out
        sim.ctl("silent off")
        msg = await client.value("PTCC_CONNECTED", True, WAIT)
        assert msg["PTCC_LAST_ERROR"]["value"] == ""
        assert msg["PTCC_LAST_ERROR_CODE"]["value"] == 0
        # Fresh samples keep it connected past the stale limit.
        back_at = time.monotonic()
        while time.monotonic() - back_at < 4:
            await client.until(lambda m: "PTCC_UPTIME" in m, WAIT, "a tick")
        assert client.state["PTCC_CONNECTED"]["value"] is True

    run_front_end(scenario())


def test_service_starts_without_device_and_connects_later(nomem_sim, start_service):
    sim = nomem_sim
    sim.ctl("unplug")
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        msg = await client.until(lambda m: m.get("PTCC_LAST_ERROR", {}).get(
            "value", "").startswith("Reconnect: "), WAIT, "the failed reconnect")
        await refresh(client)
        assert client.get("PTCC_CONNECTED") is False
        sim.ctl("replug")
        await client.value("PTCC_CONNECTED", True, WAIT)
        await client.send(message(PTCC_REFRESH=(1, "int")))
        msg = await client.until(lambda m: "PTCC_VERSION" in m, WAIT, "the refresh")
        assert set(msg) >= set(MONITOR + PARAMS) | {"PTCC_DEV_NAME", "PTCC_SETPOINT_MAX"}
        assert msg["PTCC_MODULE_TYPE"]["value"] == "NOMEM"

    run_front_end(scenario())
    assert "[Error] Can't open PTCC controller: " in service.stderr()


def test_misuse_leaves_the_service_serving(nomem_sim, start_service):
    sim = nomem_sim
    service = start_service(sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        # A client that vanishes without a close handshake.
        gone = await connect(service.port)
        gone.ws.transport.abort()
        for text in ["not json", "[1,2]", '{"PTCC_SET_SETPOINT":5}',
                     message(NO_SUCH_NAME=(1, "int")),
                     message(PTCC_SET_SETPOINT=("250", "string")),
                     message(PTCC_SET_PWM=(True, "bool")),
                     message(PTCC_SET_PWM=(-1, "int")),
                     message(PTCC_SET_SETPOINT=(1e300, "double")),
                     message(PTCC_SET_LABM_TRANS=(9, "int"))]:
            await client.send(text)
        await client.ws.send(b"\xff\xfe binary garbage")
        # A flood of writes: the last one wins.
        for i in range(200):
            await client.send(message(PTCC_SET_SETPOINT=(200 + i % 50, "float")))
        await client.send(message(PTCC_SET_SETPOINT=(233, "float")))
        await client.value("PTCC_SETPOINT", 233.0, WAIT)
        await client.send(message(PTCC_PING=(3, "int")))
        await client.until(lambda m: "PTCC_PONG" in m, WAIT, "the pong")
        assert service.proc.poll() is None

    run_front_end(scenario())
    assert "Error parse json: not json" in service.stderr()


@pytest.mark.parametrize("how", ["PTCC_STOP int", "PTCC_STOP bool", "SIGTERM", "SIGINT"])
def test_clean_stop(nomem_sim, start_service, how):
    service = start_service(nomem_sim, *FAST)

    async def scenario():
        client = await connect(service.port)
        await ticking(client)
        if how == "PTCC_STOP int":
            await client.send(message(PTCC_STOP=(0, "int")))
        elif how == "PTCC_STOP bool":
            await client.send(message(PTCC_STOP=(False, "bool")))  # ignored
            await client.send(message(PTCC_PING=(1, "int")))
            await client.until(lambda m: "PTCC_PONG" in m, WAIT, "the pong")
            assert service.proc.poll() is None
            await client.send(message(PTCC_STOP=(True, "bool")))
        else:
            service.proc.send_signal(getattr(signal, how))
        await asyncio.wait_for(closed(client.ws), WAIT)

    run_front_end(scenario())
    assert service.proc.wait(WAIT) == 0


def test_port_in_use_is_an_error(nomem_sim):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = run_coolwatch("-d", nomem_sim.link, *FAST, "--service=%d" % port, sim=nomem_sim)
    assert proc.returncode == 255
    assert proc.stdout == ""  # never served, so no start-up line
    assert "[Error] Can't serve on port %d\n" % port in proc.stderr


def masked_text_frame(text):
    """A client's text frame (masked, as clients must)."""
    payload = text.encode()
    key = b"\x37\xfa\x21\x3d"
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + key + bytes(
        b ^ key[i % 4] for i, b in enumerate(payload))


def upgrade_with_writes(port, origin, *texts):
    """A page's upgrade request with its writes right behind it, in one go,
    as a hostile page can send them; returns the status line."""
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (port, origin)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(request + b"".join(masked_text_frame(t) for t in texts))
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


def test_pages_of_other_origins_cannot_drive_the_service(nomem_sim, start_service):
    sim = nomem_sim
    service = start_service(sim, *FAST)
    url = "ws://127.0.0.1:%d" % service.port
    setpoint = message(PTCC_SET_SETPOINT=(251.5, "float"))
    stop = message(PTCC_STOP=(1, "int"))

    async def scenario():
        program = await connect(service.port)  # no Origin: a program, as before
        await ticking(program)
        before = (await refresh(program))["PTCC_SETPOINT"]["value"]
        assert before != 251.5

        for origin in ("http://evil.example", "null",
                       "http://evil.example:%d" % service.port):  # the last: DNS rebinding
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(url, origin=origin, open_timeout=WAIT)
            assert refused.value.status_code == 403
            status = upgrade_with_writes(service.port, origin, setpoint, stop)
            assert status.startswith("HTTP/1.1 403 "), status

        # A page the board serves itself may.
        page = await websockets.connect(url, origin="http://localhost:8080", open_timeout=WAIT)
        try:
            await page.send(message(PTCC_PING=(5, "int")))
            while True:
                got = json.loads(await asyncio.wait_for(page.recv(), WAIT))
                if "PTCC_PONG" in got:
                    break
            assert got["PTCC_PONG"]["value"] == "5"
        finally:
            await page.close()

        # Nothing of the refused pages arrived: a write would have been
        # applied and published by the second tick after this pong, and the
        # service still answers.
        await program.send(message(PTCC_PING=(6, "int")))
        await program.until(lambda m: "PTCC_PONG" in m, WAIT, "the pong")
        for _ in range(2):
            await program.until(lambda m: "PTCC_UPTIME" in m, WAIT, "a tick")
        assert program.get("PTCC_SETPOINT") == before
        assert all(m.get("PTCC_SETPOINT", {}).get("value") != 251.5 for m in program.messages)
        assert service.proc.poll() is None

    run_front_end(scenario())
    errors = service.stderr()
    assert "[W] {websocket_server.cpp:" in errors and '"http://evil.example"' in errors, errors
