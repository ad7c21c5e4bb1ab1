"""Clients we did not write, from Debian, against the emulated board:
i2c-tools, python3-smbus2, python3-spidev and mii-tool, each run as its
own process through board-emu-run or the Python module's environment."""

import os
import select
import subprocess
import textwrap

import pytest

import board_emu

PYTHON = "/usr/bin/python3"


def run(argv, env=None, check=True):
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if check:
        assert r.returncode == 0, f"{argv}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def wire(board, request, resource="i2c-0"):
    return [f"{e.dir}:{e.data.hex()}" for e in board.trace(resource, request) if e.dir != "-"]


def test_i2c_tools_drive_the_dac(board, emu_run):
    board.i2c_device(0, 0x60, "mcp4716")
    root = ["--root", str(board.root)]
    # Volatile memory write (010): Vref 00, PD 00, gain 1; level 0x155.
    run([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "w3@0x60", "0x41", "0x55", "0x40"])
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "r6@0x60"])
    assert r.stdout.split() == ["0xc1", "0x55", "0x40", "0xc0", "0x00", "0x00"]
    # i2cset byte data is a fast write on the chip: PD 00, level 0x2af.
    run([emu_run, *root, "/usr/sbin/i2cset", "-y", "0", "0x60", "0x0a", "0xbc"])
    r = run([emu_run, *root, "/usr/sbin/i2cget", "-y", "0", "0x60"])
    assert r.stdout.strip() == "0xc1"
    assert wire(board, "i2c_rdwr") == ["w:415540", "r:c15540c00000"]
    assert wire(board, "i2c_smbus")[0] == "w:0abc"


def test_i2c_tools_see_nacks_and_claimed_addresses(board, emu_run):
    board.i2c_bus(1, "nack=eremoteio claimed=0x50")
    board.i2c_device(1, 0x50, "regs", "data=5a")
    root = ["--root", str(board.root)]
    r = run([emu_run, *root, "/usr/sbin/i2cget", "-y", "1", "0x51", "0x00"], check=False)
    assert r.returncode != 0 and "Read failed" in r.stderr
    r = run([emu_run, *root, "/usr/sbin/i2cget", "-y", "1", "0x50", "0x00"], check=False)
    assert r.returncode != 0 and "busy" in r.stderr
    r = run([emu_run, *root, "/usr/sbin/i2cget", "-y", "-f", "1", "0x50", "0x00"])
    assert r.stdout.strip() == "0x5a"
    assert [e.result for e in board.trace("i2c-1", "i2c_smbus")] == ["EREMOTEIO", "ok", "ok"]


SMBUS2 = textwrap.dedent("""
    from smbus2 import SMBus, i2c_msg
    with SMBus(0) as bus:
        bus.write_i2c_block_data(0x20, 0x10, [1, 2, 3])
        bus.write_word_data(0x20, 0x20, 0xbeef)
        print(bus.read_i2c_block_data(0x20, 0x10, 3))
        print(hex(bus.read_word_data(0x20, 0x20)))
        w, r = i2c_msg.write(0x20, [0x10]), i2c_msg.read(0x20, 2)
        bus.i2c_rdwr(w, r)
        print(list(r))
        try:
            bus.read_byte(0x33)
        except OSError as e:
            print("errno", e.errno)
""")


def test_smbus2_round_trip(board):
    board.i2c_device(0, 0x20, "regs")
    r = run([PYTHON, "-c", SMBUS2], env=board.env())
    assert r.stdout.split("\n")[:4] == ["[1, 2, 3]", "0xbeef", "[1, 2]", "errno 6"]
    assert wire(board, "i2c_smbus")[:2] == ["w:10010203", "w:20efbe"]


SPIDEV = textwrap.dedent("""
    import spidev
    s = spidev.SpiDev()
    s.open(1, 0)
    s.mode = 3
    s.max_speed_hz = 1000000
    s.bits_per_word = 8
    print(s.xfer2([1, 2, 3, 0xff]))
    print(s.mode, s.max_speed_hz, s.lsbfirst)
    try:
        s.bits_per_word = 12
    except OSError as e:
        print("errno", e.errno)
    s.close()
""")


def test_spidev_round_trip(board):
    board.spidev(1, 0, "bits=8,16")
    r = run([PYTHON, "-c", SPIDEV], env=board.env())
    assert r.stdout.split("\n")[:3] == ["[1, 2, 3, 255]", "3 1000000 False", "errno 22"]
    assert wire(board, "spi_message", "spidev1.0") == ["w:010203ff", "r:010203ff"]


def test_mii_tool_reads_the_declared_phy(board, emu_run):
    board.phy("eth0", "addr=1")
    r = run([emu_run, "--root", str(board.root), "/usr/sbin/mii-tool", "-v", "eth0"])
    assert "link ok" in r.stdout
    assert {e.request for e in board.trace("eth0")} >= {"mii_phy", "mii_read"}
    assert all(e.addr == 1 for e in board.trace("eth0"))


def test_led_trigger_from_a_shell(board, emu_run):
    path = "/sys/class/leds/led8/trigger"
    board.led_trigger(path, ["none", "mmc0", "heartbeat"], "mmc0")
    run([emu_run, "--root", str(board.root), "/bin/sh", "-c", f"echo heartbeat > {path}"])
    assert board.sys_text(path) == "none mmc0 [heartbeat]"
    r = run([emu_run, "--root", str(board.root), "/bin/sh", "-c", f"/usr/bin/printf bogus > {path}"], check=False)
    assert r.returncode != 0 and "Invalid argument" in r.stderr
    assert board.sys_text(path) == "none mmc0 [heartbeat]"
    r = run([emu_run, "--root", str(board.root), "/bin/cat", path])
    assert r.stdout == "none mmc0 [heartbeat]\n"


def test_two_processes_share_the_board(board, emu_run):
    board.i2c_device(0, 0x60, "mcp4726")
    root = ["--root", str(board.root)]
    writer = subprocess.Popen([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "w2@0x60", "0x0a", "0xbc"])
    assert writer.wait(timeout=60) == 0
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "r3@0x60"])
    assert r.stdout.split() == ["0xc0", "0xab", "0xc0"]
    assert len({e.pid for e in board.trace("i2c-0")}) == 2


@pytest.mark.parametrize("argv, message", [
    ([], "usage"),
    (["--root"], "needs a directory"),
    (["--root", "/nonexistent/board", "true"], "no board root"),
])
def test_board_emu_run_refuses_bad_use(emu_run, argv, message):
    r = run([emu_run, *argv], check=False, env={k: v for k, v in os.environ.items() if k != "TR_BOARD_EMU"})
    assert r.returncode != 0 and message in r.stderr


def test_board_emu_run_keeps_the_sanitizer_runtime_first(board, emu_run):
    env = dict(os.environ, LD_PRELOAD="/nonexistent-first.so")
    r = run([emu_run, "--root", str(board.root), "/usr/bin/env"], env=env)
    preload = next(l for l in r.stdout.splitlines() if l.startswith("LD_PRELOAD="))
    assert preload.split("=", 1)[1].split(":")[0] == "/nonexistent-first.so"


def test_faults_peaks_and_pty_from_python(board, emu_run):
    board.i2c_device(0, 0x20, "regs", "data=11")
    board.fault("i2c-0 addr=0x20 req=i2c_smbus errno=ETIMEDOUT once")
    root = ["--root", str(board.root)]
    get = [emu_run, *root, "/usr/sbin/i2cget", "-y", "0", "0x20", "0x00"]
    assert run(get, check=False).returncode != 0
    assert run(get).stdout.strip() == "0x11"
    assert [e.result for e in board.trace("i2c-0", "i2c_smbus")] == ["ETIMEDOUT", "ok", "ok"]
    assert board.inflight()["i2c-0"].open == 1

    master = board.pty("/dev/ttyPS1")
    try:
        run([emu_run, *root, "/bin/sh", "-c", "echo hello > /dev/ttyPS1"])
        ready, _, _ = select.select([master], [], [], 10)
        assert ready and os.read(master, 100).startswith(b"hello")
    finally:
        os.close(master)


def test_trelvik_board_answers_where_the_library_looks(tmp_path, emu_run):
    board, master = board_emu.trelvik_board(tmp_path / "board")
    os.close(master)
    root = ["--root", str(board.root)]
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "r6@0x60"])
    assert r.stdout.split() == ["0xc0", "0x00", "0x00", "0xc0", "0x00", "0x00"]
    r = run([emu_run, *root, "/bin/cat", board_emu.XADC + "in_temp0_offset",
             "/sys/devices/platform/led-system/leds/led8/trigger"])
    assert r.stdout == "-2219\nnone [mmc0] heartbeat timer default-on\n"
    assert "link ok" in run([emu_run, *root, "/usr/sbin/mii-tool", "eth0"]).stdout


def test_port_expander_with_i2c_tools(tmp_path, emu_run):
    # The LCR module's MCP23017: power-on all inputs, a GPIO write lands in
    # the latch, the pins follow it once the port is an output.
    board, master = board_emu.trelvik_board(tmp_path / "board")
    os.close(master)
    root = ["--root", str(board.root)]
    assert run([emu_run, *root, "/usr/sbin/i2cget", "-y", "0", "0x20", "0x00"]).stdout.strip() == "0xff"
    run([emu_run, *root, "/usr/sbin/i2cset", "-y", "0", "0x20", "0x12", "0x5a"])
    assert run([emu_run, *root, "/usr/sbin/i2cget", "-y", "0", "0x20", "0x14"]).stdout.strip() == "0x5a"
    assert board.device_state(0, 0x20)["pins"] == "0x0000"
    run([emu_run, *root, "/usr/sbin/i2cset", "-y", "0", "0x20", "0x00", "0x00"])
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-y", "0", "w1@0x20", "0x00", "r22"])
    assert r.stdout.split() == ["0x00", "0xff"] + ["0x00"] * 16 + ["0x5a", "0x00", "0x5a", "0x00"]
    assert board.device_state(0, 0x20)["pins"] == "0x005a"


def test_trelvik_board_power_controller_and_gpiochip(tmp_path, emu_run):
    # The power controller behind its driver: reached by force or a combined
    # transfer; a command's report is read once, then the status again.
    board, master = board_emu.trelvik_board(tmp_path / "board")
    os.close(master)
    root = ["--root", str(board.root)]
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-f", "-y", "0",
             "w4@0x10", "0xe3", "0xad", "0x02", "0x01", "r4@0x10"])
    assert r.stdout.split() == ["0xe3", "0x33", "0x02", "0x00"]
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-f", "-y", "0", "r4@0x10"])
    assert r.stdout.split() == ["0xe3", "0xad", "0x02", "0x01"]
    r = run([emu_run, *root, "/usr/sbin/i2ctransfer", "-f", "-y", "0",
             "w4@0x10", "0xe3", "0xad", "0x05", "0x01", "r4@0x10"])
    assert r.stdout.split() == ["0xe3", "0x33", "0x02", "0x01"], "another board version: E3_NOK"
    r = run([emu_run, *root, "/usr/sbin/i2cget", "-y", "0", "0x10"], check=False)
    assert r.returncode != 0 and "busy" in r.stderr
    # gpiochip0 for libgpiod's tools: line 7 (the power line) is on.
    r = run([emu_run, *root, "/usr/bin/gpioinfo", "gpiochip0"])
    assert r.stdout.startswith("gpiochip0 - 54 lines:")
    assert run([emu_run, *root, "/usr/bin/gpioget", "gpiochip0", "7"]).stdout == "1\n"
    events = [(e[3], e[5], e[7]) for e in board.gpio_journal(7)]
    assert events == [("request", None, "gpioget"), ("get", 1, "gpioget"), ("release", None, "gpioget")]
