"""tcpradio and tcpradio-sim as TCP clients see them."""
import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import PORTS, REAL, SIM
from sdr_harness import clear_mem, mem_read, mem_write, needed_libraries, program_env, wait_for

USAGE = b"Usage: tcpradio 1|2\n"
BASE = {1: (0x40000000, 0x41000000, 0x42000000), 2: (0x80000000, 0x81000000, 0x82000000)}
RX_RST, TX_RST, GPIO, RX_FREQ, RX_SYNC, RX_RATE, TX_FREQ, TX_SYNC, TX_RATE = \
    0x00, 0x01, 0x02, 0x04, 0x08, 0x0A, 0x0C, 0x10, 0x12
RX_CONTROL, RX_DATA, TX_CONTROL, TX_DATA = range(4)
BLOCK = 16384
WORDS = BLOCK // 4

# Increments floor(f / 122.88 MHz * 2^30 + 0.5) and rate codes, worked out
# outside the program.
FREQS = [(0, 0), (1, 9), (600000, 5242880), (1000000, 8738133), (14200000, 124081493),
         (61440000, 536870912), (0x0FFFFFFE, 2345624788), (0x0FFFFFFF, 2345624797)]
RATES = [(0, 2560), (1, 1280), (2, 640), (3, 320), (4, 160), (5, 80), (6, 40)]


def connect(role, channel=1, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", PORTS[channel]))
    if role is not None:
        s.sendall(struct.pack("<I", role))
    return s


def closed_at_once(s, timeout=2.0):
    """True when the program closed the connection without a byte."""
    s.settimeout(timeout)
    try:
        return s.recv(16) == b""
    except ConnectionResetError:
        return True
    finally:
        s.close()


def recv_exact(s, n, timeout=5.0):
    s.settimeout(timeout)
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        assert chunk, "connection closed"
        out += chunk
    return bytes(out)


def command(s, word):
    s.sendall(struct.pack("<I", word))


def stores(model, phys, start=0):
    return [(w, v) for _, p, w, v in model.log(start) if p == phys]


def cfg_stores(model, channel, start=0):
    """{offset: [(width, value)]} of the configuration window since start."""
    base = BASE[channel][0]
    out = {}
    for _, p, w, v in model.log(start):
        if base <= p < base + 0x1000:
            out.setdefault(p - base, []).append((w, v))
    return out


START_VALUES = {GPIO: [(8, 0)], RX_FREQ: [(32, 0x500000)], RX_SYNC: [(8, 0)], RX_RATE: [(16, 640)],
                TX_FREQ: [(32, 0x500000)], TX_SYNC: [(8, 0)], TX_RATE: [(16, 640)]}


# ---- command line, start-up ---------------------------------------------------

@pytest.mark.parametrize("args", [[], ["0"], ["3"], ["1", "1"], ["x"], ["1a"], [""], ["-1"], [" 1x"],
                                  ["99999999999999999999"]])
def test_usage(args):
    r = subprocess.run([SIM, *args], env=program_env(), capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, USAGE)


def test_open_and_bind_failures(tmp_path):
    r = subprocess.run([SIM, "1"], env=program_env(extra={"TR_FPGA_MODEL": str(tmp_path / "none")}),
                       capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
    os.rename("/dev/mem", "/dev/mem.kept")
    try:
        r = subprocess.run([REAL, "2"], env=program_env(), capture_output=True, timeout=10)
        assert (r.returncode, r.stderr) == (1, b"open: No such file or directory\n")
    finally:
        os.rename("/dev/mem.kept", "/dev/mem")
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 1002))
        s.listen()
        r = subprocess.run([SIM, "2"], env=program_env(extra={"TR_FPGA_MODEL": ""}),
                           capture_output=True, timeout=10)
    assert (r.returncode, r.stderr) == (1, b"bind: Address already in use\n")


@pytest.mark.parametrize("channel", [1, 2])
def test_real_binary_start_values(start, channel):
    # Channel 2's windows lie above 0x80000000 (64-bit offsets on the board).
    clear_mem(0x83000000)
    cfg = BASE[channel][0]
    mem_write(cfg, b"\xa5" * 0x14)
    start(channel, program=REAL)
    regs = mem_read(cfg, 0x14)
    assert regs[GPIO] == 0 and regs[RX_SYNC] == 0 and regs[TX_SYNC] == 0
    assert struct.unpack_from("<I", regs, RX_FREQ)[0] == struct.unpack_from("<I", regs, TX_FREQ)[0] == 0x500000
    assert struct.unpack_from("<H", regs, RX_RATE)[0] == struct.unpack_from("<H", regs, TX_RATE)[0] == 640
    # Nothing else of the word that rx_rst and tx_rst share was touched.
    assert regs[RX_RST] == regs[TX_RST] == 0xA5
    # A receive block is the FIFO window's first 16384 bytes.
    pattern = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(BLOCK))
    mem_write(BASE[channel][2], pattern)
    mem_write(BASE[channel][1], struct.pack("<H", 4096))
    s = connect(RX_DATA, channel)
    assert recv_exact(s, 2 * BLOCK) == pattern * 2
    s.close()


# ---- roles ----------------------------------------------------------------------

@pytest.mark.parametrize("channel", [1, 2])
def test_four_roles(start, model, channel):
    start(channel, model=model)
    cfg, sts, fifo = BASE[channel]
    n = model.log_count()
    conns = [connect(role, channel) for role in range(4)]
    # Receiver data flows, transmitter data is taken, both controls act.
    data = recv_exact(conns[RX_DATA], BLOCK)
    first = struct.unpack("<4096I", data)
    assert list(first) == list(range(first[0], first[0] + WORDS))
    conns[TX_DATA].sendall(struct.pack("<4096I", *range(1, WORDS + 1)))
    command(conns[RX_CONTROL], 1000000)
    command(conns[TX_CONTROL], 14200000)
    wait_for(lambda: (32, 124081493) in stores(model, cfg + TX_FREQ, n), what="TX frequency")
    wait_for(lambda: (32, 8738133) in stores(model, cfg + RX_FREQ, n), what="RX frequency")
    words = wait_for(lambda: [w for f, w in model.pushes() if f == 2 * (channel - 1) + 1 and w],
                     what="transmitted words")
    assert words == list(range(1, WORDS + 1))
    # Pulses of the FIFO resets: byte stores of 0 then 1.
    assert stores(model, cfg + RX_RST, n)[:2] == [(8, 0), (8, 1)]
    assert stores(model, cfg + TX_RST, n)[:2] == [(8, 0), (8, 1)]
    for c in conns:
        c.close()


@pytest.mark.parametrize("role", range(4))
def test_a_taken_role_closes_a_second_connection(start, model, role):
    start(model=model)
    first = connect(role)
    time.sleep(0.05)
    n = model.log_count()
    assert closed_at_once(connect(role))
    if role == RX_CONTROL:  # the first one still works
        command(first, 1)
        wait_for(lambda: (32, 9) in stores(model, 0x40000000 + RX_FREQ, n), what="first still served")
    first.close()
    # Once the role is free again, it can be taken.
    if role in (RX_CONTROL, TX_CONTROL):
        s = wait_for(lambda: _take(role), what="the role freed")
        s.close()


def _take(role):
    s = connect(role)
    s.settimeout(0.1)
    try:
        if s.recv(1) == b"":
            s.close()
            return None
    except socket.timeout:
        return s
    except ConnectionResetError:
        s.close()
        return None
    return s


@pytest.mark.parametrize("word", [b"", b"\x00", b"\x01\x00\x00", struct.pack("<I", 4),
                                  struct.pack("<I", 0xFFFFFFFF), struct.pack("<I", 0x100)])
def test_bad_role_words_are_closed_without_reply(start, model, word):
    start(model=model)
    s = connect(None)
    s.sendall(word)
    if len(word) < 4:
        s.shutdown(socket.SHUT_WR)  # the word can never be read in full
    assert closed_at_once(s)
    # Nothing was taken: every role is free.
    n = model.log_count()
    c = connect(RX_CONTROL)
    command(c, 0)
    wait_for(lambda: (8, 1) in stores(model, 0x40000000 + RX_SYNC, n), what="role 0 served")
    c.close()


def test_a_silent_client_blocks_no_one(start, model):
    start(model=model)
    silent = connect(None)
    t0 = time.monotonic()
    n = model.log_count()
    c = connect(TX_CONTROL)
    command(c, 0x20000000)
    # Well before the silent one's 3 s are up.
    wait_for(lambda: (8, 1) in stores(model, 0x40000000 + GPIO, n), timeout=2.5, what="PTT on")
    assert time.monotonic() - t0 < 2.5
    c.close()
    # The silent one is let go after a few seconds.
    silent.settimeout(10)
    assert silent.recv(1) == b""
    assert 2.0 < time.monotonic() - t0 < 8.0
    silent.close()


ACCEPT_RETRIED = {"ECONNABORTED": 103, "EINTR": 4, "EPROTO": 71, "EAGAIN": 11, "ENETUNREACH": 101}


def shimmed(model, **extra):
    """tcpradio-sim 1 with the network shim in front (tests/net_shim.c)."""
    env = program_env(model)
    env["LD_PRELOAD"] = ":".join(p for p in [os.environ["TCPRADIO_NET_SHIM"], env.get("LD_PRELOAD", "")] if p)
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    env.update(extra)
    return subprocess.Popen([SIM, "1"], env=env, stderr=subprocess.PIPE)


def test_accept_errors_of_one_connection_are_retried_others_end_it(tmp_path, model):
    def run(errors):
        return shimmed(model, TR_ACCEPT_ERRORS=errors)

    proc = run(",".join(str(e) for e in ACCEPT_RETRIED.values()))
    try:
        deadline = time.monotonic() + 10
        served = None
        while served is None and time.monotonic() < deadline:
            assert proc.poll() is None, proc.stderr.read()
            try:
                served = _take(RX_CONTROL)
            except OSError:
                time.sleep(0.01)
        assert served is not None
        served.close()
    finally:
        proc.kill()
        proc.communicate()
    proc = run("24")  # EMFILE: not one connection's fault
    try:
        while proc.poll() is None:
            try:
                connect(None).close()
            except OSError:
                pass
            time.sleep(0.01)
        assert (proc.returncode, proc.stderr.read()) == (1, b"accept: Too many open files\n")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# ---- control commands --------------------------------------------------------------

def _commands(role):
    freq, sync, rate = (TX_FREQ, TX_SYNC, TX_RATE) if role == TX_CONTROL else (RX_FREQ, RX_SYNC, RX_RATE)
    table = [(f, {freq: [(32, inc)], sync: [(8, int(f == 0))]}) for f, inc in FREQS]
    table += [(0x10000000 | code, {rate: [(16, value)]}) for code, value in RATES]
    table += [(0x1FFFFFF9, {rate: [(16, 1280)]}), (0x10000007, {}), (0x1FFFFFFF, {})]
    ptt = role == TX_CONTROL
    table += [(0x20000000, {GPIO: [(8, 1)]} if ptt else {}), (0x3FFFFFFF, {GPIO: [(8, 0)]} if ptt else {}),
              (0x2FFFFFFF, {GPIO: [(8, 1)]} if ptt else {}), (0x30000000, {GPIO: [(8, 0)]} if ptt else {}),
              (0x40000000, {}), (0xFFFFFFFF, {})]
    return table


@pytest.mark.parametrize("role", [RX_CONTROL, TX_CONTROL])
def test_command_table_and_restore_on_close(start, model, role):
    start(model=model)
    n = model.log_count()
    c = connect(role)
    own = {GPIO, TX_FREQ, TX_SYNC, TX_RATE} if role == TX_CONTROL else {RX_FREQ, RX_SYNC, RX_RATE}
    # The thread sets its start values first.
    wait_for(lambda: set(cfg_stores(model, 1, n)) == own, what="start values")
    assert cfg_stores(model, 1, n) == {k: v for k, v in START_VALUES.items() if k in own}
    marker = 0x10000003  # rate 320: its store shows that everything before was handled
    for word, want in _commands(role):
        n = model.log_count()
        command(c, word)
        command(c, marker)
        rate = TX_RATE if role == TX_CONTROL else RX_RATE
        # The marker's own store: a command that is itself rate 320 stores
        # the same pair first.
        markers = 1 + want.get(rate, []).count((16, 320))
        wait_for(lambda: cfg_stores(model, 1, n).get(rate, []).count((16, 320)) >= markers, what=hex(word))
        got = cfg_stores(model, 1, n)
        got[rate] = got[rate][:-1]
        assert {k: v for k, v in got.items() if v} == want, hex(word)
    # PTT on, then the connection closes: the start values are back.
    command(c, 0x20000000)
    command(c, 0x10000006)
    command(c, 7000000)
    wait_for(lambda: (32, sdr_inc(7000000)) in [x for v in cfg_stores(model, 1, n).values() for x in v],
             what="last command")
    n = model.log_count()
    c.close()
    wait_for(lambda: set(cfg_stores(model, 1, n)) == own, what="restored values")
    assert cfg_stores(model, 1, n) == {k: v for k, v in START_VALUES.items() if k in own}
    # The role is free again.
    s = wait_for(lambda: _take(role), what="the role freed")
    s.close()


def sdr_inc(f):
    return (f * (1 << 30) * 2 + 122880000) // (2 * 122880000)


# ---- data -------------------------------------------------------------------------

def forward_jumps(words):
    """How often the running counter skips; a word repeated or out of
    order fails at once."""
    jumps = 0
    for a, b in zip(words, words[1:]):
        assert b > a, (a, b)
        jumps += b != a + 1
    return jumps


def counter_blocks(s, count):
    blocks = []
    for _ in range(count):
        blocks.append(struct.unpack("<4096I", recv_exact(s, BLOCK)))
    return blocks


# The stalled reader makes the program find the FIFO full (and reset it) on
# a quiet machine; on a loaded one the overflow may instead fall into the
# wait for 4096 units, which the loop as written passes without a reset.
@pytest.mark.flaky(reruns=2)
def test_receiver_data_continuous_and_after_an_overflow_reset(start, model):
    start(model=model)
    s = connect(RX_DATA, rcvbuf=32768)
    resets = model.resets(0)
    words = [w for b in counter_blocks(s, 30) for w in b]
    # No word lost or doubled; only a stall of the whole machine (an
    # overflow of the model's FIFO) may drop samples.
    assert forward_jumps(words) <= model.overflow(0) + model.resets(0) - resets
    overflows, resets = model.overflow(0), model.resets(0)
    # Fast rate and a reader that stops: the FIFO overflows and is reset.
    ctl = connect(RX_CONTROL)
    command(ctl, 0x10000006)
    time.sleep(0.5)
    assert model.overflow(0) > overflows
    command(ctl, 0x10000002)
    # Dropped samples show as forward jumps, one at most per overflow or
    # reset; never a word twice or out of order. Then the stream is whole.
    last, jumps, whole, deadline = words[-1], 0, 0, time.monotonic() + 20
    while whole < 20 * WORDS:
        assert time.monotonic() < deadline, (jumps, whole)
        for w in counter_blocks(s, 1)[0]:
            assert w > last
            if w != last + 1:
                jumps, whole = jumps + 1, 0
            whole += 1
            last = w
    assert model.resets(0) > resets
    assert 1 <= jumps <= (model.overflow(0) - overflows) + (model.resets(0) - resets)
    ctl.close()
    s.close()


def test_short_sends_of_receiver_data_are_completed(model):
    proc = shimmed(model, TR_SHORT_SEND="1")
    try:
        s = wait_for(lambda: proc.poll() is not None or _try_connect(RX_DATA), what="a connection")
        assert s is not True, proc.stderr.read()
        resets = model.resets(0)
        words = [w for b in counter_blocks(s, 20) for w in b]
        s.close()
        assert forward_jumps(words) <= model.overflow(0) + model.resets(0) - resets
    finally:
        proc.kill()
        proc.communicate()


def _try_connect(role):
    try:
        return connect(role)
    except OSError:
        return None


def test_transmitter_data_in_order_with_zeros_into_an_empty_fifo(start, model):
    start(model=model)
    # Twice: each new connection resets the FIFO, which then runs empty.
    sent = []
    for k in range(2):
        n = model.push_count()
        s = connect(TX_DATA)
        words = list(range(1 + 100000 * k, 1 + 100000 * k + 12 * WORDS))
        for i in range(12):
            s.sendall(struct.pack("<4096I", *words[i * WORDS:(i + 1) * WORDS]))
        s.sendall(b"\x01" * 100)  # a partial block at the end is not written
        sent.append(words)
        pushed = wait_for(lambda: len(model.pushes(n)) >= 13 * WORDS and model.pushes(n), what="pushes")
        s.close()
        time.sleep(0.05)
        pushed = [w for f, w in model.pushes(n)]
        assert {f for f, _ in model.pushes(n)} == {1}
        # 2048 zero 64-bit words first, then the blocks in order, each whole.
        assert pushed[:WORDS] == [0] * WORDS
        assert [w for w in pushed if w] == words
        runs = [i for i in range(0, len(pushed), WORDS) if pushed[i] == 0]
        assert all(pushed[i:i + WORDS] == [0] * WORDS for i in runs)


@pytest.mark.parametrize("program", [REAL, SIM])
def test_links_only_libc_libm_libpthread(program):
    needed = needed_libraries(program)
    assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0"}, needed
    assert "libc.so.6" in needed
