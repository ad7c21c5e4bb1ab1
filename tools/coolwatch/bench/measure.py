#!/usr/bin/python3
"""Figures of the cooler service, against the cooler simulator:

1. write latency: from a front end's PTCC_SET_SETPOINT leaving the client to
   the command reaching the (simulated) device, and to the new PTCC_SETPOINT
   coming back to the client (the echo), for the fast throttle of the tests
   and for the device package's default throttle;
2. idle CPU use of the service (no front end, default settings).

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

    def first_after(self, verb, since):
        for when, line in self.sim.err.timed():
            # "ptcc-sim: VERB -> b'...'" once the command is handled.
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "->" and parts[1] == verb and when >= since:
                return when
        return None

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
