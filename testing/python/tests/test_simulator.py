"""The simulator fixture against the real simulator."""

import os
import time

import pytest


def test_started_simulator_answers_and_stops(start_sim):
    sim = start_sim("--module", "nomem", name="ttyA")
    assert os.path.realpath(sim.link) == sim.path
    assert sim.state()["plugged"] is True
    sim.ctl("unplug")
    assert sim.state()["plugged"] is False
    assert sim.stop() == 0


def test_a_simulator_that_cannot_start_fails_at_once_with_its_reason(start_sim):
    start = time.monotonic()
    with pytest.raises(AssertionError, match="invalid choice: 'nosuch'"):
        start_sim("--module", "nosuch")
    assert time.monotonic() - start < 10
