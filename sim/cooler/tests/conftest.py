import os
import sys
from pathlib import Path

import pytest

SIM_DIR = Path(__file__).resolve().parents[1]
SIM = SIM_DIR / "bin" / "ptcc-sim"
sys.path.insert(0, str(SIM_DIR / "python"))
# The shared test support, found from here like the packages above: CMake
# configures this directory before the one that names its path.
sys.path.insert(0, str(SIM_DIR.parents[1] / "testing" / "python"))

pytest_plugins = ["trelvik_testing.pytest_plugin"]

TIMEOUT = 1.0  # device response time-out in tests, seconds; generous for loaded machines


@pytest.fixture
def sim_program():
    return str(SIM)


@pytest.fixture
def sim(start_sim):
    # ttySIM1: probing lists it after silent_port.
    return start_sim(name="ttySIM1")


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
