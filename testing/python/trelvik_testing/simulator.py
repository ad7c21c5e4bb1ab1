"""The cooler simulator (ptcc-sim) on a pseudo-terminal, for tests of the
cooler's Python side and of the programs that drive a cooler."""

import json
import os
import socket

from .process import Program, wait_for

# Start-up of the simulator: the interpreter and the device package load on a
# loaded machine too.
START_TIMEOUT = 15


class Simulator(Program):
    """A running simulator: its port as a link `link` in `directory` (the
    pseudo-terminal behind it is `path`), its control socket `control`, and
    its stderr in the file `log_path` (traffic with -v), or in memory line by
    line with arrival times (`err`) when not log_file. Exact readings unless
    noise."""

    def __init__(self, program, directory, options=(), *, name="ttySIM0", noise=False,
                 log_file=True, python="/usr/bin/python3"):
        self.dir = directory
        self.link = os.path.join(str(directory), name)
        self.control = os.path.join(str(directory), "ctl-" + name)
        # Named apart from the port: probing globs such as tty* must not
        # find it.
        log_path = os.path.join(str(directory), "sim-" + name + ".log") if log_file else None
        args = [python, program, "--link", self.link, "--control", self.control]
        if not noise:
            args.append("--no-noise")
        super().__init__([*args, *options], stderr_path=log_path)
        try:
            wait_for(lambda: os.path.islink(self.link) and os.path.exists(self.control)
                     or not self.running(), START_TIMEOUT, "the simulator")
            assert self.running(), "the simulator ended: " + self.log()
        except BaseException:
            self.stop()
            raise

    @property
    def path(self):
        """The pseudo-terminal first plugged (the simulator prints each one)."""
        return self.out.line(0, START_TIMEOUT).strip()

    def ctl(self, command, timeout=10):
        """Sends a control command; returns the text after the reply's "ok"."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control)
            s.sendall(command.encode() + b"\n")
            reply = s.makefile(encoding="utf-8").readline().strip()
        assert reply.startswith("ok"), (command, reply)
        return reply[2:].strip()

    def state(self):
        return json.loads(self.ctl("state"))

    def log(self):
        return self.stderr()


__all__ = ["Simulator", "START_TIMEOUT"]
