"""The emulated board for Python tests and scripts: builds a board root for
the preload library board-emu, injects faults and reads the trace back.

Plain files under the root, as the C++ header board_emu/board_emu.h uses
them (formats in sim/board-emu/README.md). Standard library only.

    board = Board(tmp_path / "board")
    board.i2c_device(0, 0x60, "mcp4716")
    subprocess.run(["i2cget", "-y", "0", "0x60"], env=board.env())
    board.trace("i2c-0", "i2c_smbus")
"""

import os
from dataclasses import dataclass, field
from pathlib import Path


def library():
    """The preload library: $BOARD_EMU_LIBRARY, else ../lib beside this
    module (as installed under share/trelvik-sim)."""
    given = os.environ.get("BOARD_EMU_LIBRARY")
    if given:
        return given
    return str(Path(__file__).resolve().parent.parent / "lib" / "libboard-emu.so")


@dataclass
class Event:
    """One traced event; see the trace format in the README."""
    seq: int
    pid: int
    xfer: int
    resource: str
    request: str
    addr: int  # -1: none
    dir: str  # "r", "w" or "-"
    data: bytes = field(default=b"")
    result: str = "ok"


@dataclass
class Peak:
    open: int
    inflight: int


class Board:
    def __init__(self, root):
        self.root = Path(root).resolve()
        self.root.mkdir(parents=True, exist_ok=True)
        (self.root / "board.conf").touch()

    # -- describing the board ------------------------------------------------
    def line(self, text):
        with open(self.root / "board.conf", "a") as f:
            f.write(text + "\n")

    def i2c_bus(self, bus, options=""):
        self.line(f"i2c {bus} {options}".rstrip())

    def i2c_device(self, bus, address, model, options=""):
        self.line(f"dev {bus} 0x{address:02x} {model} {options}".rstrip())

    def spidev(self, bus, cs, options=""):
        self.line(f"spi {bus} {cs} {options}".rstrip())

    def phy(self, ifname, options=""):
        self.line(f"phy {ifname} {options}".rstrip())

    def sys_file(self, sys_path, content):
        path = self.root / sys_path.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)

    def led_trigger(self, sys_path, triggers, active):
        self.sys_file(sys_path, " ".join(f"[{t}]" if t == active else t for t in triggers) + "\n")

    def sys_text(self, sys_path):
        return (self.root / sys_path.lstrip("/")).read_text().split("\n")[0]

    def pty(self, dev_path):
        """`dev_path` opens as the slave of a new pseudo-terminal; returns
        the master descriptor (the caller closes it)."""
        master, slave = os.openpty()
        name = os.ttyname(slave)
        os.close(slave)
        self.line(f"map {dev_path} {name}")
        return master

    # -- faults, trace, peaks -----------------------------------------------
    def fault(self, text):
        with open(self.root / "faults", "a") as f:
            f.write(text + "\n")

    def clear_faults(self):
        (self.root / "faults").write_text("")

    def trace(self, resource=None, request=None):
        path = self.root / "trace"
        if not path.exists():
            return []
        events = []
        for line in path.read_text().splitlines(keepends=True):
            if not line.endswith("\n"):
                break  # still being written
            f = line.split()
            if len(f) != 9:
                continue
            e = Event(int(f[0]), int(f[1]), int(f[2]), f[3], f[4], -1 if f[5] == "-" else int(f[5], 0), f[6],
                      b"" if f[7] == "-" else bytes.fromhex(f[7]), f[8])
            if (resource is None or e.resource == resource) and (request is None or e.request == request):
                events.append(e)
        return events

    def clear_trace(self):
        (self.root / "trace").write_text("")
        (self.root / "inflight").write_text("")

    def inflight(self):
        path = self.root / "inflight"
        peaks = {}
        if path.exists():
            for line in path.read_text().splitlines():
                f = line.split()
                if len(f) == 3:
                    peaks[f[0]] = Peak(int(f[1]), int(f[2]))
        return peaks

    def device_state(self, bus, address):
        """What a device model shows of itself (see Board::deviceState in
        board_emu.h): a dict of strings, empty before it is set up."""
        path = self.root / "devices" / f"i2c-{bus}-0x{address:02x}"
        if not path.exists():
            return {}
        return dict(line.split(" ", 1) for line in path.read_text().splitlines() if " " in line)

    def power_cycle(self):
        """Every device back to its power-on state at the next request."""
        self._cycles = getattr(self, "_cycles", 0) + 1
        self.line(f"# power cycle {self._cycles} {os.getpid()}")

    def gpiochip(self, chip=0, options=""):
        """/dev/gpiochipN (see Board::gpiochip in board_emu.h)."""
        self.line(f"gpiochip {chip} {options}".rstrip())

    def gpio_journal(self, line=None, chip=0):
        """The chip's journal as tuples (seq, pid, line, event, flags,
        value or None, result, consumer)."""
        path = self.root / f"gpiochip{chip}.journal"
        if not path.exists():
            return []
        out = []
        for text in path.read_text().splitlines(keepends=True):
            f = text.split()
            if not text.endswith("\n") or len(f) != 8:
                continue
            e = (int(f[0]), int(f[1]), int(f[2]), f[3], int(f[4], 0), None if f[5] == "-" else int(f[5]), f[6], f[7])
            if line is None or e[2] == line:
                out.append(e)
        return out

    # -- running programs on it ---------------------------------------------
    def env(self, base=None):
        """An environment for a native program on this board: TR_BOARD_EMU
        and the library after whatever LD_PRELOAD holds."""
        env = dict(os.environ if base is None else base)
        env["TR_BOARD_EMU"] = str(self.root)
        preload = env.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = f"{preload}:{library()}" if preload else library()
        return env


# The board as the hardware library knows it: where its kernel puts things.
LED_TRIGGERS = {
    "/sys/devices/platform/led-system/leds/led8/trigger": "mmc0",
    "/sys/devices/soc0/led-system-red/leds/led9/trigger": "heartbeat",
}
XADC = "/sys/devices/soc0/axi/83c00000.xadc_wiz/iio:device1/"
# raw readings of a board at rest: about 47 °C, the rails at their nominal
# values (XADC supply scale 3 V / 4096), AI4 near 3 V.
XADC_FILES = {
    "in_temp0_raw": "2600", "in_temp0_offset": "-2219", "in_temp0_scale": "123.040771484",
    "in_voltage0_vccint_raw": "1365", "in_voltage0_vccint_scale": "0.732421875",
    "in_voltage1_vccaux_raw": "2457", "in_voltage1_vccaux_scale": "0.732421875",
    "in_voltage2_vccbram_raw": "1365", "in_voltage2_vccbram_scale": "0.732421875",
    "in_voltage3_vccpint_raw": "1365", "in_voltage3_vccpint_scale": "0.732421875",
    "in_voltage4_vccpaux_raw": "2457", "in_voltage4_vccpaux_scale": "0.732421875",
    "in_voltage5_vccoddr_raw": "2048", "in_voltage5_vccoddr_scale": "0.732421875",
    "in_voltage12_raw": "1000",
}


def trelvik_board(root):
    """A Trelvik board: the trigger-level DAC (MCP4716 at 0x60 on i2c-0),
    the LCR module's MCP23017 port expander (0x20), the power controller
    (0x10, claimed by its driver), gpiochip0, the two LED triggers, the XADC files, eth0's PHY (LEDs on), a spidev1.0
    loopback and /dev/ttyPS1 on a pty. Returns the Board and the pty's
    master descriptor (the caller closes it)."""
    board = Board(root)
    board.i2c_bus(0)
    board.i2c_device(0, 0x60, "mcp4716")
    # The LCR module's port expander; the expansion board's power
    # controller, whose kernel driver holds its address (hardware id 0x02).
    board.i2c_device(0, 0x20, "mcp23017")
    board.i2c_device(0, 0x10, "power", "id=0x02 claimed")
    # The SoC's GPIO controller; line 7 the expansion board's power line, on.
    board.gpiochip(0, "lines=54 out_high=7")
    for path, active in LED_TRIGGERS.items():
        board.led_trigger(path, ["none", "mmc0", "heartbeat", "timer", "default-on"], active)
    for name, value in XADC_FILES.items():
        board.sys_file(XADC + name, value + "\n")
    board.phy("eth0", "addr=1 reg27=0x0f00")
    board.spidev(1, 0)
    return board, board.pty("/dev/ttyPS1")
