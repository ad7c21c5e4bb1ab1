"""coolwatch as a user runs it, against the cooler simulator."""

import json
import re
import signal
import subprocess
import threading

import pytest

from conftest import COOLWATCH, FAST, environment, run_coolwatch
from trelvik_testing.process import wait_for

VERSION = "3.03-903-307d7a67b"


def assert_usage(stderr):
    """The usage text follows the message, every %s the program name."""
    head = "Usage: %s [-d Device] [-b Baudrate] [-T Ms] [-O Ms]\n" % COOLWATCH
    assert head in stderr
    usage = stderr[stderr.index(head):]
    assert usage.endswith(
        "    %s --gain=10 --coupling=DC\n"
        "                             set the preamplifier gain and coupling\n" % COOLWATCH)
    assert usage.count(COOLWATCH) == 10
    assert "%s" not in usage
    return stderr[:stderr.index(head)]


@pytest.mark.parametrize("args, message", [
    ([], ""),
    (["-h"], ""),
    (["-b", "12x"], "Not a number: 12x\n"),
    (["-T", "-5"], "Not a number: -5\n"),
    (["-t230"], "Expected =<value>, got: 230\n"),
    (["-x=1.5A"], "Not a number: 1.5A\n"),
    (["-p=Foo"], "Unknown register: Foo\n"),
    (["-pMax"], "Expected =<register>, got: Max\n"),
    (["--labm-params=Top"], "Unknown register: Top\n"),
    (["-c=ON"], "Unknown mode: =ON\n"),
    (["-f=auto"], "Unknown mode: =auto\n"),
    (["-w2000"], "Expected -w=<period>, got: 2000\n"),
    (["--coupling=XY"], "Unknown coupling: XY (expected AC DC)\n"),
    (["--supply-mode=max"], "Unknown supply mode: max (expected Auto Off On)\n"),
    (["--bias-voltage=x"], "Not a number: x\n"),
    (["--service=port"], "Not an integer: port\n"),
    (["--service=70000"], "Port out of range: 70000\n"),
    (["--service", "--period=1s"], "Not an integer: 1s\n"),
    (["-t", "230"], "Unexpected argument: 230\n"),
])
def test_usage_errors(args, message):
    proc = run_coolwatch(*args)
    assert proc.returncode == 1
    assert proc.stdout == ""
    before = assert_usage(proc.stderr)
    assert before.endswith(message)


def test_unknown_option_prints_usage():
    proc = run_coolwatch("-z")
    assert proc.returncode == 1
    assert_usage(proc.stderr)


def test_watch_period_minimum_without_usage():
    proc = run_coolwatch("-w=50")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "Period must be at least 100 ms\n")


def test_version_alone_opens_nothing():
    # No device could be opened here: -v must not try.
    proc = run_coolwatch("-v", "-d", "/nonexistent/tty")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "coolwatch, library %s, protocol 1.0\n" % VERSION


def test_open_failure_exits_255_before_other_steps():
    proc = run_coolwatch("-d", "/nonexistent/tty", "-m", "-v")
    assert proc.returncode == 255
    assert proc.stdout == "coolwatch, library %s, protocol 1.0\n" % VERSION
    assert re.search(r"^\[Error\] Can't open PTCC controller: [^\n]+ \(.*/nonexistent/tty.*\)$",
                     proc.stderr, re.M)


def test_plain_invocation_is_a_connection_test(sim):
    assert run_coolwatch("-d", sim.link, *FAST, sim=sim).returncode == 0
    # Probing finds the simulator too.
    proc = run_coolwatch("-l", "-e", "-j", *FAST, sim=sim)
    assert proc.returncode == 0
    ports, link = [json.loads(line) for line in proc.stdout.splitlines()]
    assert ports == {"count": 1, "ports": [sim.link]}
    assert link == {"connected": True, "port": sim.link, "rejected_frames": 0}


def test_list_ports_table(sim):
    proc = run_coolwatch("-l", sim=sim)
    assert (proc.returncode, proc.stdout) == (0, "Found 1 candidate port(s)\n%s\n" % sim.link)


def test_json_outputs_in_step_order(sim):
    proc = run_coolwatch("-d", sim.link, *FAST, "-j", "-m", "--gains", "--labm-monitor",
                         "--labm-params=Max", "-p=Min", "-e", "-i", sim=sim)
    assert proc.returncode == 0, proc.stderr
    iden, link, params, labm_params, labm_monitor, gains, monitor = \
        [json.loads(line) for line in proc.stdout.splitlines()]

    assert list(iden) == ["port", "module_type", "device", "module"]
    assert iden["port"] == sim.link and iden["module_type"] == "LAB_M"
    assert list(iden["device"]) == ["type", "name", "serial", "firmware", "hardware"]
    assert list(iden["module"]) == ["type", "name", "serial", "detector", "detector_serial",
                                    "cool_time"]
    assert "µm" in iden["module"]["detector"]
    assert link["connected"] is True
    assert params == {"register": "Min", "setpoint": 195.0, "i_tec_max": 0.1, "u_sup_plus": 3.0,
                      "u_sup_minus": -15.0, "pwm": 0, "supply_ctrl": "Auto",
                      "fan_ctrl": "Auto", "tec_ctrl": "Auto"}
    assert list(labm_params) == ["register", "det_bias_u", "det_bias_i", "offset", "gain",
                                 "gain_code", "gain_known", "varactor", "transimpedance",
                                 "coupling", "bandwidth"]
    assert labm_params["register"] == "Max"
    assert list(labm_monitor) == ["u_sup_plus", "u_sup_minus", "u_fan", "i_tec_plus",
                                  "i_tec_minus", "u_th1", "u_th2", "u_det", "u_1st", "u_out",
                                  "temperature", "valid", "timestamp"]
    assert gains[:4] == [1.0, 2.0, 5.0, 10.0] and gains[-1] == 5000.0
    assert list(monitor) == ["t_det", "t_int", "i_tec", "u_tec", "i_sup_plus", "i_sup_minus",
                             "u_sup_plus", "u_sup_minus", "i_fan", "th_resistance", "pwm",
                             "supply_on", "fan_on", "status", "is_error", "status_text",
                             "valid", "timestamp"]
    assert monitor["valid"] is True and monitor["is_error"] is False
    # The typographic quotes of the status texts are gone, the degree sign stays.
    sim.ctl("status 18")
    proc = run_coolwatch("-d", sim.link, *FAST, "-j", "-m", sim=sim)
    monitor = json.loads(proc.stdout)
    assert (monitor["status"], monitor["is_error"]) == (18, True)
    assert monitor["status_text"] == "Thermistor open circuit, check the TH pins of the module cable"


def test_tables(sim):
    proc = run_coolwatch("-d", sim.link, *FAST, "-i", "-e", "-p", "-m", "--labm-params",
                         "--labm-monitor", "--gains", sim=sim)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    for pattern in [
        r"^Port                 = %s$" % re.escape(sim.link),
        r"^Module type          = LAB_M$",
        r"^Setpoint range       = 195\.0 \.\. 300\.0 K$",
        r"^---- Controller ----\nType                 = PTCC$",
        r"^---- Module ----\nType                 = LAB_M$",
        r"^Cool down time       = \d+ s$",
        r"^Connected            = yes\nPort                 = .*\nRejected frames      = 0$",
        r"^Register             = Set\nSetpoint             =  230\.000 K$",
        r"^Cooler control       = Auto$",
        r"^Preamplifier gain    =     10\.0 V/V \(code 3\)$",
        r"^Varactor range       = 0 \.\. 255$",
        r"^Enclosure temp\.      = +-?\d+\.\d C$",
        r"^Gains \[V/V\]          = 1 2 5 10 20 50 100 200 500 1000 2000 5000$",
        r"^Detector temperature = +\d+\.\d{3} K$",
        r"^Supply current \+/-   = +\d+\.\d{4} / +-?\d+\.\d{4} A$",
        r"^Supply / fan         = on / on$",
        r"^Status               = \d+  - \S",
    ]:
        assert re.search(pattern, out, re.M), pattern


def fixed(decimals):
    """A number as "%8.<decimals>f" prints it."""
    return r"(?= *-?\d+\.\d{%d}(?!\d)).{8}" % decimals


def number(decimals):
    """A JSON number as "%.<decimals>f" prints it."""
    return r"-?\d+\.\d{%d}" % decimals


def test_monitor_lines_and_members(sim):
    sim.ctl("status 18")
    proc = run_coolwatch("-d", sim.link, *FAST, "-m", "--labm-monitor", sim=sim)
    assert proc.returncode == 0, proc.stderr
    F, U = fixed, r"(?= *\d+$).{8}"
    lines = [
        "Detector temperature = %s K" % F(3),
        "Internal temperature = %s C" % F(1),
        "TEC current          = %s A" % F(4),
        "TEC voltage          = %s V" % F(3),
        r"Supply current \+/-   = %s / %s A" % (F(4), F(4)),
        r"Supply voltage \+/-   = %s / %s V" % (F(3), F(3)),
        "Fan current          = %s A" % F(4),
        "Thermistor           = %s Ohm" % F(1),
        "PWM                  = %s" % U,
        "Supply / fan         = (on|off) / (on|off)",
        r"Status               = 18 \[ERROR\] - Thermistor open circuit, .+",
    ]
    labm_lines = [
        r"Supply voltage \+/-   = %s / %s V" % (F(3), F(3)),
        "Fan voltage          = %s V" % F(3),
        r"TEC current \+/-      = %s / %s A" % (F(4), F(4)),
        "Thermistor 1 / 2     = %s / %s V" % (F(3), F(3)),
        "Detector bias        = %s V" % F(3),
        "Preamp 1st stage     = %s V" % F(3),
        "Preamp output        = %s V" % F(3),
        r"Enclosure temp\.      = %s C" % F(1),
    ]
    # Run order: the detection module's monitor comes first.
    expected = "\n".join(labm_lines + lines) + "\n"
    assert re.fullmatch(expected, proc.stdout, re.M), proc.stdout

    proc = run_coolwatch("-d", sim.link, *FAST, "-j", "-m", "--labm-monitor", sim=sim)
    labm, monitor = proc.stdout.splitlines()
    N, B = number, "(true|false)"
    assert re.fullmatch(
        r'\{"t_det":%s,"t_int":%s,"i_tec":%s,"u_tec":%s,"i_sup_plus":%s,"i_sup_minus":%s,'
        r'"u_sup_plus":%s,"u_sup_minus":%s,"i_fan":%s,"th_resistance":%s,"pwm":\d+,'
        r'"supply_on":%s,"fan_on":%s,"status":18,"is_error":true,"status_text":"[^"]+",'
        r'"valid":true,"timestamp":\d+\}'
        % (N(3), N(1), N(4), N(3), N(4), N(4), N(3), N(3), N(4), N(1), B, B), monitor), monitor
    assert re.fullmatch(
        r'\{"u_sup_plus":%s,"u_sup_minus":%s,"u_fan":%s,"i_tec_plus":%s,"i_tec_minus":%s,'
        r'"u_th1":%s,"u_th2":%s,"u_det":%s,"u_1st":%s,"u_out":%s,"temperature":%s,'
        r'"valid":true,"timestamp":\d+\}'
        % (N(3), N(3), N(3), N(4), N(4), N(3), N(3), N(3), N(3), N(3), N(1)), labm), labm


def test_register_lines_and_members(sim):
    # Max: a gain code outside the documented set; Default: a documented one.
    proc = run_coolwatch("-d", sim.link, *FAST, "-p=Max", "--labm-params=Max", sim=sim)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Register             = Max\n"
        "Setpoint             =  300.000 K\n"
        "TEC current limit    =   1.5000 A\n"
        "Supply voltage +/-   =   15.000 /   -3.000 V\n"
        "PWM                  =    65535\n"
        "Supply control       = On\n"
        "Fan control          = On\n"
        "Cooler control       = On\n"
        "Register             = Max\n"
        "Detector bias        =   2.0000 V\n"
        "Bias current comp.   = 0.002000 A\n"
        "Output DC offset     =   1.0000 V\n"
        "Preamplifier gain    = code 15, outside the documented set\n"
        "Varactor             =      255\n"
        "Transimpedance       = High\n"
        "Signal coupling      = DC\n"
        "Bandwidth            = High\n"
        "Bias range           = 0.0000 .. 2.0000 V\n"
        "Bias current range   = -0.002000 .. 0.002000 A\n"
        "Offset range         = -1.0000 .. 1.0000 V\n"
        "Varactor range       = 0 .. 255\n")
    proc = run_coolwatch("-d", sim.link, *FAST, "-j", "-p=Default", "--labm-params=Default",
                         sim=sim)
    assert proc.stdout == (
        '{"register":"Default","setpoint":230.000,"i_tec_max":1.0000,"u_sup_plus":12.000,'
        '"u_sup_minus":-12.000,"pwm":1000,"supply_ctrl":"Auto","fan_ctrl":"Auto",'
        '"tec_ctrl":"Auto"}\n'
        '{"register":"Default","det_bias_u":0.5000,"det_bias_i":0.000000,"offset":0.0000,'
        '"gain":10.0,"gain_code":3,"gain_known":true,"varactor":128,"transimpedance":"Low",'
        '"coupling":"DC","bandwidth":"High"}\n')


def test_status_alone_and_with_monitor(sim):
    sim.ctl("status 2")
    alone = run_coolwatch("-d", sim.link, *FAST, "-s", sim=sim)
    assert (alone.returncode, alone.stdout) == (0, "2\n")
    both = run_coolwatch("-d", sim.link, *FAST, "-s", "-m", sim=sim)
    assert "Status               = 2  - Setpoint reached" in both.stdout
    assert "\n2\n" not in both.stdout


def test_list_then_identification(sim):
    proc = run_coolwatch("-i", "-l", *FAST, sim=sim)
    assert proc.returncode == 0
    assert proc.stdout.startswith("Found 1 candidate port(s)\n%s\nPort                 = %s\n"
                                  % (sim.link, sim.link))


def test_writes_read_back(sim):
    dev = ["-d", sim.link, *FAST]
    proc = run_coolwatch(*dev, "-f=On", "-c=Off", "-x=0.75", "-t=231.25", sim=sim)
    assert proc.returncode == 0, proc.stderr
    # Run order, not command-line order.
    assert proc.stdout == ("Setpoint = 231.250 K\nTEC current limit = 0.7500 A\n"
                           "Cooler = Off\nFan = On\n")
    proc = run_coolwatch(*dev, "-c", "-t", "-f", "-x", sim=sim)
    assert proc.stdout == ("Setpoint = 231.250 K\nTEC current limit = 0.7500 A\n"
                           "Cooler = Off\nFan = On\n")
    params = json.loads(run_coolwatch(*dev, "-p", "-j", sim=sim).stdout)
    assert (params["setpoint"], params["tec_ctrl"], params["fan_ctrl"]) == (231.25, "Off", "On")


def test_supply_rails_travel_together(sim):
    dev = ["-d", sim.link, *FAST]
    proc = run_coolwatch(*dev, "--supply-mode=on", "--supply-minus=-10", sim=sim)
    assert proc.stdout == "Supply = On, 12.000 / -10.000 V\n", proc.stderr
    # One rail given: the mode and the other rail are kept.
    proc = run_coolwatch(*dev, "--supply-plus=13.5", "--pwm=2000", sim=sim)
    assert proc.stdout == "Supply = On, 13.500 / -10.000 V\nPWM = 2000\n"
    proc = run_coolwatch(*dev, "--supply-mode", "--supply-plus", "--supply-minus", "--pwm",
                         sim=sim)
    assert proc.stdout == ("Supply control = On\nSupply voltage + = 13.500 V\n"
                           "Supply voltage - = -10.000 V\nPWM = 2000\n")
    # The device judges the range.
    proc = run_coolwatch(*dev, "--supply-plus=20", sim=sim)
    assert proc.returncode == 255 and proc.stdout == ""
    assert "[Error] Can't set the module supply: " in proc.stderr


def test_pwm_written_although_parameters_unreadable(sim):
    # Commands 1.5 s apart: the simulator spoils the replies to the
    # parameter read between the opening and the PWM write.
    proc = subprocess.Popen([COOLWATCH, "-d", sim.link, "-T", "1500", "-O", "3000", "--pwm=100"],
                            env=environment(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        start = sim.state()["commands"]
        wait_for(lambda: sim.state()["commands"] > start, 30, "the opening command")
        sim.ctl("corrupt 2")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 255
    assert "[Error] Can't read parameters: " in err
    assert out == "PWM = 100\n"
    assert "PWM = 100\n" == run_coolwatch("-d", sim.link, *FAST, "--pwm", sim=sim).stdout


def test_labm_settings_write_and_read_back(sim):
    dev = ["-d", sim.link, *FAST]
    proc = run_coolwatch(*dev, "--bandwidth=mid", "--coupling=ac", "--transimpedance=High",
                         "--varactor=200.9", "--gain=100", "--offset=-0.25",
                         "--bias-current=0.0005", "--bias-voltage=1.25", sim=sim)
    assert proc.returncode == 0, proc.stderr
    written = ("Detector bias = 1.2500 V\nBias current comp. = 0.000500 A\n"
               "Output DC offset = -0.2500 V\nPreamplifier gain = 100 V/V\nVaractor = 200\n"
               "Transimpedance = High\nSignal coupling = AC\nBandwidth = Mid\n")
    assert proc.stdout == written
    proc = run_coolwatch(*dev, "--bandwidth", "--coupling", "--transimpedance", "--varactor",
                         "--gain", "--offset", "--bias-current", "--bias-voltage", sim=sim)
    assert proc.stdout == written.replace("100 V/V\n", "100 V/V (code 6)\n")


def test_failed_write_reports_and_other_steps_run(sim):
    proc = run_coolwatch("-d", sim.link, *FAST, "-t=400", "--gain=3", "-q", sim=sim)
    assert proc.returncode == 255
    assert re.search(r"^\[Error\] Can't set temperature: .+ \(.*400.*\)$", proc.stderr, re.M)
    assert re.search(r"^\[Error\] Can't set the preamplifier gain: .+ \(gain 3 .*\)$",
                     proc.stderr, re.M)
    assert re.fullmatch(r"\d+\.\d{3}\n", proc.stdout)


def test_labm_functions_without_labm_module(start_sim):
    sim = start_sim("--module", "mem")
    proc = run_coolwatch("-d", sim.link, *FAST, "--labm-params", "-i", "-j", sim=sim)
    assert proc.returncode == 255
    assert "[Error] Can't read the detection module parameters: " in proc.stderr
    assert json.loads(proc.stdout)["module_type"] == "MEM"


def test_device_texts_become_valid_json(sim):
    sim.ctl('set device.name He said "hi"\\there\ttab')
    # 62 ASCII characters and then two-byte ones: the 63-byte field cuts one.
    sim.ctl("set device.serial " + "x" * 62 + "µµµ")
    proc = run_coolwatch("-d", sim.link, *FAST, "-i", "-j", sim=sim, raw=True)
    assert proc.returncode == 0
    iden = json.loads(proc.stdout.decode("utf-8"))  # strict UTF-8 and JSON
    assert iden["device"]["name"] == 'He said "hi"\\there\ttab'
    assert iden["device"]["serial"].startswith("x" * 62)


def test_values_outside_name_tables(sim):
    sim.ctl("set labm.set.coupling 7")
    sim.ctl("set param.set.fan_ctrl 9")
    proc = run_coolwatch("-d", sim.link, *FAST, "--coupling", "-f", "--labm-params", "-j",
                         sim=sim)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "Fan = Unknown"
    assert json.loads(lines[1])["coupling"] == "Unknown"
    assert lines[2] == "Signal coupling = Unknown"


def watch(sim, *args):
    """A watching coolwatch, killed if it stalls."""
    proc = subprocess.Popen([COOLWATCH, "-d", sim.link, *FAST, *args], env=environment(sim),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(40, proc.kill)
    watchdog.start()
    return proc, watchdog


def test_watch_prints_new_samples_until_interrupted(sim):
    proc, watchdog = watch(sim, "-w=200", "-j")
    try:
        samples = [json.loads(proc.stdout.readline()) for _ in range(3)]
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
        watchdog.cancel()
    assert proc.returncode == -signal.SIGINT
    stamps = [s["timestamp"] for s in samples]
    assert stamps == sorted(set(stamps)) and all(s["valid"] for s in samples)


def test_watch_table_header(sim):
    proc, watchdog = watch(sim, "-w=100")
    try:
        header, sample = proc.stdout.readline(), proc.stdout.readline()
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
        watchdog.cancel()
    assert header == "%-14s %-12s %-12s %-10s %s\n" % ("T_det [K]", "I_TEC [A]", "U_TEC [V]",
                                                        "PWM", "Status")
    assert re.fullmatch(r"\d+\.\d{3} +-?\d+\.\d{4} +-?\d+\.\d{3} +\d+ +\d+ \S.*\n", sample)


def test_watch_and_service_exclude_each_other(sim):
    proc = run_coolwatch("-d", sim.link, *FAST, "-w", "--service", "-q", sim=sim)
    assert proc.returncode == 255
    assert proc.stderr.endswith("[Error] -w and --service cannot be combined\n")
    assert re.fullmatch(r"\d+\.\d{3}\n", proc.stdout)
