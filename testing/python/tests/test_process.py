"""The process helpers against real programs (/bin/sh)."""

import signal
import time

import pytest

from trelvik_testing.process import Program, wait_for


def sh(script, **kwargs):
    return Program(["/bin/sh", "-c", script], **kwargs)


def test_lines_arrive_in_order_and_end_with_the_program():
    program = sh("echo one; sleep 0.2; echo two; printf 'no end'")
    try:
        assert program.out.line(0, 10) == "one\n"
        assert program.out.wait_for(lambda line: "two" in line, 10) == "two\n"
        assert program.out.line(2, 10) == "no end"
        assert program.out.line(3, 10) == ""  # output ended
        times = [when for when, _ in program.out.timed()]
        assert times == sorted(times) and times[1] - times[0] >= 0.15
    finally:
        assert program.stop() == 0


@pytest.mark.parametrize("wait, message", [
    (lambda p: p.out.line(0, 0.3), "timed out waiting for output line 0"),
    (lambda p: p.out.wait_for(lambda line: False, 0.3, "a banner"), "timed out waiting for a banner"),
])
def test_waits_on_a_silent_program_end_at_their_deadline(wait, message):
    program = sh("exec sleep 30")
    try:
        start = time.monotonic()
        with pytest.raises(AssertionError, match=message):
            wait(program)
        assert time.monotonic() - start < 5
    finally:
        program.stop()


def test_a_line_that_never_comes_fails_when_the_output_ends():
    program = sh("echo other")
    try:
        with pytest.raises(AssertionError, match="output ended waiting for the banner"):
            program.out.wait_for(lambda line: line == "banner\n", 30, "the banner")
    finally:
        program.stop()


def test_stop_kills_what_outlives_the_timeout_and_reaps_it():
    program = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done")
    program.out.line(0, 10)  # the trap is set
    start = time.monotonic()
    assert program.stop(timeout=0.5) == -signal.SIGKILL
    assert time.monotonic() - start < 5
    assert program.proc.returncode == -signal.SIGKILL
    assert program.stop() == -signal.SIGKILL  # twice: harmless


@pytest.mark.parametrize("to_file", [True, False])
def test_stderr_to_a_file_or_kept_any_bytes_replaced(tmp_path, to_file):
    path = tmp_path / "err" if to_file else None
    program = sh(r"printf 'bad \377 byte\n' >&2; echo done", stderr_path=path)
    program.out.line(0, 10)
    # "done" may arrive before the shell has ended: wait for its own end.
    assert program.proc.wait(10) == 0
    program.stop()
    assert program.stderr() == "bad \ufffd byte\n"
    if to_file:
        assert path.read_bytes() == b"bad \xff byte\n"


def test_wait_for_returns_the_value_or_names_what_it_waited_for():
    values = iter([0, None, "found"])
    assert wait_for(lambda: next(values), 5, interval=0) == "found"
    with pytest.raises(AssertionError, match="^timed out waiting for the moon$"):
        wait_for(lambda: False, 0.1, "the moon")

