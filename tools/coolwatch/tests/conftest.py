"""Fixtures: the cooler simulator, coolwatch runs against it, and a WebSocket
client for the service.

Paths come from the environment (CTest sets them): COOLWATCH, the program;
PTCC_SIM_PROGRAM, the simulator; PTCC_SIM_PYTHONPATH, the simulated device
package and bridge module for the embedded interpreter.
"""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import time

import pytest
import websockets

COOLWATCH = os.environ.get("COOLWATCH", "")
SIM_PROGRAM = os.environ.get("PTCC_SIM_PROGRAM", "")
SIM_PYTHONPATH = os.environ.get("PTCC_SIM_PYTHONPATH", "")

if not (os.access(COOLWATCH, os.X_OK) and os.path.exists(SIM_PROGRAM)):
    pytest.exit("set COOLWATCH and PTCC_SIM_PROGRAM (CTest does)", returncode=2)

# Throttle and time-out of the device package, ms: short for fast runs, but
# a generous time-out for a loaded machine.
FAST = ["-T", "1", "-O", "1000"]
RUN_TIMEOUT = 60


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Sim:
    """A cooler simulator on a pseudo-terminal, with its control socket."""

    def __init__(self, directory, options):
        self.dir = directory
        self.link = str(directory / "ttySIM0")
        self.control = str(directory / "ctl")
        self.log_path = directory / "sim.log"
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SIM_PROGRAM, "--link", self.link, "--control", self.control,
             "--no-noise", *options],
            stdout=subprocess.DEVNULL, stderr=self._log)
        wait_for(lambda: os.path.islink(self.link) and os.path.exists(self.control)
                 or self.proc.poll() is not None, 15, "the simulator")
        assert self.proc.poll() is None, self.log_path.read_text()

    def ctl(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control)
            s.sendall(command.encode() + b"\n")
            reply = s.makefile(encoding="utf-8").readline().strip()
        assert reply.startswith("ok"), (command, reply)
        return reply[2:].strip()

    def state(self):
        return json.loads(self.ctl("state"))

    def log(self):
        return self.log_path.read_text()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._log.close()


def environment(sim=None):
    env = dict(os.environ, PYTHONPATH=SIM_PYTHONPATH, PYTHONDONTWRITEBYTECODE="1")
    if sim is not None:
        # Probing finds the simulator only.
        env["PTCC_PORTS"] = str(sim.dir / "tty*")
    else:
        env["PTCC_PORTS"] = "/nonexistent/tty*"
    return env


def sanitizer_clean(stderr):
    return "ERROR: AddressSanitizer" not in stderr and "runtime error:" not in stderr \
        and "ERROR: LeakSanitizer" not in stderr


def run_coolwatch(*args, sim=None, raw=False):
    """Runs coolwatch to its end; stdout and stderr as text (stdout as bytes
    with raw)."""
    proc = subprocess.run([COOLWATCH, *args], env=environment(sim), capture_output=True,
                          timeout=RUN_TIMEOUT)
    stderr = proc.stderr.decode("utf-8", "replace")
    assert sanitizer_clean(stderr), stderr
    proc.stderr = stderr
    if not raw:
        proc.stdout = proc.stdout.decode("utf-8")
    return proc


@pytest.fixture
def start_sim(tmp_path):
    sims = []

    def start(*options):
        sim = Sim(tmp_path, options)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim("--time-scale", "20")


@pytest.fixture
def nomem_sim(start_sim):
    """A controller with a module but no LabM: half the service's period."""
    return start_sim("--module", "nomem", "--time-scale", "20")


def run_front_end(scenario, timeout=150):
    """Runs a front end's coroutine, then closes its connections."""
    async def main():
        try:
            await asyncio.wait_for(scenario, timeout)
        finally:
            while CLIENTS:
                await CLIENTS.pop().close()
    asyncio.run(main())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_float_text(value):
    """The text the service decides "changed" by, for a float value."""
    return "%.6g" % struct.unpack("f", struct.pack("f", value))[0]


class Service:
    """coolwatch --service against a simulator."""

    def __init__(self, sim, *options, device=True):
        self.port = free_port()
        args = [COOLWATCH, "--service=%d" % self.port, *options]
        if device:
            args[1:1] = ["-d", sim.link]
        self.stderr_path = sim.dir / "service.err"
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(args, env=environment(sim), stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)
        self._banner = None

    @property
    def banner(self):
        """The start-up line. The service prints it once its period is
        settled, after the first publication; this waits for it."""
        if self._banner is None:
            self._banner = self.proc.stdout.readline()
        return self._banner

    def stderr(self):
        # Logged messages from front ends may hold any bytes.
        return self.stderr_path.read_text(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self._stderr.close()


@pytest.fixture
def start_service():
    services = []

    def start(sim, *options, **kwargs):
        service = Service(sim, *options, **kwargs)
        services.append(service)
        return service

    yield start
    for service in services:
        assert service.stop() == 0
        assert sanitizer_clean(service.stderr()), service.stderr()


def message(**params):
    """A parameter message: name=(value, type) pairs."""
    return json.dumps({name: {"value": v, "type": t} for name, (v, t) in params.items()})


class Client:
    """A front end: collects every message the service sends."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = []  # each a dict name -> {"value", "type"}
        self.state = {}     # latest value object per name

    def get(self, name):
        """The latest value received under the name, None if none yet."""
        return self.state.get(name, {}).get("value")

    async def send(self, text):
        await self.ws.send(text)

    async def close(self):
        try:
            await asyncio.wait_for(self.ws.close(), 10)
        except (asyncio.TimeoutError, OSError, websockets.WebSocketException):
            pass

    async def next_message(self, timeout):
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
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
        return await self.until(
            lambda m: name in m and m[name]["value"] == expected, timeout,
            what or "%s = %r" % (name, expected))


CLIENTS = []


async def connect(port, timeout=20):
    """Connects as soon as the service listens."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            ws = await websockets.connect("ws://127.0.0.1:%d" % port, max_size=None,
                                          open_timeout=5, close_timeout=5,
                                          ping_interval=None)
            CLIENTS.append(Client(ws))
            return CLIENTS[-1]
        except (OSError, asyncio.TimeoutError):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.02)
