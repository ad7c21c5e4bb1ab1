"""skywave and skywave-sim as a Protocol 1 client sees them."""
import ctypes
import itertools
import os
import random
import signal
import socket
import struct
import subprocess
import termios
import time

import pytest

from conftest import BOXES, REAL, SIM, make_board
from hpsdr import Client, cc, cc_config, cc_freq, ep2_packet, packet_tones, samples
from sdr_harness import MAC, Radio, clear_mem, mem_read, mem_write, needed_libraries, program_env, wait_for

USAGE = b"Usage: skywave 1|2 1|2 1|2 1|2 1|2 1|2\n"
MAC_BYTES = bytes.fromhex(MAC.replace(":", ""))
CFG, STS, FIFO, XADC, ALEX, TXENV, DACENV = (0x40000000, 0x41000000, 0x42000000, 0x44000000,
                                               0x45000000, 0x46000000, 0x47000000)
F_RX, F_TX, F_MIC, F_AUDIO = range(4)


def stores(model, phys, start=0):
    return [e for e in model.log(start) if e[1] == phys]


@pytest.fixture
def client():
    c = Client()
    yield c
    c.close()


# ---- command line, start-up failures --------------------------------------

@pytest.mark.parametrize("args", [[], ["1"] * 5, ["1"] * 7, ["1", "2", "3", "1", "1", "1"],
                                  ["1", "x", "1", "1", "1", "1"], ["1a"] + ["1"] * 5,
                                  [""] + ["1"] * 5, ["0"] * 6, ["99999999999999999999"] + ["1"] * 5])
def test_usage(args):
    r = subprocess.run([SIM, *args], env=program_env(), capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, USAGE)


def test_open_mmap_and_bind_failures(tmp_path):
    # The model's control file stands where /dev/mem stands for the board.
    r = subprocess.run([SIM] + ["1"] * 6, env=program_env(extra={"TR_FPGA_MODEL": str(tmp_path / "none")}),
                       capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
    os.rename("/dev/mem", "/dev/mem.kept")
    try:
        r = subprocess.run([REAL] + ["1"] * 6, env=program_env(), capture_output=True, timeout=10)
        assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
        os.mkfifo("/dev/mem")  # opens read-write, cannot be mapped
        r = subprocess.run([REAL] + ["1"] * 6, env=program_env(), capture_output=True, timeout=10)
        assert (r.returncode, r.stderr) == (1, b"mmap: No such device\n")
    finally:
        if os.path.exists("/dev/mem"):
            os.unlink("/dev/mem")
        os.rename("/dev/mem.kept", "/dev/mem")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 1024))
        r = subprocess.run([SIM] + ["1"] * 6, env=program_env(extra={"TR_FPGA_MODEL": ""}),
                           capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"bind: Address already in use\n")


# ---- discovery, start and stop ----------------------------------------------

def test_discovery_idle_and_streaming(start, model, client):
    start(model=model)
    want = b"\xef\xfe\x02" + MAC_BYTES + b"\x20\x01" + bytes(49)
    assert client.discover() == want
    # The reply is built over the request: none of its bytes may come back.
    assert client.discover(extra=bytes(range(1, 61))) == want
    client.start()
    client.receive()
    assert client.discover() == b"\xef\xfe\x03" + want[3:]
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="idle again")


def test_start_stop_restart_from_sequence_zero(start, model, client):
    start(model=model)
    client.start()
    seqs = [client.receive().seq for _ in range(30)]
    assert seqs == list(range(30))
    client.start(3)  # while streaming: stopped first, numbered from 0 again
    client.drain()
    first = client.receive()
    # Packets of the old thread may still be in flight; the new ones restart.
    while first.seq > 29:
        first = client.receive()
    assert first.seq < 5
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="stop")
    client.drain()
    with pytest.raises(socket.timeout):
        client.receive(timeout=0.2)


def test_stop_ends_a_stream_waiting_for_an_empty_fifo(start, model, client):
    start(model=model)
    model.set_input(63, 1 << F_RX)  # the receive FIFO never fills
    client.start()
    time.sleep(0.05)
    client.stop()
    assert client.discover(timeout=1.0)[2] == 2


# ---- receivers, layout, tones ----------------------------------------------

LO = (7097000, 7099000, 7102000)
CARRIER = 7100000
TONES = (3000, 1000, -2000, 3000, 1000)  # receivers 4 and 5 repeat RX1 and RX2 in the model


def stream(client, n, rate=0, packets=24, extra=()):
    client.send_ep2([cc_config(rate=rate, receivers=n), cc_freq(2, LO[0]), cc_freq(3, LO[1]),
                     cc_freq(4, LO[2]), *extra])
    client.start()
    got = [client.receive() for _ in range(packets)]
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="stop")
    client.drain()
    return got


@pytest.mark.parametrize("n", range(1, 9))
def test_receivers_layout_and_tones(start, model, client, n):
    model.carriers([(CARRIER, 0.25)])
    start(model=model)
    rate = 3 if n == 8 else 0
    got = stream(client, n, rate=rate, packets=48 if rate else 24)
    assert [p.seq for p in got] == list(range(len(got)))
    stride = 6 * n + 2
    per = 504 // stride
    for p in got:
        for _, data in p.frames:
            assert data[per * stride:] == bytes(504 - per * stride)
            for j in range(per):
                rec = data[j * stride:(j + 1) * stride]
                assert rec[min(n, 5) * 6:] == bytes(stride - min(n, 5) * 6)  # RX6-8 and microphone
    rx, _ = samples(got[4:], n)
    tones = packet_tones(got[4:], n, 48000 << rate)
    for r in range(min(n, 5)):
        assert abs(tones[r] - TONES[r]) < 2, (r, tones)
        assert max(abs(v) for v in rx[r]) > 1e6


def test_cc_rotation_gpio_in_and_keyer_ptt(start, model, client):
    start(model=model)
    xadc = {0x40: 0x12340, 0x44: 0x0ABC8, 0x60: 0x7FFF8, 0x64: 0x00018}
    for off, v in xadc.items():
        model.set_input(32 + off // 4, v)
    model.set_input(0, 0x01)  # external PTT
    client.start()
    got = [client.receive() for _ in range(6)]
    w = {off: (v >> 3) & 0xFFFF for off, v in xadc.items()}
    sets = [bytes([0x00, 0x00, 0x21, 0x11, 0x15]),
            bytes([0x08, 0, 0, w[0x60] >> 8, w[0x60] & 0xFF]),
            bytes([0x10, w[0x40] >> 8, w[0x40] & 0xFF, w[0x44] >> 8, w[0x44] & 0xFF]),
            bytes([0x18, w[0x64] >> 8, w[0x64] & 0xFF, 0, 0]),
            bytes([0x20, 0x42, 0x42, 0x42, 0x42])]
    frames = [f[0] for p in got for f in p.frames]
    for k, c in enumerate(frames):
        want = bytearray(sets[k % 5])
        want[0] |= 0x01
        assert bytes(c) == bytes(want), k
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="stop")
    # The keyer's PTT (dot paddle held, internal keyer on) is ORed in too.
    client.send_ep2([cc(15, c1=1), cc(11, c3=25 | 1 << 6, c4=50)])
    model.set_input(0, 0x04)
    wait_for(lambda: stores(model, CFG + 2) and stores(model, CFG + 2)[-1][3] & 0x04, what="key down")
    client.drain()
    client.start()
    c0 = client.receive().frames[0][0][0]
    model.set_input(0, 0)
    assert c0 & 0x05 == 0x05


def test_frequency_limit_and_rx2_sync(start, model, client):
    start(model=model)
    mark = model.log_count()
    client.send_ep2([cc_freq(1, 61440000), cc_freq(1, 61440001)])
    wait_for(lambda: stores(model, CFG + 0x14, mark), what="tx_freq store")
    client.send_ep2([cc_freq(2, 7000000)])  # an EP2 after them: both handled
    wait_for(lambda: stores(model, CFG + 0x08, mark), what="rx_freq store")
    assert [e[3] for e in stores(model, CFG + 0x14, mark)] == [527765581]

    mark = model.log_count()
    client.send_ep2([cc_config(sync=1), cc_freq(3, 9000000)])
    client.send_ep2([cc_freq(2, 7100000), cc_freq(2, 7100000)])
    wait_for(lambda: len(stores(model, CFG + 0x08, mark)) == 2, what="rx1 stores")
    rx2 = [e[3] for e in stores(model, CFG + 0x0C, mark)]
    assert rx2 == [60129542, 60988536, 60988536]  # copy at sync, then RX1's twice; RX2's own ignored
    lo = [e[3] for e in stores(model, CFG + 0x01, mark)]
    assert lo[:2] == [lo[0], lo[0] | 3] and lo[0] & 3 == 0  # pulse at sync
    assert len(lo) == 4  # and once more at RX1's change


# ---- transmit path -----------------------------------------------------------

def iq_samples(seed):
    rnd = random.Random(seed)
    return [(rnd.randbytes(4), rnd.randbytes(4)) for _ in range(126)]


def test_transmit_fifo_zeros_keyed_and_eer(start, model, client):
    start(model=model)
    s1, s2 = iq_samples(1), iq_samples(2)
    client.send(ep2_packet(0, cc_config(), cc_config()))
    wait_for(lambda: model.push_count() >= 2772, what="first pushes")
    pushes = model.pushes()
    assert pushes == [(F_TX, 0)] * 2772  # 2520 into an empty FIFO, 252 unkeyed
    # MOX on, then keyed packets without and with EER, back to back.
    client.send(ep2_packet(1, cc_config(mox=1), cc_config(mox=1)))
    client.send(ep2_packet(2, cc_config(mox=1), cc_config(mox=1, eer=1), s1))
    client.send(ep2_packet(3, cc_config(mox=1, eer=1), cc_config(mox=1, eer=1), s2))
    wait_for(lambda: model.push_count() >= 2772 + 3 * 252, what="keyed pushes")
    words = [w for f, w in model.pushes(2772) if f == F_TX]
    le = lambda b: struct.unpack("<I", b)[0]  # noqa: E731
    mox_packet = words[:252]
    assert mox_packet == [0] * 252  # keyed only from the next packet on
    no_eer = words[252:504]
    assert no_eer == [w for a, iq in s1 for w in (0, le(iq))]
    eer = words[504:756]
    assert eer == [w for a, iq in s2 for w in (le(a), le(iq))]
    # no audio output without the codec
    assert all(f == F_TX for f, _ in model.pushes())


def test_codec_audio_fifo_and_microphone(start, model, client, tmp_path):
    board = make_board(tmp_path / "board", [0x1A])
    start(model=model, board=board)
    s1 = iq_samples(3)
    client.send(ep2_packet(0, cc_config(), cc_config(), s1))
    wait_for(lambda: sum(f == F_AUDIO for f, _ in model.pushes()) >= 1386, what="audio pushes")
    audio = [w for f, w in model.pushes() if f == F_AUDIO]
    assert audio == [0] * 1260 + [struct.unpack("<I", a)[0] for a, _ in s1]
    for rate in (0, 1):
        got = stream(client, 2, rate=rate, packets=12)
        # The model's microphone counts up at 48 kHz: each value 2^rate
        # times. A FIFO reset (the program's, on a full FIFO) jumps.
        clean = 0
        for p in got[2:]:
            _, mic = samples([p], 2)
            values = [struct.unpack("<H", m)[0] for m in mic]
            runs = [len(list(g)) for _, g in itertools.groupby(values)]
            steps = {(b - a) & 0xFFFF for a, b in zip(values, values[1:])}
            clean += steps <= {0, 1} and set(runs[1:-1]) == {1 << rate}
        assert clean >= len(got[2:]) // 2, rate


# ---- boxes ---------------------------------------------------------------

def i2c_writes(board, start=0):
    return [(e.addr, e.data) for e in board.trace("i2c-0") if e.request == "write" and e.dir == "w"][start:]


def test_boxes_bytes_repeats_and_band_frame(start, model, client, tmp_path, pty):
    board = make_board(tmp_path / "board", [a for a in BOXES if a not in (0x1A, 0x22, 0x28)])
    start(model=model, board=board)
    probe = i2c_writes(board)
    assert [a for a, _ in probe] == [0x20, 0x20, 0x21, 0x21, 0x22, 0x23, 0x23, 0x28, 0x60, 0x61,
                                     0x40, 0x55, 0x1A]
    assert probe[-2:] == [(0x55, bytes.fromhex("0000100200")), (0x1A, bytes.fromhex("1e00"))]
    attrs = termios.tcgetattr(os.open("/dev/ttyPS1", os.O_RDWR | os.O_NOCTTY))
    assert attrs[4] == attrs[5] == termios.B1200
    assert attrs[2] & (termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CLOCAL | termios.CREAD) \
        == termios.CS8 | termios.CLOCAL | termios.CREAD
    assert attrs[3] & (termios.ICANON | termios.ECHO) == 0
    n = len(probe)
    step1 = [cc_config(c2=0x0A, c3=0x23, c4=0x01), cc_freq(1, 7101376)]
    step2 = [cc_freq(2, 14080000), cc(9, c1=200, c3=0xC0, c4=0x01)]
    nd0 = 0x0A | 1 << 10 | 1 << 14  # nucleo word 0: C2 bits 1-7, antenna 1, receive antenna 1
    client.send_ep2(step1)
    wait_for(lambda: len(i2c_writes(board, n)) >= 6, what="box writes")
    client.send_ep2(step2)
    wait_for(lambda: len(i2c_writes(board, n)) >= 11, what="box writes")
    time.sleep(0.05)
    assert i2c_writes(board, n) == [
        (0x20, bytes([0x02, 0x85, 0x0B])),  # C2 >> 1, C3 & 3, (C3 >> 5) & 3, C4 & 3
        (0x60, bytes([0x08, 0x04])),  # 4065 - 30 * 4095 / 61
        (0x40, bytes([0x04, 0x00, 0x05, 0x30])),  # C2 << 7, antenna 1 + 2 << 20
        (0x40, bytes([0x03, 0xBD, 0x1B])),  # TX 7101 kHz
        (0x23, bytes([0x02, 0x00, 0x01])),  # TX band 3, RX1 band 0
        (0x55, struct.pack("<I", 1 | nd0 << 1) + b"\x00"),
        (0x40, bytes([0x01, 0x00, 0x37])),  # RX1 14080 kHz
        (0x21, bytes([0x02, 0xC0, 0x01])),
        (0x40, bytes([0x05, 4, 0x00, 0x03])),  # log[200], (C3 & 0xC0) << 10
        (0x23, bytes([0x02, 0x05, 0x41])),  # RX1 band 5, TX 3, misc_data_2 2 << 13
        (0x55, struct.pack("<I", 1 | nd0 << 1 | 6 << 17) + b"\x06"),
    ]
    frame = step1 + step2
    assert os.read(pty, 64) == bytes.fromhex("fefe04e005000000 07fd".replace(" ", ""))
    n = len(i2c_writes(board))
    client.send_ep2(frame * 3)
    client.discover()  # handled after them
    time.sleep(0.02)
    assert i2c_writes(board, n) == []
    # Alex words in the FPGA: none while a codec is present (next test), here both.
    alex = [e[3] for e in model.log() if e[1] == ALEX]
    assert [w >> 16 for w in alex[:2]] == [1, 2]


def test_absent_boxes_get_nothing_but_the_keyer_nucleo_write(start, model, client, tmp_path):
    board = make_board(tmp_path / "board", [0x1A])
    start(model=model, board=board)
    n = len(i2c_writes(board))
    client.send_ep2([cc_config(c2=0x0A, c3=0x23, c4=0x01), cc_freq(1, 7101376), cc(9, c1=200, c2=1),
                     cc(15, c1=1), cc(11, c3=25 | 1 << 6, c4=50)])
    wait_for(lambda: i2c_writes(board, n), what="codec boost")
    model.set_input(0, 0x04)  # the keyer's PTT: nucleo_write without the box
    wait_for(lambda: any(a == 0x55 for a, _ in i2c_writes(board, n)), what="nucleo write")
    model.set_input(0, 0)
    time.sleep(0.05)
    addrs = [a for a, _ in i2c_writes(board, n)]
    assert set(addrs) == {0x1A, 0x55}
    assert i2c_writes(board, n)[0] == (0x1A, bytes([0x08, 0x15]))
    assert not [e for e in model.log() if e[1] == ALEX]


# ---- keyer -----------------------------------------------------------------

def keyer_events(model, mark):
    """(time ms, tx_rst byte) of the keyer's stores after mark."""
    ev = stores(model, CFG + 2, mark)
    return [(t / 1e6, v) for t, _, _, v in ev]


def edges(events, bit):
    """Times the bit went on and off."""
    out, last = [], 0
    for t, v in events:
        b = (v >> bit) & 1
        if b != last:
            out.append((t, b))
            last = b
    return out


def durations(events, bit):
    e = edges(events, bit)
    return [b[0] - a[0] for a, b in zip(e[::2], e[1::2])]


def near(ms, nominal):
    # every tick sleeps at least 1 ms; overrun allowed, a wrong count not
    return nominal <= ms < nominal * 1.25 + 4


def key(client, model, gpio, hold_ms, settings, quiet_ms=400):
    client.send_ep2(settings)
    client.discover()
    mark = model.log_count()
    model.set_input(0, gpio)
    time.sleep(hold_ms / 1000)
    model.set_input(0, 0)
    time.sleep(quiet_ms / 1000)
    return keyer_events(model, mark)


def cw(speed=25, mode=2, weight=50, delay=0, hang=0, reversed_=0, spacing=0):
    return [cc(15, c1=1, c3=delay), cc(11, c2=reversed_ << 6, c3=speed | mode << 6, c4=weight | spacing << 7),
            cc(16, c1=hang >> 2, c2=hang & 3)]


# Wall-clock timing of 1 ms ticks on a shared machine (other tests, the
# sanitizers): a late wake-up may stretch one run; a wrong tick count fails
# every run.
keyer_timing = pytest.mark.flaky(reruns=2)


@keyer_timing
@pytest.mark.parametrize("name,gpio,hold,settings,downs", [
    ("dot", 0x04, 10, cw(), [48]),
    ("weighted dash", 0x02, 10, cw(speed=20, weight=60), [216]),
    ("iambic squeeze", 0x06, 150, cw(mode=2), [48, 144, 48]),  # dot latched during the dash
    ("mode 1 release", 0x06, 20, cw(mode=1), [48]),
    ("straight key", 0x02, 120, cw(mode=0), [120]),
    ("reversed", 0x02, 10, cw(reversed_=1), [48]),
    ("delay", 0x04, 10, cw(delay=10), [48]),
])
def test_keyer_timing(start, model, client, name, gpio, hold, settings, downs):
    start(model=model)
    ev = key(client, model, gpio, hold, settings)
    got = durations(ev, 2)
    assert len(got) == len(downs), (name, got)
    for g, d in zip(got, downs):
        if name == "straight key":
            assert d - 2 <= g < d + 40, (name, got)
        else:
            assert near(g, d), (name, got)
    ptt = edges(ev, 4)
    assert ptt[0][1] == 1 and ptt[-1][1] == 0
    key_edges = edges(ev, 2)
    if name == "delay":
        assert near(key_edges[0][0] - ptt[0][0], 10)
    # hang 0: PTT held 10 ms after the last key-up (after the lead samples)
    assert near(ptt[-1][0] - key_edges[-1][0], 10), (name, ptt, key_edges)


@keyer_timing
@pytest.mark.parametrize("spacing", [0, 1])
def test_keyer_letter_spacing(start, model, client, spacing):
    # A dot, then the dot paddle again 120 ms after the first press: without
    # spacing the second dot starts at once, with it only after 2400 / speed
    # (96 ms) of quiet following the first dot's space (48 + 48 + 96 ms).
    start(model=model)
    client.send_ep2(cw(spacing=spacing))
    client.discover()
    mark = model.log_count()
    model.set_input(0, 0x04)
    time.sleep(0.01)
    model.set_input(0, 0)
    time.sleep(0.11)
    model.set_input(0, 0x04)
    time.sleep(0.01)
    model.set_input(0, 0)
    time.sleep(0.4)
    downs = [t for t, b in edges(keyer_events(model, mark), 2) if b]
    assert len(downs) == 2, downs
    gap = downs[1] - downs[0]
    if spacing:
        assert near(gap, 48 + 48 + 96), gap
    else:
        assert 115 <= gap < 150, gap


@keyer_timing
def test_keyer_hang_time(start, model, client):
    start(model=model)
    ev = key(client, model, 0x04, 10, cw(hang=50))
    assert near(edges(ev, 4)[-1][0] - edges(ev, 2)[-1][0], 50)


# ---- robustness ---------------------------------------------------------------

def test_random_and_short_datagrams(start, model, client):
    radio = start(model=model)
    rnd = random.Random(16)
    heads = [b"\xef\xfe\x02\x00", b"\xef\xfe\x04\x00", b"\xef\xfe\x04\x01", b"\xef\xfe\x01\x02", b"", b"\xef\xfe"]
    for i in range(1500):
        head = rnd.choice(heads)
        n = rnd.choice([0, 1, 3, 4, 60, 1031, 1032, rnd.randrange(0, 1100)])
        client.send((head + rnd.randbytes(n))[:n])
        if i % 100 == 0:
            client.drain()
    client.stop()
    wait_for(lambda: client.discover()[2] == 2, what="idle after the noise")
    assert radio.proc.poll() is None


def test_interrupted_receive_is_retried(tmp_path, model):
    # A stop and continue (Ctrl-Z, fg) interrupts the receive call: EINTR,
    # here from a preloaded shim in front of everything else.
    env = program_env(model)
    env["LD_PRELOAD"] = ":".join(p for p in [os.environ["SKYWAVE_EINTR_SHIM"], env.get("LD_PRELOAD", "")] if p)
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    proc = subprocess.Popen([SIM, *("1",) * 6], env=env, stderr=subprocess.PIPE)
    c = Client()
    try:
        reply = wait_for(lambda: proc.poll() is not None or _try_discover(c), what="discovery reply")
    finally:
        c.close()
        proc.kill()
        _, err = proc.communicate()
    assert reply is not True and reply[2] == 2, err


# ---- the real binary against a sparse /dev/mem ------------------------------

@pytest.mark.parametrize("codec", [False, True])
def test_real_binary_start_up_registers(start, tmp_path, codec):
    clear_mem()
    board = make_board(tmp_path / "board", [0x1A] if codec else [])
    start(program=REAL, args=("2", "1", "2", "1", "1", "2"), board=board)
    cfg = mem_read(CFG, 0x28)
    u8, u16, u32 = (lambda o: cfg[o]), (lambda o: struct.unpack_from("<H", cfg, o)[0]), \
        (lambda o: struct.unpack_from("<I", cfg, o)[0])
    assert (u8(0x06), u8(0x1E), u8(0x03)) == (0x05, 0x02, 0)
    assert [u32(o) for o in (0x08, 0x0C, 0x10, 0x14)] == [5153961] * 4
    assert (u16(0x04), u16(0x18), u16(0x1A), u16(0x1C)) == (1000, 1001, 32110, 23080)
    assert (u8(0x01), u8(0x02)) == (0x04, 0x03)
    tx = struct.unpack("<1002i", mem_read(TXENV, 4 * 1002))
    assert (sum(tx), tx[0], tx[250], tx[500], tx[-1]) == (3059116714, 0, 215050, 3049944, 6100001)
    if codec:
        assert (u8(0x00), u32(0x20), u16(0x24), u16(0x26)) == (0x02, 13421773, 481, 3200)
        side = struct.unpack("<482h", mem_read(DACENV, 2 * 482))
        assert (sum(side), side[120], side[240], side[-1]) == (7728004, 1133, 16000, 32000)
    else:
        assert (u8(0x00), u32(0x20), u16(0x24), u16(0x26)) == (0x04, 0, 0, 0)


def test_real_binary_ep6_from_a_fifo_pattern(start, client):
    clear_mem()
    pattern = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(32 * 504))
    mem_write(FIFO, pattern)
    mem_write(STS, struct.pack("<H", 8191))
    start(program=REAL)
    client.start()
    p = client.receive()
    client.stop()
    assert p.seq == 0
    for f, (c, data) in enumerate(p.frames):
        assert c == (bytes([0, 0, 0x21, 0x11, 0x15]) if f == 0 else bytes([0x08, 0, 0, 0, 0]))
        for j in range(63):
            rec = pattern[32 * (63 * f + j):]
            assert data[8 * j:8 * j + 8] == rec[:6] + b"\0\0"


def test_microphone_index_stays_in_its_buffer_when_rate_drops(start, model, client, tmp_path):
    # rate 3 refills every 8 batches; dropping to rate 0 between refills must
    # not index past the buffer (the sanitizers would end the program).
    radio = start(model=model, board=make_board(tmp_path / "board", [0x1A]))
    client.send_ep2([cc_config(rate=3, receivers=1)])
    client.start()
    for _ in range(12):
        client.receive()
    for rate in (0, 3, 1, 0):
        client.send_ep2([cc_config(rate=rate, receivers=8 if rate else 1)])
        for _ in range(40):
            client.receive()
    client.stop()
    assert radio.proc.poll() is None


def test_no_eth0_gives_a_warning_and_a_zero_mac(tmp_path, model):
    CLONE_NEWNET = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    err = open(tmp_path / "err", "wb")
    proc = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", 'LD_PRELOAD= ip link set lo up && exec "$0" "$@"',
                             SIM, *("1",) * 6], env=program_env(model), stderr=err)
    here = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        wait_for(lambda: os.readlink(f"/proc/{proc.pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                 what="its namespace")
        there = os.open(f"/proc/{proc.pid}/ns/net", os.O_RDONLY)
        assert libc.setns(there, CLONE_NEWNET) == 0
        os.close(there)
        try:
            c = Client()
        finally:
            assert libc.setns(here, CLONE_NEWNET) == 0
        reply = wait_for(lambda: _try_discover(c), what="discovery reply")
        c.close()
    finally:
        os.close(here)
        proc.kill()
        proc.wait()
        err.close()
    assert reply[3:9] == bytes(6)
    assert "warning: no MAC address of eth0" in (tmp_path / "err").read_text()


def _try_discover(c):
    try:
        return c.discover(timeout=0.1)
    except OSError:
        return None


@pytest.mark.parametrize("program", [REAL, SIM])
def test_links_only_libc_libm_libpthread(program):
    needed = needed_libraries(program)
    assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0"}, needed
    assert "libc.so.6" in needed
