"""pytest fixtures of the shared test support. A suite's conftest.py takes
them with

    pytest_plugins = ["trelvik_testing.pytest_plugin"]
"""

import os

import pytest

from .simulator import Simulator


@pytest.fixture
def sim_program():
    """The cooler simulator program: $PTCC_SIM_PROGRAM (CTest sets it). A
    suite that knows it otherwise overrides this fixture."""
    program = os.environ.get("PTCC_SIM_PROGRAM", "")
    if not os.path.exists(program):
        pytest.fail("set PTCC_SIM_PROGRAM to the cooler simulator (CTest does)")
    return program


@pytest.fixture
def start_sim(tmp_path, sim_program):
    """start(*options, name="ttySIM0", noise=False) starts a cooler
    simulator in the test's directory; each is stopped after the test."""
    started = []

    def start(*options, **kwargs):
        sim = Simulator(sim_program, tmp_path, options, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
