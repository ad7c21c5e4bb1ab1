"""Programs under test: started with their output captured, waited on with
deadlines, stopped and reaped.

Every wait has a deadline and ends in an AssertionError that names what was
waited for, so that a hung program fails its test instead of the whole run.
"""

import random
import signal
import socket
import subprocess
import threading
import time


def wait_for(predicate, timeout=5.0, what="condition", interval=0.02):
    """Calls predicate until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(word) for word in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on right now, for a server that starts
    later. Taken below the kernel's ephemeral range: a port from that range
    may meanwhile become the local end of any connection on the machine."""
    low, _ = _ephemeral_ports()
    for _ in range(100):
        port = random.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def sanitizer_clean(stderr):
    """True when a sanitized program's stderr holds no sanitizer report."""
    return "ERROR: AddressSanitizer" not in stderr and "runtime error:" not in stderr \
        and "ERROR: LeakSanitizer" not in stderr


def stop(proc, sig=signal.SIGTERM, timeout=10):
    """Sends sig to a running process, waits for its end and returns its
    status; one that outlives the timeout is killed. It is reaped either way."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class Lines:
    """The lines of one output stream, read by a thread as they come, each
    with its arrival time (time.monotonic())."""

    def __init__(self, stream):
        self._lines = []  # (arrival time, text with its line end)
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        with stream:
            for raw in stream:
                now = time.monotonic()
                with self._changed:
                    self._lines.append((now, raw.decode("utf-8", "replace")))
                    self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def timed(self):
        """Every line so far as (arrival time, text)."""
        with self._changed:
            return list(self._lines)

    def lines(self):
        with self._changed:
            return [text for _, text in self._lines]

    def text(self):
        return "".join(self.lines())

    def line(self, index=0, timeout=60):
        """The line at index, once it is there; "" when the stream ended
        before it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._lines) <= index and not self._ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for output line %d" % index)
                self._changed.wait(left)
            return self._lines[index][1] if index < len(self._lines) else ""

    def wait_for(self, predicate, timeout=60, what="an output line"):
        """The first line for which predicate holds, once it is there."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._changed:
            while True:
                for _, text in self._lines[seen:]:
                    if predicate(text):
                        return text
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError("%s waiting for %s" % (
                        "output ended" if self._ended else "timed out", what))
                self._changed.wait(left)

    def close(self, timeout=10):
        """Waits for the end of the stream (the program has ended)."""
        self._thread.join(timeout)


class Program:
    """A program started with its output captured: stdout line by line in
    `out`; stderr into the file stderr_path, or line by line in `err` without
    one. The process itself is `proc`."""

    def __init__(self, args, *, env=None, stdin=subprocess.DEVNULL, stderr_path=None):
        self.args = [str(a) for a in args]
        self.stderr_path = stderr_path
        self._stderr_file = open(stderr_path, "wb") if stderr_path is not None else None
        try:
            self.proc = subprocess.Popen(
                self.args, env=env, stdin=stdin, stdout=subprocess.PIPE,
                stderr=self._stderr_file if self._stderr_file else subprocess.PIPE)
        except BaseException:
            if self._stderr_file:
                self._stderr_file.close()
            raise
        self.out = Lines(self.proc.stdout)
        self.err = None if self._stderr_file else Lines(self.proc.stderr)

    @property
    def pid(self):
        return self.proc.pid

    def poll(self):
        return self.proc.poll()

    def running(self):
        return self.proc.poll() is None

    def stderr(self):
        """What the program wrote to stderr so far, as text (any bytes are
        replaced, not refused)."""
        if self.err is not None:
            return self.err.text()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Ends the program (sig, then a kill after the timeout), reaps it and
        closes its streams; returns its status. Stopping twice is harmless."""
        try:
            return stop(self.proc, sig, timeout)
        finally:
            self.out.close()
            if self.err is not None:
                self.err.close()
            if self._stderr_file:
                self._stderr_file.close()


__all__ = ["wait_for", "free_port", "sanitizer_clean", "stop", "Lines", "Program"]
