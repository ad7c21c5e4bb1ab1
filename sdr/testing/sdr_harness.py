"""Namespace harness of the SDR programs' tests (root only).

enter_namespaces() moves the calling process (the pytest run, before any
thread starts) into a network namespace of its own, where eth0 is one end
of a veth pair with a chosen MAC and the programs and the Protocol 1 client
meet on loopback, and into a private mount namespace whose /dev is a tmpfs
with the usual nodes bound back, a sparse regular file `mem` (so a real
binary maps it, never the machine's memory) and `ttyPS1`, onto which
bind_pty() binds a pseudo-terminal's slave. Nothing outside is touched.

Radio starts a program (a -sim build on the FPGA model, or a real binary
against /dev/mem) with the model's control file, the emulated board
(board-emu) and the sanitizer runtime preloaded where needed.
"""

import ctypes
import os
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "client"))
from fpga_model import Model  # noqa: E402
from hpsdr import Client  # noqa: E402

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MAC = "02:54:52:56:4b:01"
MEM_SIZE = 0x48000000
NODES = ("null", "zero", "full", "random", "urandom", "tty")

_entered = False


def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def enter_namespaces(mac=MAC):
    global _entered
    if _entered:
        return
    if os.geteuid() != 0:
        raise RuntimeError("the SDR namespace tests need root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    _run("ip", "link", "add", "eth0", "address", mac, "type", "veth", "peer", "name", "eth0-peer")
    _run("ip", "link", "set", "eth0", "up")
    keep = tempfile.mkdtemp(prefix="sdr-dev.")
    _run("mount", "--rbind", "/dev", keep)
    _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for node in NODES:
        Path("/dev", node).touch()
        _run("mount", "--bind", f"{keep}/{node}", f"/dev/{node}")
    for d in ("pts", "shm"):
        Path("/dev", d).mkdir()
    _run("mount", "--bind", f"{keep}/pts", "/dev/pts")
    os.symlink("pts/ptmx", "/dev/ptmx")  # the bound devpts's own multiplexer
    _run("mount", "-t", "tmpfs", "tmpfs", "/dev/shm")
    with open("/dev/mem", "wb") as f:
        f.truncate(MEM_SIZE)
    Path("/dev/ttyPS1").touch()
    _entered = True


def _emulated_mem():
    """/dev/mem once it is the namespace's sparse file: never the machine's
    own memory."""
    if not _entered or not stat.S_ISREG(os.stat("/dev/mem").st_mode):
        raise RuntimeError("/dev/mem is not the emulated one: call enter_namespaces() first")
    return "/dev/mem"


def clear_mem(size=MEM_SIZE):
    """A fresh sparse /dev/mem of size bytes (larger for windows above
    0x48000000)."""
    with open(_emulated_mem(), "wb") as f:
        f.truncate(size)


def bind_pty():
    """A pseudo-terminal whose slave is /dev/ttyPS1; returns the master."""
    master, slave = os.openpty()
    name = os.ttyname(slave)
    os.close(slave)
    _run("mount", "--bind", name, "/dev/ttyPS1")
    return master


def unbind_pty(master):
    subprocess.run(["umount", "/dev/ttyPS1"], check=False)
    os.close(master)


def wait_for(pred, timeout=5.0, what="condition"):
    """pred()'s first true value, polled every 5 ms until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


def mem_read(addr, n):
    with open(_emulated_mem(), "rb") as f:
        f.seek(addr)
        return f.read(n)


def mem_write(addr, data):
    with open(_emulated_mem(), "r+b") as f:
        f.seek(addr)
        f.write(data)


def needed_libraries(program):
    """The shared libraries a program names (readelf), without the
    sanitizer runtimes of the test builds, which are no part of it."""
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    needed = {line.split("[")[1].split("]")[0] for line in out.splitlines() if "(NEEDED)" in line}
    return {n for n in needed if not n.startswith(("libasan", "libubsan", "libtsan"))}


def sanitizer_preload():
    """The sanitizer runtime a sanitized program needs first in LD_PRELOAD."""
    return os.environ.get("TR_SANITIZER_RUNTIME", "").replace(";", ":")


def program_env(model=None, board=None, extra=None):
    env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    preload = [p for p in sanitizer_preload().split(":") if p]
    if model is not None:
        env.update(model.env())
    if board is not None:
        env["TR_BOARD_EMU"] = str(board.root)
        preload.append(os.environ["BOARD_EMU_LIBRARY"])
    if preload:
        env["LD_PRELOAD"] = ":".join(preload)
    env.update(extra or {})
    return env


class Radio:
    """A running SDR program; its stderr goes to a file."""

    def __init__(self, program, args, tmp, model=None, board=None, wait=True):
        self.tmp = Path(tmp)
        self.err_path = self.tmp / f"stderr.{time.monotonic_ns()}"
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([program, *args], env=program_env(model, board),
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=10.0):
        c = Client()
        deadline = time.monotonic() + timeout
        try:
            while True:
                if self.proc.poll() is not None:
                    raise AssertionError(f"program ended ({self.proc.returncode}): {self.stderr()}")
                try:
                    return c.discover(timeout=0.1)
                except OSError:
                    if time.monotonic() > deadline:
                        raise AssertionError("no discovery reply from the program")
        finally:
            c.close()

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()
        return self.stderr()

    def stop_clean(self):
        """stop(), and its standard error must hold no sanitizer report."""
        err = self.stop()
        assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err
        assert "ThreadSanitizer" not in err, err
        return err
