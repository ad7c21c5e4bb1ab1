"""The bridge module against the simulator over a real pseudo-terminal."""

import os
import subprocess

import pytest

from conftest import SIM
from ptcc_library import protocol
from trelvik_testing.process import wait_for

MONITOR_KEYS = {"t_det", "t_int", "i_tec", "u_tec", "i_sup_plus", "i_sup_minus",
                "u_sup_plus", "u_sup_minus", "i_fan", "th_resistance", "pwm",
                "status", "supply_on", "fan_on"}
PARAMS_KEYS = {"setpoint", "i_tec_max", "u_sup_plus", "u_sup_minus", "pwm",
               "supply_ctrl", "fan_ctrl", "tec_ctrl"}
LABM_MONITOR_KEYS = {"u_sup_plus", "u_sup_minus", "u_fan", "i_tec_plus", "i_tec_minus",
                     "u_th1", "u_th2", "u_det", "u_1st", "u_out", "temperature"}
LABM_PARAMS_KEYS = {"det_bias_u", "det_bias_i", "offset", "gain", "gain_code",
                    "gain_known", "varactor", "transimpedance", "coupling", "bandwidth"}
ON, OFF = 2, 1


def test_frames_match_the_protocol_note():
    # CRC-16/CCITT-FALSE check value, and the first example of PROTOCOL.md.
    assert protocol.check(b"123456789") == "29B1"
    frame = protocol.encode_frame(0x07, "PAR", "reg=1")
    assert frame == b"$07:PAR:reg=1*5BA5\n"
    assert protocol.decode_frame(frame[:-1]) == (0x07, "PAR", "reg=1")
    with pytest.raises(protocol.FrameError):
        protocol.decode_frame(frame[:-1].replace(b"reg=1", b"reg=2"))


# -- opening ------------------------------------------------------------------

def test_open_by_path(opened, sim):
    assert sim.path == os.path.realpath(sim.link)
    assert opened.is_open()
    assert opened.port() == sim.link
    assert opened.module_type() == 3
    iden = opened.read_device_iden()
    assert iden["serial"] == "SIM-PTCC-000142"
    assert iden["firmware_version"] == 307
    assert isinstance(opened.protocol_revision(), str)


def test_open_by_probing_skips_a_silent_port(bridge, start_sim, silent_port, tmp_path, monkeypatch):
    sim = start_sim(name="ttySIM1")
    monkeypatch.setenv("PTCC_PORTS", str(tmp_path / "ttySIM*"))
    assert bridge.list_ports() == [silent_port, sim.link]
    bridge.open_device(None, 57600)
    assert bridge.port() == sim.link
    assert bridge.read_monitor()["status"] >= 0


@pytest.mark.parametrize("patterns", ["silent", "nothing"])
def test_probing_without_a_controller_is_a_plain_oserror(bridge, silent_port, tmp_path,
                                                        monkeypatch, patterns):
    pattern = "ttySIM*" if patterns == "silent" else "ttyNONE*"
    monkeypatch.setenv("PTCC_PORTS", str(tmp_path / pattern))
    with pytest.raises(OSError) as err:
        bridge.open_device(None, 57600)
    # A time-out here would read as "timed out", not as "no device found".
    assert not isinstance(err.value, TimeoutError)
    assert not bridge.is_open()


def test_open_errors(bridge, silent_port, tmp_path):
    with pytest.raises(OSError) as err:
        bridge.open_device(str(tmp_path / "missing"), 57600)
    assert not isinstance(err.value, TimeoutError)
    with pytest.raises(TimeoutError):
        bridge.open_device(silent_port, 57600)
    assert not bridge.is_open() and bridge.port() == ""


# -- settings -----------------------------------------------------------------

@pytest.mark.parametrize("setter, args, expected", [
    ("set_temperature", (250.5,), {"setpoint": 250.5}),
    ("set_max_current", (1.2,), {"i_tec_max": 1.2}),
    ("set_cooler", (OFF,), {"tec_ctrl": OFF}),
    ("set_fan", (ON,), {"fan_ctrl": ON}),
    ("set_supply", (ON, 9.5, -8.0), {"supply_ctrl": ON, "u_sup_plus": 9.5, "u_sup_minus": -8.0}),
    ("set_pwm", (40000,), {"pwm": 40000}),
])
def test_controller_setting_lands_in_set_register(opened, setter, args, expected):
    getattr(opened, setter)(*args)
    values = opened.read_params(1)
    assert {k: values[k] for k in expected} == expected
    default = opened.read_params(0)
    assert {k: default[k] for k in expected} != expected


@pytest.mark.parametrize("setter, value, expected", [
    ("set_lab_m_detector_bias_voltage", 1.25, {"det_bias_u": 1.25}),
    ("set_lab_m_detector_bias_current", 0.0015, {"det_bias_i": 0.0015}),
    ("set_lab_m_offset", -0.25, {"offset": -0.25}),
    ("set_lab_m_gain", 100.0, {"gain": 100.0, "gain_known": True}),
    ("set_lab_m_gain_code", 13, {"gain_code": 13, "gain_known": False}),
    ("set_lab_m_varactor", 200, {"varactor": 200}),
    ("set_lab_m_transimpedance", 1, {"transimpedance": 1}),
    ("set_lab_m_coupling", 0, {"coupling": 0}),
    ("set_lab_m_bandwidth", 1, {"bandwidth": 1}),
])
def test_labm_setting_lands_in_set_register(opened, setter, value, expected):
    getattr(opened, setter)(value)
    values = opened.read_lab_m_params(1)
    assert {k: values[k] for k in expected} == expected


@pytest.mark.parametrize("call, args", [
    ("set_temperature", (300.5,)),
    ("set_temperature", (194.9,)),
    ("set_temperature", (float("nan"),)),
    ("set_max_current", (1.6,)),
    ("set_cooler", (3,)),
    ("set_supply", (ON, 16.0, -12.0)),
    ("set_supply", (ON, 12.0, -2.0)),
    ("set_pwm", (65536,)),
    ("set_pwm", (-1,)),
    ("set_lab_m_detector_bias_voltage", (2.5,)),
    ("set_lab_m_offset", (-1.5,)),
    ("set_lab_m_gain", (7.0,)),
    ("set_lab_m_gain_code", (16,)),
    ("set_lab_m_varactor", (256,)),
    ("set_lab_m_transimpedance", (2,)),
    ("set_lab_m_coupling", (-1,)),
    ("set_lab_m_bandwidth", (3,)),
    ("read_params", (4,)),
    ("read_lab_m_params", (-1,)),
])
def test_out_of_range_is_valueerror_and_changes_nothing(opened, call, args):
    before = opened.read_params(1), opened.read_lab_m_params(1)
    with pytest.raises(ValueError):
        getattr(opened, call)(*args)
    assert (opened.read_params(1), opened.read_lab_m_params(1)) == before


def test_registers_and_limits(opened, sim):
    regs = [opened.read_params(r) for r in range(4)]
    assert all(set(r) == PARAMS_KEYS for r in regs)
    lo, hi = regs[2], regs[3]
    assert opened.limits() == {"setpoint_min": lo["setpoint"], "setpoint_max": hi["setpoint"],
                               "i_tec_max_min": lo["i_tec_max"], "i_tec_max_max": hi["i_tec_max"]}
    assert lo["setpoint"] <= regs[1]["setpoint"] <= hi["setpoint"]

    lab = [opened.read_lab_m_params(r) for r in range(4)]
    assert all(set(r) == LABM_PARAMS_KEYS for r in lab)
    limits = opened.lab_m_limits()
    assert limits["varactor_min"] == lab[2]["varactor"] < limits["varactor_max"] == lab[3]["varactor"]
    assert limits["offset_min"] < 0 < limits["offset_max"]

    # The limits follow the Min and Max registers, also when they meet.
    sim.ctl("set param.min.setpoint 200")
    sim.ctl("set param.max.setpoint 200")
    assert opened.limits()["setpoint_min"] == opened.limits()["setpoint_max"] == 200.0


def test_monitors_identification_and_gains(opened):
    mon = opened.read_monitor()
    assert set(mon) == MONITOR_KEYS
    assert isinstance(mon["pwm"], int) and isinstance(mon["fan_on"], bool)
    assert set(opened.read_lab_m_monitor()) == LABM_MONITOR_KEYS
    module = opened.read_module_iden()
    assert module["type"] == "LAB_M" and "µm" in module["detector_name"]
    gains = opened.lab_m_gain_values()
    assert all(isinstance(g, float) for g in gains)
    assert gains == sorted(gains) and 10.0 in gains


def test_long_identification_texts_pass_unchanged(opened, sim):
    serial = "S" * 80
    sim.ctl("set device.serial " + serial)
    sim.ctl("set module.detector_name Det “A” 3 ; =*$ 5 °C")
    assert opened.read_device_iden()["serial"] == serial
    assert opened.read_module_iden()["detector_name"] == "Det “A” 3 ; =*$ 5 °C"


# -- module types ---------------------------------------------------------------

LABM_CALLS = [("read_lab_m_monitor", ()), ("read_lab_m_params", (1,)), ("lab_m_limits", ()),
              ("lab_m_gain_values", ()), ("set_lab_m_gain", (10.0,)),
              ("set_lab_m_coupling", (0,))]


@pytest.mark.parametrize("name, code, has_iden", [
    ("none", 0, False), ("nomem", 1, False), ("mem", 2, True), ("labm", 3, True)])
def test_module_types(opened, sim, name, code, has_iden):
    sim.ctl("module " + name)
    opened.read_monitor()  # the monitor reports the module type
    assert opened.module_type() == code
    if has_iden:
        assert opened.read_module_iden()["type"] in ("MEM", "LAB_M")
    else:
        with pytest.raises(NotImplementedError):
            opened.read_module_iden()
    for call, args in LABM_CALLS:
        if code == 3:
            getattr(opened, call)(*args)
        else:
            with pytest.raises(NotImplementedError):
                getattr(opened, call)(*args)


# -- status ---------------------------------------------------------------------

def test_status_texts(bridge):
    texts = {code: bridge.status_text(code) for code in range(256)}
    assert any("“" in t and "”" in t for t in texts.values())
    assert any("‘" in t and "’" in t for t in texts.values())
    assert any("°" in t for t in texts.values())
    assert texts[200] == "unknown status code"
    assert not bridge.is_error_status(2) and bridge.is_error_status(18)
    with pytest.raises(ValueError):
        bridge.status_text(256)


def test_status_on_request(opened, sim):
    sim.ctl("status 18")
    status = opened.read_monitor()["status"]
    assert status == 18 and opened.is_error_status(status)
    sim.ctl("status auto")
    assert not opened.is_error_status(opened.read_monitor()["status"])


def test_thermal_model(bridge, start_sim):
    sim = start_sim("--time-scale", "20")
    bridge.open_device(sim.link, 57600)
    bridge.set_temperature(250.0)
    bridge.set_cooler(ON)
    mon = wait_for(lambda: (lambda m: m if m["status"] == 2 else None)(bridge.read_monitor()),
                   timeout=10, what="stable at the setpoint")
    assert abs(mon["t_det"] - 250.0) <= 0.1
    assert mon["i_tec"] > 0 and mon["u_tec"] > 0 and mon["fan_on"]
    bridge.set_cooler(OFF)
    mon = wait_for(lambda: (lambda m: m if m["t_det"] > 260 else None)(bridge.read_monitor()),
                   timeout=10, what="warming up with the cooler off")
    assert mon["i_tec"] == 0 and mon["status"] == 0 and not mon["fan_on"]
    # A current limit too low for the setpoint: settles short of it, at the limit.
    bridge.set_max_current(0.5)
    bridge.set_cooler(ON)
    mon = wait_for(lambda: (lambda m: m if m["status"] == 5 else None)(bridge.read_monitor()),
                   timeout=10, what="settled at the current limit")
    assert mon["t_det"] > 250.0 + 1 and mon["i_tec"] == pytest.approx(0.5)


# -- faults ---------------------------------------------------------------------

def test_timeout_then_recovery(opened, sim):
    sim.ctl("silent on")
    with pytest.raises(TimeoutError):
        opened.read_monitor()
    assert opened.is_open()
    sim.ctl("silent off")
    assert set(opened.read_monitor()) == MONITOR_KEYS


def test_corrupted_frames_are_counted(opened, sim):
    start = opened.error_count()
    sim.ctl("corrupt 1")
    assert opened.read_params(1)["setpoint"] > 0  # asked again after the bad reply
    assert opened.error_count() == start + 1
    sim.ctl("corrupt all")
    with pytest.raises(LookupError):
        opened.read_monitor()
    assert opened.error_count() > start + 1


@pytest.mark.parametrize("comeback", ["replug", "timer"])
def test_unplug_then_reopen(opened, sim, comeback):
    sim.ctl("unplug 0.5" if comeback == "timer" else "unplug")
    with pytest.raises(OSError) as err:
        opened.read_monitor()
    assert not isinstance(err.value, TimeoutError)
    assert not opened.is_open()
    if comeback == "replug":
        with pytest.raises(OSError):
            opened.open_device(sim.link, 57600)
        sim.ctl("replug")
    wait_for(lambda: os.path.islink(sim.link), what="replug")
    opened.open_device(sim.link, 57600)
    assert set(opened.read_monitor()) == MONITOR_KEYS


@pytest.mark.parametrize("throttle, answered", [(0.5, True), (0.0, False)])
def test_throttle_keeps_commands_apart(bridge, start_sim, throttle, answered):
    sim = start_sim("--min-interval", "0.25")
    bridge.open_device(sim.link, 57600)
    bridge.set_throttle(throttle)
    if answered:
        for _ in range(3):
            bridge.read_monitor()
    else:
        with pytest.raises(TimeoutError):
            bridge.read_monitor()
    assert (sim.state()["dropped"] == 0) == answered


@pytest.mark.parametrize("call, value", [
    ("set_throttle", -0.1), ("set_throttle", float("inf")),
    ("set_timeout", 0.0), ("set_timeout", -1.0)])
def test_bad_link_settings(bridge, call, value):
    with pytest.raises(ValueError):
        getattr(bridge, call)(value)


def test_control_from_the_command_line(sim):
    run = lambda cmd: subprocess.run(  # noqa: E731
        ["/usr/bin/python3", str(SIM), "--control", sim.control, "--send", cmd],
        capture_output=True, text=True, timeout=10)
    state = run("state")
    assert state.returncode == 0 and '"plugged": true' in state.stdout
    bad = run("explode")
    assert bad.returncode == 1 and bad.stdout.startswith("error")


def test_run_wrapper_gives_a_command_its_simulator():
    script = ("import os, tr_ptcc_bridge as b; b.set_timeout(1.0); b.open_device(None, 57600); "
              "assert b.port() == os.environ['PTCC_SIM_LINK']; print(b.read_device_iden()['serial'], b.module_type())")
    run = subprocess.run([str(SIM.parent / "ptcc-sim-run"), "--module", "mem", "--",
                          "/usr/bin/python3", "-c", script],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["SIM-PTCC-000142", "2"]  # simulator options pass through
    failing = subprocess.run([str(SIM.parent / "ptcc-sim-run"), "--", "/bin/sh", "-c", "exit 3"],
                             timeout=30)
    assert failing.returncode == 3
