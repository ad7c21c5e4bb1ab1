#!/usr/bin/python3
"""Figures of the cooler service, against the cooler simulator:

1. write latency: from a front end's PTCC_SET_SETPOINT leaving the client to
   the command reaching the (simulated) device, and to the new PTCC_SETPOINT
   coming back to the client (the echo), for the fast throttle of the tests
   and for the device package's default throttle;
2. the same at the default throttle with three front ends writing at once
   (setpoint, LabM offset, current limit: the first, second and third write
   to reach the device), and beside a front end asking for the full state
   (PTCC_REFRESH) every 20 ms; with the gaps between the poller's monitor
   reads at the device and between the service's publications (PTCC_UPTIME
   is sent on change only, so the monitor's t_det stands for them);
3. idle CPU use of the service (no front end, default settings).

    measure.py [--coolwatch PATH] [--writes N] [--idle-seconds S]

Defaults to the release build in build/release (or build/cw-release).
"""

import argparse
import asyncio
import json
import math
import os
import random
import statistics
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM_DIR = os.path.join(ROOT, "sim", "cooler")
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))

from trelvik_testing import websocket  # noqa: E402
from trelvik_testing.process import Program, free_port  # noqa: E402
from trelvik_testing.simulator import Simulator  # noqa: E402


def default_coolwatch():
    for build in ("release", "cw-release"):
        path = os.path.join(ROOT, "build", build, "tools", "coolwatch", "coolwatch")
        if os.access(path, os.X_OK):
            return path
    return None


class Bench:
    """A simulator logging its traffic, and the service against it."""

    def __init__(self, coolwatch, directory, service_options):
        # The traffic log in memory: each line's arrival time is when the
        # simulator handled the command.
        self.sim = Simulator(os.path.join(SIM_DIR, "bin", "ptcc-sim"), directory, ["-v"],
                             noise=True, log_file=False)
        self.port = free_port()
        env = dict(os.environ, PYTHONPATH=os.path.join(SIM_DIR, "python"))
        self.service = Program(
            [coolwatch, "-d", self.sim.link, "--service=%d" % self.port, *service_options],
            env=env)

    def handled(self, verbs, since):
        """Times of the commands of these verbs handled from `since` on."""
        times = []
        for when, line in self.sim.err.timed():
            # "ptcc-sim: VERB -> b'...'" once the command is handled.
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "->" and parts[1] in verbs and when >= since:
                times.append(when)
        return times

    def first_after(self, verb, since):
        times = self.handled((verb,), since)
        return times[0] if times else None

    def stop(self):
        for program in (self.service, self.sim):
            program.stop(timeout=20)


async def write_latencies(bench, count, spacing):
    client = await websocket.connect("ws://127.0.0.1:%d" % bench.port, retry_for=20)
    setpoints = []  # (arrival time, value) of every PTCC_SETPOINT received

    async def drain():
        # Unread messages would stop the client reading, pongs included.
        async for raw in client.until_closed():
            now = time.monotonic()
            value = json.loads(raw).get("PTCC_SETPOINT")
            if value is not None:
                setpoints.append((now, value["value"]))

    def echoed(value, since):
        for when, v in setpoints:
            if when >= since and v == value:
                return when
        return None

    reader = asyncio.create_task(drain())
    # Let the first publication and the poller settle.
    await asyncio.sleep(10)
    latencies = []
    echoes = []
    for i in range(count):
        # Random phase against the service loop and the poller; far enough
        # apart for the device to be idle again (each write costs a SET and
        # the parameter read that republishes it).
        await asyncio.sleep(random.uniform(*spacing))
        # Neighbouring writes differ, so each echo is a change the service sends.
        value = 225 + i % 10
        sent = time.monotonic()
        await client.send(websocket.parameter_message(PTCC_SET_SETPOINT=(value, "float")))
        arrived = echo = None
        while (arrived is None or echo is None) and time.monotonic() - sent < 10:
            await asyncio.sleep(0.002)
            arrived = arrived or bench.first_after("SET", sent)
            echo = echo or echoed(value, sent)
        if arrived is not None:
            latencies.append((arrived - sent) * 1000)
        if echo is not None:
            echoes.append((echo - sent) * 1000)
    await client.close()
    await reader
    return latencies, echoes


async def concurrent_latencies(bench, count, refresher):
    """Three writers at once, or one writer beside a reader of the full
    state. Returns the latencies to the device of the first, second and third
    write command after a round's messages left, the echoes of each name, and
    the gaps between MON commands and between t_det publications."""
    clients = [await websocket.connect("ws://127.0.0.1:%d" % bench.port, retry_for=20)
               for _ in range(3)]
    received = {}  # name -> [(arrival, value)]

    async def drain(client):
        async for raw in client.until_closed():
            now = time.monotonic()
            for name, value in json.loads(raw).items():
                if client is clients[0] or name != "PTCC_T_DET":
                    received.setdefault(name, []).append((now, value["value"]))

    readers = [asyncio.create_task(drain(c)) for c in clients]
    await asyncio.sleep(10)
    start = time.monotonic()
    running = True

    async def refresh():
        while running:
            await clients[1].send(websocket.parameter_message(PTCC_REFRESH=(1, "int")))
            await asyncio.sleep(0.02)

    spam = asyncio.create_task(refresh()) if refresher else None

    def echoed(name, value, since):
        for when, v in received.get(name, []):
            if when >= since and abs(v - value) < 1e-4:
                return when
        return None

    device = [[], [], []]
    echoes = [[], [], []]
    for i in range(count):
        await asyncio.sleep(random.uniform(5.0, 6.5))
        writes = [("PTCC_SET_SETPOINT", "PTCC_SETPOINT", 225 + i % 10)]
        if not refresher:
            writes += [("PTCC_SET_LABM_OFFSET", "PTCC_LABM_OFFSET", round(-0.5 + i % 10 * 0.1, 1)),
                       ("PTCC_SET_I_TEC_MAX", "PTCC_I_TEC_MAX", round(0.5 + i % 5 * 0.1, 1))]
        sent = time.monotonic()
        await asyncio.gather(*[client.send(websocket.parameter_message(**{w[0]: (w[2], "float")}))
                               for client, w in zip(clients if not refresher else clients[:1], writes)])
        arrived, back = [], [None] * len(writes)
        while time.monotonic() - sent < 20:
            await asyncio.sleep(0.005)
            arrived = bench.handled(("SET", "LSET"), sent)
            back = [b or echoed(w[1], w[2], sent) for b, w in zip(back, writes)]
            if len(arrived) >= len(writes) and all(back):
                break
        for j in range(len(writes)):
            if j < len(arrived):
                device[j].append((arrived[j] - sent) * 1000)
            if back[j] is not None:
                echoes[j].append((back[j] - sent) * 1000)
    running = False
    if spam:
        await spam
    polls = bench.handled(("MON",), start)
    published = [when for when, _ in received.get("PTCC_T_DET", []) if when >= start]
    for client in clients:
        await client.close()
    for reader in readers:
        await reader
    gaps = lambda times: [(b - a) * 1000 for a, b in zip(times, times[1:])]  # noqa: E731
    return device, echoes, gaps(polls), gaps(published)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, fraction):
    """Nearest rank of sorted values."""
    return values[max(0, math.ceil(fraction * len(values)) - 1)]


def summary(values):
    if not values:
        return "n=0"
    values = sorted(values)
    return "n=%d median %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms, min %.1f ms" % (
        len(values), statistics.median(values), percentile(values, 0.9),
        percentile(values, 0.99), values[-1], values[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--coolwatch", default=default_coolwatch())
    ap.add_argument("--writes", type=int, default=20)
    ap.add_argument("--idle-seconds", type=float, default=30)
    args = ap.parse_args()
    if not args.coolwatch:
        sys.exit("no coolwatch build found; pass --coolwatch")

    for label, options, spacing in (
            ("throttle 1 ms (-T 1)", ["-T", "1", "-O", "1000"], (0.8, 1.6)),
            ("default throttle 550 ms", [], (3.0, 4.5)),
            ("default throttle 550 ms, --period=2200", ["--period=2200"], (3.0, 4.5))):
        with tempfile.TemporaryDirectory(prefix="cw-bench-") as tmp:
            bench = Bench(args.coolwatch, tmp, options)
            try:
                latencies, echoes = asyncio.run(write_latencies(bench, args.writes, spacing))
            finally:
                bench.stop()
        print("write to device, %s: %s" % (label, summary(latencies)), flush=True)
        print("write to echo, %s: %s" % (label, summary(echoes)), flush=True)

    for label, refresher in (("three writers at once", False),
                             ("a writer beside PTCC_REFRESH every 20 ms", True)):
        with tempfile.TemporaryDirectory(prefix="cw-bench-") as tmp:
            bench = Bench(args.coolwatch, tmp, [])
            try:
                device, echoes, polls, published = asyncio.run(
                    concurrent_latencies(bench, args.writes, refresher))
            finally:
                bench.stop()
        for j, name in enumerate(("first", "second", "third")):
            if device[j] or echoes[j]:
                print("%s, default throttle: %s write to device: %s" % (label, name, summary(device[j])))
                print("%s, default throttle: echo of the %s name: %s" % (label, name, summary(echoes[j])))
        print("%s: gaps between monitor reads at the device: %s" % (label, summary(polls)))
        if not refresher:  # a refresh resends the monitor too
            print("%s: gaps between monitor publications: %s" % (label, summary(published)))
        sys.stdout.flush()

    with tempfile.TemporaryDirectory(prefix="cw-bench-") as tmp:
        bench = Bench(args.coolwatch, tmp, [])
        try:
            time.sleep(12)  # first publication done, poller running
            start_cpu, start = cpu_seconds(bench.service.pid), time.monotonic()
            time.sleep(args.idle_seconds)
            used = cpu_seconds(bench.service.pid) - start_cpu
            elapsed = time.monotonic() - start
        finally:
            bench.stop()
    print("idle service (LabM module, period 1100 ms, no front end): %.2f %% of one core "
          "(%.2f s CPU in %.0f s)" % (100 * used / elapsed, used, elapsed))


if __name__ == "__main__":
    main()
