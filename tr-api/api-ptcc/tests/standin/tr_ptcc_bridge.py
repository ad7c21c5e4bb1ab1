"""Scriptable stand-in for the cooler bridge module.

Every module-level function of the bridge is here. Each call is recorded and
then answered by the next scripted step for that function, or by the
function's default when none is queued. A step is a dict:

    {"return": value}             return the value
    {"raise": cls, "message": m}  raise cls(m); cls is a class or a builtin name
    {"delay": seconds, ...}       sleep first (the interpreter lock is free),
                                  then return or raise as above
    {"wait": event, ...}          block on a threading.Event first

Tests drive it through script(), always(), reset() and calls().
"""

import builtins
import collections
import threading
import time

_lock = threading.Lock()
_queued = collections.defaultdict(collections.deque)
_sticky = {}
_calls = collections.deque(maxlen=10000)
_events = collections.defaultdict(threading.Event)


def _monitor():
    return {"t_det": 210.5, "t_int": 31.25, "i_tec": 0.75, "u_tec": 1.5,
            "i_sup_plus": 0.02, "i_sup_minus": 0.03, "u_sup_plus": 12.0,
            "u_sup_minus": -12.0, "i_fan": 0.1, "th_resistance": 8000.0,
            "pwm": 120, "status": 3, "supply_on": True, "fan_on": False}


def _params(reg):
    return {"setpoint": 200.0 + reg, "i_tec_max": 1.5, "u_sup_plus": 12.0,
            "u_sup_minus": -12.0, "pwm": 100 + reg, "supply_ctrl": 2,
            "fan_ctrl": 0, "tec_ctrl": 1}


def _labm_monitor():
    return {"u_sup_plus": 12.0, "u_sup_minus": -12.0, "u_fan": 5.0,
            "i_tec_plus": 0.5, "i_tec_minus": 0.25, "u_th1": 1.25, "u_th2": 1.5,
            "u_det": 0.5, "u_1st": 0.125, "u_out": 0.25, "temperature": 28.5}


def _labm_params(reg):
    return {"det_bias_u": 0.5, "det_bias_i": 0.001, "offset": -0.25,
            "gain": 100.0, "gain_code": 2, "gain_known": True, "varactor": 7 + reg,
            "transimpedance": 1, "coupling": 0, "bandwidth": 2}


DEFAULTS = {
    "open_device": lambda port, baud: None,
    "close_device": lambda: None,
    "is_open": lambda: True,
    "port": lambda: "/dev/ttyStandin0",
    "list_ports": lambda: ["/dev/ttyACM0", "/dev/ttyUSB0"],
    "module_type": lambda: 3,
    "protocol_revision": lambda: "standin-1",
    "status_text": lambda code: "status %d" % code,
    "is_error_status": lambda code: code >= 128,
    "error_count": lambda: 0,
    "set_throttle": lambda seconds: None,
    "set_timeout": lambda seconds: None,
    "set_temperature": lambda kelvin: None,
    "set_max_current": lambda amperes: None,
    "set_cooler": lambda mode: None,
    "set_fan": lambda mode: None,
    "set_supply": lambda mode, plus, minus: None,
    "set_pwm": lambda value: None,
    "set_lab_m_detector_bias_voltage": lambda volts: None,
    "set_lab_m_detector_bias_current": lambda amperes: None,
    "set_lab_m_offset": lambda volts: None,
    "set_lab_m_gain": lambda gain: None,
    "set_lab_m_gain_code": lambda code: None,
    "set_lab_m_varactor": lambda code: None,
    "set_lab_m_transimpedance": lambda value: None,
    "set_lab_m_coupling": lambda value: None,
    "set_lab_m_bandwidth": lambda value: None,
    "read_monitor": _monitor,
    "read_params": _params,
    "limits": lambda: {"setpoint_min": 180.0, "setpoint_max": 300.0,
                       "i_tec_max_min": 0.1, "i_tec_max_max": 2.5},
    "read_lab_m_monitor": _labm_monitor,
    "read_lab_m_params": _labm_params,
    "lab_m_limits": lambda: {"det_bias_u_min": 0.0, "det_bias_u_max": 1.0,
                             "det_bias_i_min": 0.0, "det_bias_i_max": 0.01,
                             "offset_min": -1.0, "offset_max": 1.0,
                             "varactor_min": 0, "varactor_max": 255},
    "read_device_iden": lambda: {"type": "PTCC", "name": "standin", "serial": "SN-1",
                                 "firmware_version": 303, "hardware_version": 2},
    "read_module_iden": lambda: {"type": "LabM", "name": "module", "detector_name": "det",
                                 "serial": "M-1", "detector_serial": "D-1",
                                 "cool_time": 120},
    "lab_m_gain_values": lambda: [1.0, 10.0, 100.0, 1000.0],
}


class SerialError(OSError):
    """Shaped like a serial package's port error: an OSError subclass."""


def _exception_class(cls):
    if isinstance(cls, str):
        return globals().get(cls) or getattr(builtins, cls)
    return cls


def script(name, *steps):
    """Queues steps for the next calls of one function, in order."""
    with _lock:
        _queued[name].extend(steps)


def always(name, step):
    """Answers every call of one function with the step (None: default)."""
    with _lock:
        if step is None:
            _sticky.pop(name, None)
        else:
            _sticky[name] = step


def reset():
    with _lock:
        _queued.clear()
        _sticky.clear()
        _calls.clear()
        _events.clear()


def calls(name=None):
    """Recorded calls as (name, args) tuples, optionally of one function."""
    with _lock:
        return [c for c in _calls if name is None or c[0] == name]


def event(name):
    """A named threading.Event that scripted steps can wait on."""
    with _lock:
        return _events[name]


def _answer(name, args):
    with _lock:
        _calls.append((name, args))
        queue = _queued.get(name)
        step = queue.popleft() if queue else _sticky.get(name)
    if step is None:
        return DEFAULTS[name](*args)
    if "wait" in step:
        step["wait"].wait(step.get("timeout", 30))
    if "delay" in step:
        time.sleep(step["delay"])
    if "raise" in step:
        raise _exception_class(step["raise"])(*([step["message"]] if "message" in step else []))
    if "call" in step:
        return step["call"](*args)
    if "return" in step:
        return step["return"]
    return DEFAULTS[name](*args)


def _make(name):
    def function(*args):
        return _answer(name, args)
    function.__name__ = name
    return function


for _name in DEFAULTS:
    globals()[_name] = _make(_name)
del _name
