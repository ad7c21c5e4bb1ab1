# tcpradio's tests in a network and mount namespace of their own (root:
# ports 1001 and 1002): tcpradio-sim on the FPGA model, the real tcpradio
# against a sparse /dev/mem, plain TCP clients on loopback.
import os
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "testing"))
import sdr_harness  # noqa: E402
from sdr_harness import Model, Radio  # noqa: E402

sdr_harness.enter_namespaces()

SIM = os.environ["TCPRADIO_SIM"]
REAL = os.environ["TCPRADIO"]
PORTS = {1: 1001, 2: 1002}


def wait_listening(radio, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        if radio.proc.poll() is not None:
            raise AssertionError(f"program ended ({radio.proc.returncode}): {radio.stderr()}")
        try:
            # Connects and closes without a role word: the program drops it.
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing listens on port {port}")
            time.sleep(0.01)


@pytest.fixture
def model(tmp_path):
    return Model(tmp_path / "fpga")


@pytest.fixture
def start(tmp_path):
    """start(channel, model=..., program=..., env=...) -> Radio listening on
    the channel's port, stopped after the test; its standard error must hold
    no sanitizer report."""
    radios = []

    def run(channel=1, model=None, program=SIM):
        r = Radio(program, (str(channel),), tmp_path, model=model, wait=False)
        radios.append(r)
        wait_listening(r, PORTS[channel])
        return r

    yield run
    for r in radios:
        r.stop_clean()
