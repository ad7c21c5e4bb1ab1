"""The emulated SocketCAN against python3's own socket.AF_CAN: the kernel's
raw-socket rules, one case each, in a python3 run through board-emu-run
with the bus simulator at ROOT/canbus.sock."""

import os
import subprocess
import textwrap

import pytest

PYTHON = "/usr/bin/python3"

CASES = textwrap.dedent(
    r"""
    import errno, os, select, socket, struct, subprocess, sys
    bus = sys.argv[1]
    def knob(text):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        r = subprocess.run([sys.argv[2], "--send", bus, text], capture_output=True, text=True, env=env)
        assert r.returncode == 0, (text, r.stdout)
        return r.stdout.strip()
    def sock(iface="can0"):
        s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        if iface:
            s.bind((iface,))
        s.setblocking(False)
        return s
    def frame(can_id, data=b""):
        return struct.pack("=IB3x8s", can_id, len(data), data)
    def pending(s):
        got = []
        while True:
            try:
                got.append(struct.unpack("=IB3x8s", s.recv(64))[0])
            except BlockingIOError:
                return got
    def refused(call, code):
        try:
            call()
        except OSError as e:
            assert e.errno == code, (e, code)
        else:
            raise AssertionError(f"no {errno.errorcode[code]}")

    assert socket.if_nametoindex("can0") == 960 and socket.if_indextoname(961) == "can1"
    a, b, c = sock(), sock(), sock("can1")
    # Own frames stay away; the others on the interface get them; can1 not.
    a.send(frame(0x123, b"\x01"))
    select.select([b], [], [], 5)
    assert pending(a) == [] and pending(b) == [0x123] and pending(c) == []
    a.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_RECV_OWN_MSGS, 1)
    b.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_LOOPBACK, 0)
    b.send(frame(0x124))
    a.send(frame(0x125))
    select.select([a], [], [], 5)
    knob("state can0")  # the bus has answered: both frames went out
    assert pending(a) == [0x125], "b's frame with loopback off reaches nobody"
    assert pending(b) == [0x125], "loopback off concerns b's own frames only"
    # Filter option lengths.
    refused(lambda: b.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, b"\0" * 12), errno.EINVAL)
    refused(lambda: b.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, b"\0" * 8 * 513), errno.EINVAL)
    b.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, b"\0" * 8 * 512)
    b.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, b"")
    knob("inject can0 321#01")
    assert pending(b) == [], "no filters: nothing"
    assert pending(a) == [0x321], "the default filter takes everything"
    # Error frames only through the mask.
    d = sock()  # option 2: CAN_RAW_ERR_FILTER (not named by python)
    d.setsockopt(socket.SOL_CAN_RAW, 2, struct.pack("=I", 0x40))
    knob("busoff can0")
    got_d, got_a = pending(d), pending(a)
    assert got_d == [0x20000040] and got_a == [], (got_d, got_a)
    # Writes the kernel refuses.
    refused(lambda: a.send(frame(0x1)[:15]), errno.EINVAL)
    refused(lambda: a.send(struct.pack("=IB3x8s", 1, 9, b"")), errno.EINVAL)
    refused(lambda: sock(None).send(frame(0x1)), errno.ENXIO)
    # Bus-off: the queue stops draining; ten frames, then ENOBUFS while the
    # socket still polls writable.
    for i in range(10):
        a.send(frame(0x200 + i))
    refused(lambda: a.send(frame(0x300)), errno.ENOBUFS)
    assert select.select([], [a], [], 0)[1] == [a]
    print("ok")
    """
)


@pytest.fixture
def can_root(tmp_path):
    root = tmp_path / "board"
    root.mkdir()
    bus = subprocess.Popen(
        [os.environ["BOARD_EMU_CANBUS"], str(root / "canbus.sock")],
        stdout=subprocess.PIPE,
        text=True,
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )
    assert bus.stdout.readline().startswith("ready")
    yield root
    bus.terminate()
    bus.wait(timeout=10)


def test_python_sockets_follow_the_kernel(can_root):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    r = subprocess.run(
        [os.environ["BOARD_EMU_RUN"], "--root", str(can_root), PYTHON, "-c", CASES,
         str(can_root / "canbus.sock"), os.environ["BOARD_EMU_CANBUS"]],
        capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stdout + r.stderr
