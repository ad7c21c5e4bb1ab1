"""A PC-side HPSDR Protocol 1 client: discovery, start and stop, endpoint 2
packets with C&C bytes, endpoint 6 parsing. Standard library only.

    radio = Client(("127.0.0.1", 1024))
    reply = radio.discover()
    radio.start()
    radio.send_ep2([cc_rx_freq(2, 7100000), cc_config(receivers=2)])
    packet = radio.receive()        # Ep6: seq, frames[(cc, samples)]
"""

import math
import socket
import struct
import time
from dataclasses import dataclass

SYNC = b"\x7f\x7f\x7f"


def cc_config(mox=0, rate=0, receivers=1, sync=0, eer=0, c2=0, c3=0, c4=0):
    """C0 = 0 (MOX in bit 0): rate, receivers, RX2 sync, EER and the other bits as given."""
    return bytes([0x00 | mox, rate & 3, c2 | eer, c3,
                  c4 | ((receivers - 1) & 7) << 3 | (0x80 if sync else 0)])


def cc_freq(address, hz, mox=0):
    """Address 1 TX, 2 RX1, 3 RX2, 4 RX3: a 32-bit big-endian frequency."""
    return bytes([address << 1 | mox]) + struct.pack(">I", hz)


def cc(address, c1=0, c2=0, c3=0, c4=0, mox=0):
    return bytes([address << 1 | mox, c1, c2, c3, c4])


def ep2_packet(seq, cc1, cc2, samples=None):
    """1032 bytes: EF FE 01 02, sequence, two frames. samples: 126 pairs
    (audio word bytes, I/Q word bytes), 4 bytes each; zeros when None."""
    out = bytearray(b"\xef\xfe\x01\x02" + struct.pack(">I", seq))
    for f, c in enumerate((cc1, cc2)):
        frame = bytearray(SYNC + c)
        for j in range(63):
            if samples:
                audio, iq = samples[f * 63 + j]
                frame += audio + iq
            else:
                frame += bytes(8)
        out += frame
    assert len(out) == 1032
    return bytes(out)


@dataclass
class Ep6:
    seq: int
    frames: list  # [(cc bytes (5), sample bytes (504))]


def parse_ep6(data):
    if len(data) != 1032 or data[:4] != b"\xef\xfe\x01\x06":
        raise ValueError("not an endpoint 6 packet")
    seq = struct.unpack(">I", data[4:8])[0]
    frames = []
    for f in range(2):
        frame = data[8 + 512 * f: 8 + 512 * (f + 1)]
        if frame[:3] != SYNC:
            raise ValueError("frame without sync")
        frames.append((frame[3:8], frame[8:]))
    return Ep6(seq, frames)


def s24(b):
    v = b[0] << 16 | b[1] << 8 | b[2]
    return v - (1 << 24) if v & 0x800000 else v


def samples(packets, receivers):
    """Per receiver the list of complex samples, and the microphone bytes."""
    stride = 6 * receivers + 2
    per = 504 // stride
    rx = [[] for _ in range(receivers)]
    mic = []
    for p in packets:
        for _, data in p.frames:
            for j in range(per):
                rec = data[j * stride:(j + 1) * stride]
                for r in range(receivers):
                    rx[r].append(complex(s24(rec[6 * r:]), s24(rec[6 * r + 3:])))
                mic.append(rec[6 * receivers:])
    return rx, mic


def tone(values, rate):
    """The frequency (Hz) of a complex tone, from the mean phase step."""
    acc = complex(0, 0)
    for a, b in zip(values, values[1:]):
        acc += b * a.conjugate()
    return math.atan2(acc.imag, acc.real) * rate / (2 * math.pi)


def packet_tones(packets, receivers, rate):
    """Per receiver the median of the tones of single packets: a FIFO reset
    between packets (the stream goes on) does not bias it."""
    out = []
    for r in range(receivers):
        t = sorted(tone(samples([p], receivers)[0][r], rate) for p in packets)
        out.append(t[len(t) // 2])
    return out


class Client:
    def __init__(self, radio=("127.0.0.1", 1024), bind=("127.0.0.1", 0)):
        self.radio = radio
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(bind)
        self.seq = 0

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendto(data, self.radio)

    def recv(self, timeout=2.0):
        self.sock.settimeout(timeout)
        data, _ = self.sock.recvfrom(2048)
        return data

    def discover(self, timeout=2.0, extra=b""):
        """Sends a discovery request (63 bytes as clients do; extra: bytes 4
        on) and returns the reply's bytes."""
        request = b"\xef\xfe\x02\x00" + bytes(59)
        if extra:
            request = request[:4] + extra[:59] + request[4 + len(extra):]
        self.send(request)
        deadline = time.monotonic() + timeout
        while True:
            data = self.recv(max(0.01, deadline - time.monotonic()))
            if data[:2] == b"\xef\xfe" and data[2] in (2, 3) and len(data) == 60:
                return data

    def start(self, mode=1):
        self.seq = 0
        self.send(b"\xef\xfe\x04" + bytes([mode]) + bytes(60))

    def stop(self):
        self.send(b"\xef\xfe\x04\x00" + bytes(60))

    def send_ep2(self, ccs, samples=None):
        """Sends the C&C sets two per packet (the last repeated when odd)."""
        ccs = list(ccs)
        if len(ccs) % 2:
            ccs.append(ccs[-1])
        for i in range(0, len(ccs), 2):
            self.send(ep2_packet(self.seq, ccs[i], ccs[i + 1], samples))
            self.seq += 1

    def receive(self, timeout=2.0):
        """The next endpoint 6 packet (others skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.recv(max(0.01, deadline - time.monotonic()))
            if data[:4] == b"\xef\xfe\x01\x06":
                return parse_ep6(data)

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(2048)
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
