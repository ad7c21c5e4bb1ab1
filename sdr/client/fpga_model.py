"""The control file of the FPGA model (sdr/fpga/include/fpga_model.h):
created by a test, named to the program in TR_FPGA_MODEL, read and written
here while the program runs."""

import mmap
import os
import struct

MAGIC = 0x4D475046
HEADER = 512
LOG_ENTRY = 24


class Model:
    def __init__(self, path, log_cap=65536, push_cap=1 << 20):
        self.path = str(path)
        size = HEADER + log_cap * LOG_ENTRY + push_cap * 8
        with open(self.path, "wb") as f:
            f.truncate(size)
        fd = os.open(self.path, os.O_RDWR)
        self.mem = mmap.mmap(fd, size)
        os.close(fd)
        self.log_cap, self.push_cap = log_cap, push_cap
        struct.pack_into("<IIII", self.mem, 0, MAGIC, 1, log_cap, push_cap)

    def env(self):
        return {"TR_FPGA_MODEL": self.path}

    def carriers(self, pairs):
        """[(Hz, amplitude of full scale)], at most 8."""
        struct.pack_into("<I", self.mem, 24, len(pairs))
        for i, (f, a) in enumerate(pairs):
            struct.pack_into("<d", self.mem, 32 + 8 * i, f)
            struct.pack_into("<d", self.mem, 96 + 8 * i, a)

    def set_input(self, index, value):
        struct.pack_into("<I", self.mem, 160 + 4 * index, value)

    def overflow(self, fifo):
        return struct.unpack_from("<I", self.mem, 416 + 4 * fifo)[0]

    def underflow(self, fifo):
        return struct.unpack_from("<I", self.mem, 448 + 4 * fifo)[0]

    def resets(self, fifo):
        return struct.unpack_from("<I", self.mem, 480 + 4 * fifo)[0]

    def log(self, start=0):
        """[(t_ns, phys, width, value)] of the stores from entry start on."""
        count = min(struct.unpack_from("<I", self.mem, 16)[0], self.log_cap)
        return [struct.unpack_from("<QIII", self.mem, HEADER + LOG_ENTRY * i)
                for i in range(start, count)]

    def log_count(self):
        return struct.unpack_from("<I", self.mem, 16)[0]

    def pushes(self, start=0):
        """[(fifo, word)] pushed, from entry start on."""
        count = min(struct.unpack_from("<I", self.mem, 20)[0], self.push_cap)
        base = HEADER + self.log_cap * LOG_ENTRY
        return [struct.unpack_from("<II", self.mem, base + 8 * i) for i in range(start, count)]

    def push_count(self):
        return struct.unpack_from("<I", self.mem, 20)[0]
