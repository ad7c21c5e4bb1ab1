"""skylisten and skylisten-sim as a Protocol 1 client sees them."""
import os
import random
import socket
import struct
import subprocess
import time

import pytest

from conftest import ARGS, REAL, SIM
from hpsdr import Client, cc_config, cc_freq, ep2_packet, packet_tones, samples
from sdr_harness import MAC, clear_mem, mem_read, mem_write, needed_libraries, program_env, wait_for

USAGE = b"Usage: skylisten 1|2 1|2 1|2 1|2 1|2 1|2 1|2 1|2\n"
MAC_BYTES = bytes.fromhex(MAC.replace(":", ""))
CFG, STS, FIFO = 0x40000000, 0x41000000, 0x42000000
RX_RATE, RX_FREQ = CFG + 0x02, CFG + 0x04
F_RX = 0
CC_SETS = [bytes([0, 0, 0x21, 0x11, 0x19]), bytes([8, 0, 0, 0, 0]), bytes([0x10, 0, 0, 0, 0]),
           bytes([0x18, 0, 0, 0, 0]), bytes([0x20, 0x42, 0x42, 0x42, 0x42])]
# C0 of RX1-RX8 frequencies (RX8 far from the others) as hpsdr.cc_freq addresses.
RX_ADDRESS = (2, 3, 4, 5, 6, 7, 8, 0x12)

# Phase increments floor(frac(f / 125 MHz) * (2^32 - 1) + 0.5), worked out
# with exact fractions outside the program.
INCREMENTS = [(0, 0), (600000, 20615843), (7097000, 243851063), (7099000, 243919783),
              (7102000, 244022862), (125000000, 0), (132097500, 243868243), (250000001, 34),
              (4294967295, 1545064491), (100000000, 3435973836), (124999999, 4294967261)]

CARRIER = 7100000
# Receiver r tuned to CARRIER - TONES[r]; RX8 above 125 MHz, wrapping onto
# 7097500.
TONES = (3000, 1000, -2000, 5000, -4000, 7000, -6000, 2500)
LO = [CARRIER - t for t in TONES[:7]] + [125000000 + CARRIER - TONES[7]]


def stores(model, phys, start=0):
    return [e for e in model.log(start) if e[1] == phys]


@pytest.fixture
def client():
    c = Client()
    yield c
    c.close()


def stop(client):
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="stop")
    client.drain()


# ---- command line, start-up ---------------------------------------------------

@pytest.mark.parametrize("args", [[], ["1"] * 7, ["1"] * 9, ["1"] * 7 + ["3"], ["1"] * 7 + ["x"],
                                  ["2a"] + ["1"] * 7, [""] + ["1"] * 7, ["0"] * 8, ["-1"] + ["1"] * 7,
                                  ["99999999999999999999"] + ["1"] * 7])
def test_usage(args):
    r = subprocess.run([SIM, *args], env=program_env(), capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, USAGE)


def test_open_and_bind_failures(tmp_path):
    # The model's control file stands where /dev/mem stands for the board.
    r = subprocess.run([SIM, *ARGS], env=program_env(extra={"TR_FPGA_MODEL": str(tmp_path / "none")}),
                       capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
    os.rename("/dev/mem", "/dev/mem.kept")
    try:
        r = subprocess.run([REAL, *ARGS], env=program_env(), capture_output=True, timeout=10)
        assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
    finally:
        os.rename("/dev/mem.kept", "/dev/mem")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 1024))
        r = subprocess.run([SIM, *ARGS], env=program_env(extra={"TR_FPGA_MODEL": ""}),
                           capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"bind: Address already in use\n")


@pytest.mark.parametrize("args,word", [(ARGS, 0x00), (("2", "1", "2", "1", "1", "2", "1", "2"), 0xA5),
                                       (("2",) * 8, 0xFF)])
def test_real_binary_start_up_registers(start, args, word):
    clear_mem()
    start(program=REAL, args=args)
    cfg = mem_read(CFG, 0x24)
    assert cfg[0x01] == word
    assert struct.unpack_from("<H", cfg, 0x02)[0] == 1000
    assert struct.unpack_from("<8I", cfg, 0x04) == (20615843,) * 8


# ---- discovery, start and stop ----------------------------------------------

def test_discovery_idle_and_streaming(start, model, client):
    start(model=model)
    want = b"\xef\xfe\x02" + MAC_BYTES + b"\x19\x01" + b"TRELVIKA" + b"\x08" + bytes(40)
    assert client.discover() == want
    # The reply is built over the request: none of its bytes may come back.
    assert client.discover(extra=bytes(range(1, 60))) == want
    client.start()
    client.receive()
    assert client.discover() == b"\xef\xfe\x03" + want[3:]
    stop(client)


def test_restart_from_sequence_zero(start, model, client):
    start(model=model)
    client.start()
    assert [client.receive().seq for _ in range(20)] == list(range(20))
    client.start(2)  # while streaming: stopped first, numbered from 0 again
    client.drain()
    first = client.receive()
    while first.seq > 19:  # packets of the old thread still in flight
        first = client.receive()
    assert first.seq < 5
    stop(client)
    with pytest.raises(socket.timeout):
        client.receive(timeout=0.2)


def test_stop_ends_a_stream_waiting_for_an_empty_fifo(start, model, client):
    start(model=model)
    model.set_input(63, 1 << F_RX)  # the receive FIFO never fills
    client.start()
    time.sleep(0.05)
    client.stop()
    assert client.discover(timeout=1.0)[2] == 2


# ---- C&C decoding ----------------------------------------------------------------

def test_phase_increments_known_answers(start, model, client):
    start(model=model)
    for f, inc in INCREMENTS:
        for r, address in enumerate(RX_ADDRESS):
            n = model.log_count()
            client.send_ep2([cc_freq(address, f), bytes([0xFE, 1, 2, 3, 4])])  # the second set: no entry
            e = wait_for(lambda: stores(model, RX_FREQ + 4 * r, n), what=f"RX{r + 1} store")
            assert [(w, v) for _, _, w, v in e] == [(32, inc)], (f, r)
    # MOX set does the same; addresses without an entry store nothing.
    n = model.log_count()
    client.send_ep2([cc_freq(2, 7097000, mox=1)] + [bytes([c0, 1, 2, 3, 4]) for c0 in (0x02, 0x03, 0x12, 0x13, 0x22,
                                                                                     0x26, 0x7F, 0xFF)])
    client.discover()  # every datagram before it has been handled
    assert [(e[1], e[3]) for e in model.log(n)] == [(RX_FREQ, 243851063)]


def test_rate_and_receivers_from_address_zero(start, model, client):
    start(model=model)
    for rate, value in ((1, 500), (2, 250), (0, 1000)):
        n = model.log_count()
        client.send_ep2([cc_config(rate=rate, receivers=3)])
        e = wait_for(lambda: stores(model, RX_RATE, n), what="rx_rate")
        assert {(w, v) for _, _, w, v in e} == {(16, value)}
    client.send_ep2([cc_config(rate=2, receivers=2)])
    client.discover()
    n = model.log_count()
    client.send_ep2([cc_config(rate=3, receivers=4)])  # 3: the rate stays
    client.discover()
    assert stores(model, RX_RATE, n) == []
    client.start()
    got = [client.receive() for _ in range(6)]
    stop(client)
    # Four receivers at the rate of before: 19 records of 26 bytes a frame.
    for p in got:
        for _, data in p.frames:
            assert data[19 * 26:] == bytes(504 - 19 * 26)
            assert all(data[26 * j + 24:26 * j + 26] == b"\0\0" for j in range(19))


@pytest.mark.parametrize("n,rate", [(1, 0), (3, 1), (8, 0), (8, 2)])
def test_receivers_tones(start, model, client, n, rate):
    model.carriers([(CARRIER, 0.25)])
    start(model=model)
    client.send_ep2([cc_config(rate=rate, receivers=n)] + [cc_freq(a, f) for a, f in zip(RX_ADDRESS, LO)])
    client.discover()
    client.start()
    got = [client.receive() for _ in range(48)]
    stop(client)
    assert [p.seq for p in got] == list(range(48))
    stride = 6 * n + 2
    per = 504 // stride
    for k, p in enumerate(got):
        assert [c for c, _ in p.frames] == [CC_SETS[(2 * k) % 5], CC_SETS[(2 * k + 1) % 5]]
        for _, data in p.frames:
            assert data[per * stride:] == bytes(504 - per * stride)
            assert all(data[j * stride + 6 * n:(j + 1) * stride] == b"\0\0" for j in range(per))
    rx, _ = samples(got[8:], n)
    tones = packet_tones(got[8:], n, 48000 << rate)
    for r in range(n):
        assert abs(tones[r] - TONES[r]) < 2, (r, tones)
        assert max(abs(v) for v in rx[r]) > 1e6


# ---- the real binary against a sparse /dev/mem: batches, stride -------------

@pytest.mark.parametrize("n,packets", [(1, 2), (2, 3), (5, 8), (8, 12)])
def test_real_binary_batches_from_a_fifo_pattern(start, client, n, packets):
    # Every batch reads the same bytes from the window's start, so the
    # packets repeat with the batch: one batch is `packets` packets.
    clear_mem()
    pattern = bytes((i * 7 + (i >> 8) + 1) & 0xFF for i in range(48 * 256))
    mem_write(FIFO, pattern)
    mem_write(STS, struct.pack("<H", 1000))
    start(program=REAL)
    client.send_ep2([cc_config(receivers=n)])
    client.discover()
    client.start()
    got = [client.receive() for _ in range(3 * packets)]
    stop(client)
    assert [p.seq for p in got] == list(range(3 * packets))
    stride, per = 6 * n + 2, 504 // (6 * n + 2)
    for k, p in enumerate(got):
        for f, (_, data) in enumerate(p.frames):
            first = (2 * (k % packets) + f) * per
            for j in range(per):
                rec = pattern[48 * (first + j):]
                assert data[stride * j:stride * (j + 1)] == rec[:6 * n] + b"\0\0", (k, f, j)


# ---- bad input ----------------------------------------------------------------------

def test_short_ep2_datagram_is_ignored(start, model, client):
    start(model=model)
    n = model.log_count()
    client.send_ep2([cc_freq(2, 7097000), cc_freq(3, 7099000)])
    wait_for(lambda: stores(model, RX_FREQ + 4, n), what="RX2 store")
    n = model.log_count()
    full = ep2_packet(0, cc_freq(2, 600000), cc_freq(3, 600000))
    for size in (16, 520, 1031):
        client.send(full[:size])
    client.discover()
    assert model.log(n) == []


def test_random_and_short_datagrams(start, model, client):
    radio = start(model=model)
    rnd = random.Random(17)
    heads = [b"\xef\xfe\x02\x00", b"\xef\xfe\x04\x00", b"\xef\xfe\x04\x01", b"\xef\xfe\x01\x02", b"", b"\xef\xfe"]
    for i in range(1500):
        head = rnd.choice(heads)
        size = rnd.choice([0, 1, 3, 4, 60, 1031, 1032, 1500, rnd.randrange(0, 1100)])
        client.send((head + rnd.randbytes(size))[:size])
        if i % 100 == 0:
            client.drain()
    stop(client)
    assert radio.proc.poll() is None


@pytest.mark.parametrize("program", [REAL, SIM])
def test_links_only_libc_libm_libpthread(program):
    needed = needed_libraries(program)
    assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0"}, needed
    assert "libc.so.6" in needed
