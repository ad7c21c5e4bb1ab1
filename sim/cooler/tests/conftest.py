import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

SIM_DIR = Path(__file__).resolve().parents[1]
SIM = SIM_DIR / "bin" / "ptcc-sim"
sys.path.insert(0, str(SIM_DIR / "python"))

TIMEOUT = 1.0  # device response time-out in tests, seconds; generous for loaded machines


def wait_for(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Sim:
    """A running simulator process with its link and control socket."""

    def __init__(self, directory, name, options):
        self.link = str(directory / name)
        self.control_path = str(directory / ("ctl-" + name))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SIM), "--link", self.link,
             "--control", self.control_path, "--no-noise", *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        wait_for(lambda: os.path.exists(self.control_path) and os.path.islink(self.link),
                 what="simulator start")

    def ctl(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control_path)
            s.sendall(command.encode() + b"\n")
            reply = s.makefile().readline().strip()
        assert reply.startswith("ok"), reply
        return reply[2:].strip()

    def state(self):
        return json.loads(self.ctl("state"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def start_sim(tmp_path):
    started = []

    def start(*options, name="ttySIM1"):
        sim = Sim(tmp_path, name, options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim()


@pytest.fixture
def bridge():
    import tr_ptcc_bridge
    tr_ptcc_bridge.set_throttle(0.0)
    tr_ptcc_bridge.set_timeout(TIMEOUT)
    yield tr_ptcc_bridge
    tr_ptcc_bridge.close_device()


@pytest.fixture
def opened(bridge, sim):
    bridge.open_device(sim.link, 57600)
    return bridge


@pytest.fixture
def silent_port(tmp_path):
    """A pseudo-terminal nobody answers on, under a probing-friendly name."""
    master, slave = os.openpty()
    link = tmp_path / "ttySIM0"
    link.symlink_to(os.ttyname(slave))
    yield str(link)
    os.close(master)
    os.close(slave)
