"""The _tr_ptcc_py extension: names, calling conventions and messages."""

import os
import subprocess
import sys
import textwrap

import pytest

import _tr_ptcc_py as t
import tr_ptcc_py as proxy  # also registers the record types' destructors

RECORDS = {
    "tr_ptcc_monitor_t": ["t_det", "t_int", "i_tec", "u_tec", "i_sup_plus", "i_sup_minus",
                          "u_sup_plus", "u_sup_minus", "i_fan", "th_resistance", "pwm",
                          "status", "supply_on", "fan_on", "timestamp", "valid"],
    "tr_ptcc_params_t": ["setpoint", "i_tec_max", "u_sup_plus", "u_sup_minus", "pwm",
                         "supply_ctrl", "fan_ctrl", "tec_ctrl", "valid"],
    "tr_ptcc_limits_t": ["setpoint_min", "setpoint_max", "i_tec_max_min", "i_tec_max_max",
                         "valid"],
    "tr_ptcc_labm_monitor_t": ["u_sup_plus", "u_sup_minus", "u_fan", "i_tec_plus",
                               "i_tec_minus", "u_th1", "u_th2", "u_det", "u_1st", "u_out",
                               "temperature", "timestamp", "valid"],
    "tr_ptcc_labm_params_t": ["det_bias_u", "det_bias_i", "offset", "gain", "gain_code",
                              "gain_known", "varactor", "transimpedance", "coupling",
                              "bandwidth", "valid"],
    "tr_ptcc_labm_limits_t": ["det_bias_u_min", "det_bias_u_max", "det_bias_i_min",
                              "det_bias_i_max", "offset_min", "offset_max", "varactor_min",
                              "varactor_max", "valid"],
    "tr_ptcc_device_iden_t": ["type", "name", "serial", "firmware_version",
                              "hardware_version", "valid"],
    "tr_ptcc_module_iden_t": ["type", "name", "detector_name", "serial", "detector_serial",
                              "cool_time", "valid"],
}

CONSTANTS = {
    "TR_PTCC_OK": 0, "TR_PTCC_ENOINIT": 1, "TR_PTCC_EOPEN": 2, "TR_PTCC_EIO": 3,
    "TR_PTCC_ETIMEOUT": 4, "TR_PTCC_ERESP": 5, "TR_PTCC_EIP": 6, "TR_PTCC_ERANGE": 7,
    "TR_PTCC_ENOTSUP": 8, "TR_PTCC_ENODEV": 9, "TR_PTCC_EPYTHON": 10,
    "TR_PTCC_DEFAULT_BAUDRATE": 57600, "TR_PTCC_THROTTLE_MS": 550,
    "TR_PTCC_TIMEOUT_MS": 2000, "TR_PTCC_STR_LEN": 64,
    "TR_PTCC_MODULE_NONE": 0, "TR_PTCC_MODULE_NOMEM": 1, "TR_PTCC_MODULE_MEM": 2,
    "TR_PTCC_MODULE_LAB_M": 3, "TR_PTCC_CTRL_AUTO": 0, "TR_PTCC_CTRL_OFF": 1,
    "TR_PTCC_CTRL_ON": 2, "TR_PTCC_REG_DEFAULT": 0, "TR_PTCC_REG_USER_SET": 1,
    "TR_PTCC_REG_USER_MIN": 2, "TR_PTCC_REG_USER_MAX": 3, "TR_PTCC_TRANS_LOW": 0,
    "TR_PTCC_TRANS_HIGH": 1, "TR_PTCC_COUPLING_AC": 0, "TR_PTCC_COUPLING_DC": 1,
    "TR_PTCC_BW_LOW": 0, "TR_PTCC_BW_MID": 1, "TR_PTCC_BW_HIGH": 2,
}


def test_constants_are_module_level_integers():
    assert {name: getattr(t, name) for name in CONSTANTS} == CONSTANTS


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_records_have_the_flat_accessors(record):
    for suffix in ("swigregister", "swiginit"):
        assert callable(getattr(t, "%s_%s" % (record, suffix)))
    value = getattr(t, "new_" + record)()
    for field in RECORDS[record]:
        assert not getattr(t, "%s_%s_get" % (record, field))(value)  # zero-filled
        assert callable(getattr(t, "%s_%s_set" % (record, field)))
    getattr(t, "delete_" + record)(value)


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_pointer_helpers_exist_except_for_the_limits(record):
    names = ["new_p_%s", "copy_p_%s", "delete_p_%s", "p_%s_assign", "p_%s_value"]
    present = [hasattr(t, name % record) for name in names]
    assert present == [not record.endswith("limits_t")] * len(names)


def test_pointer_helpers_copy_values():
    m = t.new_tr_ptcc_monitor_t()
    t.tr_ptcc_monitor_t_pwm_set(m, 77)
    p = t.copy_p_tr_ptcc_monitor_t(m)
    assert t.tr_ptcc_monitor_t_pwm_get(t.p_tr_ptcc_monitor_t_value(p)) == 77
    q = t.new_p_tr_ptcc_monitor_t()
    t.p_tr_ptcc_monitor_t_assign(q, m)
    assert t.tr_ptcc_monitor_t_pwm_get(t.p_tr_ptcc_monitor_t_value(q)) == 77
    with pytest.raises(ValueError) as raised:
        t.p_tr_ptcc_monitor_t_assign(q, None)
    assert str(raised.value) == ("invalid null reference in method 'p_tr_ptcc_monitor_t_assign', "
                                 "argument 2 of type 'tr_ptcc_monitor_t'")
    for pointer in (p, q):
        t.delete_p_tr_ptcc_monitor_t(pointer)


def test_text_fields_take_64_bytes_with_the_terminator_and_zero_fill():
    iden = t.new_tr_ptcc_device_iden_t()
    t.tr_ptcc_device_iden_t_serial_set(iden, "X" * 63)
    assert t.tr_ptcc_device_iden_t_serial_get(iden) == "X" * 63
    t.tr_ptcc_device_iden_t_serial_set(iden, "ab")
    assert t.tr_ptcc_device_iden_t_serial_get(iden) == "ab"
    # 64 characters would leave the C field without its terminator.
    with pytest.raises(TypeError) as raised:
        t.tr_ptcc_device_iden_t_serial_set(iden, "X" * 64)
    assert str(raised.value) == ("in method 'tr_ptcc_device_iden_t_serial_set', "
                                 "argument 2 of type 'char [64]'")


def test_records_are_filled_and_only_the_code_is_returned(device):
    m = t.new_tr_ptcc_monitor_t()
    assert t.tr_PtccReadMonitor(m) == t.TR_PTCC_OK
    assert t.tr_ptcc_monitor_t_t_det_get(m) == 210.5
    assert t.tr_ptcc_monitor_t_valid_get(m) is True
    iden = t.new_tr_ptcc_module_iden_t()
    assert t.tr_PtccGetModuleIden(iden) == t.TR_PTCC_OK
    assert t.tr_ptcc_module_iden_t_detector_serial_get(iden) == "D-1"


def test_scalar_outputs_follow_the_code(device):
    device.always("error_count", {"return": 2**64 - 1})
    assert t.tr_PtccIsConnected() == [0, True]
    assert t.tr_PtccGetModuleType() == [0, 3]
    assert t.tr_PtccGetTemperature() == [0, 210.5]
    assert t.tr_PtccGetSetpoint() == [0, 201.0]
    assert t.tr_PtccGetErrorCount() == [0, 2**64 - 1]
    assert t.tr_PtccIsErrorStatus(200) == [0, True]
    assert device.calls("is_error_status") == [("is_error_status", (200,))]


def test_enumerations_carry_any_int_both_ways(device):
    device.always("read_params", {"return": dict(device._params(1), fan_ctrl=9)})
    params = proxy.tr_ptcc_params_t()
    assert t.tr_PtccGetParams(t.TR_PTCC_REG_USER_SET, params) == 0
    assert params.fan_ctrl == 9
    device.always("module_type", {"return": 11})
    assert t.tr_PtccGetModuleType() == [0, 11]
    assert t.tr_PtccSetLabMBandwidth(-5) == 0
    assert device.calls("set_lab_m_bandwidth") == [("set_lab_m_bandwidth", (-5,))]


def test_failures_are_returned_not_raised(device):
    device.script("read_monitor", {"raise": "TimeoutError", "message": "no answer"})
    assert t.tr_PtccGetTemperature() == [t.TR_PTCC_ETIMEOUT, 0.0]
    assert t.tr_PtccGetLastPythonError() == "no answer"
    assert t.tr_PtccGetErrorText(t.TR_PTCC_ETIMEOUT) == "timed out waiting for a response"
    t.tr_PtccRelease()
    assert t.tr_PtccGetModuleType() == [t.TR_PTCC_ENOINIT, 0]


def test_text_buffers(device):
    assert t.tr_PtccListPorts(16) == [0, "/dev/ttyACM0\n/d", 2]
    assert t.tr_PtccGetDevicePath(9) == [0, "/dev/tty"]
    assert t.tr_PtccGetDevicePath(0) == [t.TR_PTCC_EIP, ""]


def test_a_size_above_the_buffer_is_clamped_to_it(device):
    ports = ["/dev/ttyX%04d" % i for i in range(100)]  # 1299 characters
    device.always("list_ports", {"return": ports})
    code, text, count = t.tr_PtccListPorts(1 << 20)
    assert (code, count) == (0, 100)
    assert text == "\n".join(ports)[:1024]
    device.always("port", {"return": "/dev/" + "p" * 2000})
    code, path = t.tr_PtccGetDevicePath(4096)
    assert (code, len(path)) == (0, 1024)


def test_gain_values_and_the_gain_list(device):
    assert t.tr_PtccGetLabMGainValues(None, 0) == [0, 4]
    assert t.tr_PtccGetLabMGainValues(None, 4) == [t.TR_PTCC_EIP, 0]
    assert t.tr_PtccGetLabMGainList() == [(1.0, 10.0, 100.0, 1000.0), 0]
    device.script("lab_m_gain_values", {"raise": "NotImplementedError", "message": "no LabM"})
    assert t.tr_PtccGetLabMGainList() == [(), t.TR_PTCC_ENOTSUP]


def test_text_results_are_str(device):
    device.script("status_text", {"return": "\u201cready\u201d at 20\u00b0C"})
    assert t.tr_PtccGetStatusText(4) == "ready at 20\u00b0C"
    assert t.tr_PtccGetVersion() == "3.03-903-307d7a67b"
    assert t.tr_PtccGetProtocolRevision() == "standin-1"
    assert t.tr_PtccGetErrorText(11) == "unknown error"


@pytest.mark.parametrize("call, exception, message", [
    (lambda: t.tr_PtccSetThrottle(-1), OverflowError,
     "in method 'tr_PtccSetThrottle', argument 1 of type 'uint32_t'"),
    (lambda: t.tr_PtccSetThrottle(2**32), OverflowError,
     "in method 'tr_PtccSetThrottle', argument 1 of type 'uint32_t'"),
    (lambda: t.tr_PtccSetThrottle("600"), TypeError,
     "in method 'tr_PtccSetThrottle', argument 1 of type 'uint32_t'"),
    (lambda: t.tr_PtccGetStatusText(256), OverflowError,
     "in method 'tr_PtccGetStatusText', argument 1 of type 'uint8_t'"),
    (lambda: t.tr_PtccSetSetpoint("warm"), TypeError,
     "in method 'tr_PtccSetSetpoint', argument 1 of type 'float'"),
    (lambda: t.tr_PtccSetSupply(2, 5.0, "x"), TypeError,
     "in method 'tr_PtccSetSupply', argument 3 of type 'float'"),
    (lambda: t.tr_PtccListPorts(-1), OverflowError,
     "in method 'tr_PtccListPorts', argument 1 of type 'size_t'"),
    (lambda: t.tr_PtccGetDevicePath(None), TypeError,
     "in method 'tr_PtccGetDevicePath', argument 1 of type 'size_t'"),
    (lambda: t.tr_PtccGetLabMGainValues(None, -2), OverflowError,
     "in method 'tr_PtccGetLabMGainValues', argument 2 of type 'size_t'"),
])
def test_argument_conversion_errors_name_method_position_and_type(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message


def test_float_vector_sequence_operations():
    v = proxy.FloatVector([1.0, 2.0, 3.0])
    v.append(4.0)
    v.push_back(5.0)
    assert list(v) == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert list(v[1:3]) == [2.0, 3.0]
    v[0:2] = proxy.FloatVector([9.0])
    del v[-1]
    assert (list(v), v.size(), len(v), v.front(), v.back()) == ([9.0, 3.0, 4.0], 3, 3, 9.0, 4.0)
    assert v.pop() == 4.0
    v.clear()
    assert v.empty()
    for operation, exception, message in [
            (lambda: v.pop(), IndexError, "pop from empty container"),
            (lambda: v[3], IndexError, "index out of range"),
            (lambda: v[::0], ValueError, "slice step cannot be zero"),
    ]:
        with pytest.raises(exception) as raised:
            operation()
        assert str(raised.value) == message
    w = proxy.FloatVector([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(ValueError) as raised:
        w[::2] = [7.0]
    assert str(raised.value) == "attempt to assign sequence of size 1 to extended slice of size 2"


def run_python(code, timeout=60):
    """Runs code in a fresh python3 with this test's environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=os.environ,
                          capture_output=True, text=True, timeout=timeout)


def test_no_call_holds_the_interpreter_lock_across_the_c_library():
    # One thread's setter blocks in the package; a second thread then waits on
    # the interface mutex inside the C library. The main thread must still run
    # Python to release the first, and the poller must get the lock meanwhile.
    result = run_python("""
        import threading, time
        import _tr_ptcc_py as t, tr_ptcc_bridge as b
        assert t.tr_PtccInitDevice('/dev/ttyStandin0') == 0
        assert t.tr_PtccStartMonitoring(1) == 0
        release = threading.Event()
        b.script('set_temperature', {'wait': release})
        first = threading.Thread(target=t.tr_PtccSetSetpoint, args=(250.0,))
        second = threading.Thread(target=t.tr_PtccSetFan, args=(2,))
        first.start()
        while not b.calls('set_temperature'): time.sleep(0.01)
        second.start()
        polls = len(b.calls('read_monitor'))
        deadline = time.monotonic() + 20
        while len(b.calls('read_monitor')) == polls and time.monotonic() < deadline:
            time.sleep(0.01)
        release.set()
        first.join(20); second.join(20)
        assert not first.is_alive() and not second.is_alive()
        assert b.calls('set_fan') == [('set_fan', (2,))]
        t.tr_PtccStopMonitoring()
        print('done')
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def libpython_mappings():
    with open("/proc/self/maps") as maps:
        return [line for line in maps if "libpython" in line]


def test_the_extension_uses_the_running_interpreter(device):
    assert t.tr_PtccGetTemperature() == [0, 210.5]
    assert device.calls("read_monitor")  # this interpreter's stand-in answered
    assert libpython_mappings() == []


def test_the_library_through_ctypes_uses_the_running_interpreter():
    result = run_python("""
        import ctypes, os
        import tr_ptcc_bridge as b
        lib = ctypes.CDLL(os.environ['TR_PTCC_LIBRARY'])
        lib.tr_PtccGetProtocolRevision.restype = ctypes.c_char_p
        b.always('protocol_revision', {'return': 'same interpreter'})
        print(lib.tr_PtccGetProtocolRevision().decode())
        assert lib.tr_PtccInitDevice(b'/dev/ttyStandin0') == 0
        assert b.calls('open_device') == [('open_device', ('/dev/ttyStandin0', 57600))]
        lib.tr_PtccRelease()
        print(sum('libpython' in line for line in open('/proc/self/maps')))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["same interpreter", "0"]


def test_a_running_poller_does_not_hold_up_interpreter_exit():
    result = run_python("""
        import _tr_ptcc_py as t
        assert t.tr_PtccInitDevice('/dev/ttyStandin0') == 0
        assert t.tr_PtccStartMonitoring(1) == 0
    """)
    assert result.returncode == 0, result.stderr
