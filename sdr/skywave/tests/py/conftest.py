# skywave's tests in a network and mount namespace of their own (root):
# skywave-sim on the FPGA model, the real skywave against a sparse /dev/mem,
# the boxes on the emulated I2C bus, /dev/ttyPS1 on a pseudo-terminal.
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "testing"))
import sdr_harness  # noqa: E402
from sdr_harness import Model, Radio  # noqa: E402

sdr_harness.enter_namespaces()

from board_emu import Board  # noqa: E402  (on PYTHONPATH from CMake)

SIM = os.environ["SKYWAVE_SIM"]
REAL = os.environ["SKYWAVE"]
BOXES = (0x20, 0x21, 0x22, 0x23, 0x28, 0x60, 0x61, 0x40, 0x55, 0x1A)


@pytest.fixture
def model(tmp_path):
    return Model(tmp_path / "fpga")


def make_board(root, present=()):
    board = Board(root)
    board.i2c_bus(0)
    for addr in present:
        board.i2c_device(0, addr, "recorder")
    return board


@pytest.fixture
def start(tmp_path):
    """start(model=..., board=..., program=..., args=...) -> Radio, stopped
    after the test; its standard error must hold no sanitizer report."""
    radios = []

    def run(model=None, board=None, program=SIM, args=("1",) * 6, wait=True):
        r = Radio(program, args, tmp_path, model=model, board=board, wait=wait)
        radios.append(r)
        return r

    yield run
    for r in radios:
        r.stop_clean()


@pytest.fixture
def pty():
    master = sdr_harness.bind_pty()
    yield master
    sdr_harness.unbind_pty(master)
