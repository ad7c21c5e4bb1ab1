"""Fixtures: the cooler simulator, coolwatch runs against it, and a WebSocket
client for the service.

Paths come from the environment (CTest sets them): COOLWATCH, the program;
PTCC_SIM_PROGRAM, the simulator; PTCC_SIM_PYTHONPATH, the simulated device
package and bridge module for the embedded interpreter; PYTHONPATH, the
package trelvik_testing.
"""

import os
import signal
import struct
import subprocess

import pytest

from trelvik_testing import websocket
from trelvik_testing.process import Program, free_port, sanitizer_clean

pytest_plugins = ["trelvik_testing.pytest_plugin"]

COOLWATCH = os.environ.get("COOLWATCH", "")
SIM_PROGRAM = os.environ.get("PTCC_SIM_PROGRAM", "")
SIM_PYTHONPATH = os.environ.get("PTCC_SIM_PYTHONPATH", "")

if not (os.access(COOLWATCH, os.X_OK) and os.path.exists(SIM_PROGRAM)):
    pytest.exit("set COOLWATCH and PTCC_SIM_PROGRAM (CTest does)", returncode=2)

# Throttle and time-out of the device package, ms: short for fast runs, but
# a generous time-out for a loaded machine.
FAST = ["-T", "1", "-O", "1000"]
RUN_TIMEOUT = 60


@pytest.fixture
def sim(start_sim):
    return start_sim("--time-scale", "20")


@pytest.fixture
def nomem_sim(start_sim):
    """A controller with a module but no LabM: half the service's period."""
    return start_sim("--module", "nomem", "--time-scale", "20")


def environment(sim=None):
    env = dict(os.environ, PYTHONPATH=SIM_PYTHONPATH, PYTHONDONTWRITEBYTECODE="1")
    if sim is not None:
        # Probing finds the simulator only.
        env["PTCC_PORTS"] = str(sim.dir / "tty*")
    else:
        env["PTCC_PORTS"] = "/nonexistent/tty*"
    return env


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


def run_front_end(scenario, timeout=150):
    """Runs a front end's coroutine, then closes its connections."""
    websocket.run(scenario, timeout)


def as_float_text(value):
    """The text the service decides "changed" by, for a float value."""
    return "%.6g" % struct.unpack("f", struct.pack("f", value))[0]


class Service(Program):
    """coolwatch --service against a simulator."""

    def __init__(self, sim, *options, device=True):
        self.port = free_port()
        args = [COOLWATCH, "--service=%d" % self.port, *options]
        if device:
            args[1:1] = ["-d", sim.link]
        super().__init__(args, env=environment(sim), stderr_path=sim.dir / "service.err")

    @property
    def banner(self):
        """The start-up line. The service prints it once its period is
        settled, after the first publication; this waits for it."""
        return self.out.line(0, RUN_TIMEOUT)

    def stop(self, sig=signal.SIGTERM):
        return super().stop(sig, 30)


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


async def connect(port, timeout=20):
    """Connects as soon as the service listens."""
    return await websocket.connect(
        "ws://127.0.0.1:%d" % port, retry_for=timeout, connection=websocket.ParameterClient,
        max_size=None, open_timeout=5, close_timeout=5, ping_interval=None)
