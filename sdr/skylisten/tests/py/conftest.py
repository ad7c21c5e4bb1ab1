# skylisten's tests in a network and mount namespace of their own (root):
# skylisten-sim on the FPGA model, the real skylisten against a sparse
# /dev/mem, the Protocol 1 client on loopback.
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "testing"))
import sdr_harness  # noqa: E402
from sdr_harness import Model, Radio  # noqa: E402

sdr_harness.enter_namespaces()

SIM = os.environ["SKYLISTEN_SIM"]
REAL = os.environ["SKYLISTEN"]
ARGS = ("1",) * 8


@pytest.fixture
def model(tmp_path):
    return Model(tmp_path / "fpga")


@pytest.fixture
def start(tmp_path):
    """start(model=..., program=..., args=...) -> Radio, stopped after the
    test; its standard error must hold no sanitizer report."""
    radios = []

    def run(model=None, program=SIM, args=ARGS, wait=True):
        r = Radio(program, args, tmp_path, model=model, wait=wait)
        radios.append(r)
        return r

    yield run
    for r in radios:
        r.stop_clean()
