"""Plain module-level functions over one cooler controller, for the C library.

One process talks to one controller, so the controller lives here as module
state. Exceptions from ptcc_library pass through unchanged: their classes are
what the caller maps to result codes.
"""

import ptcc_library

_dev = ptcc_library.Controller()


# -- connection -------------------------------------------------------------
def open_device(port=None, baudrate=ptcc_library.DEFAULT_BAUDRATE):
    """Opens `port`, or probes the candidate ports when it is None or empty."""
    return _dev.open(port or None, baudrate)


def close_device():
    _dev.close()


def is_open():
    return _dev.is_open


def port():
    return _dev.port


def list_ports():
    return ptcc_library.list_ports()


def module_type():
    return _dev.module_type


def protocol_revision():
    return ptcc_library.PROTOCOL_REVISION


def status_text(code):
    return ptcc_library.status_text(code)


def is_error_status(code):
    return ptcc_library.is_error_status(code)


def error_count():
    return _dev.error_count


def set_throttle(seconds):
    _dev.throttle = seconds


def set_timeout(seconds):
    _dev.timeout = seconds


# -- controller -------------------------------------------------------------
def read_monitor():
    return _dev.read_monitor()


def read_params(register):
    return _dev.read_params(register)


def limits():
    return _dev.limits()


def set_temperature(kelvin):
    _dev.set_temperature(kelvin)


def set_max_current(amperes):
    _dev.set_max_current(amperes)


def set_cooler(mode):
    _dev.set_cooler(mode)


def set_fan(mode):
    _dev.set_fan(mode)


def set_supply(mode, plus, minus):
    _dev.set_supply(mode, plus, minus)


def set_pwm(value):
    _dev.set_pwm(value)


def read_device_iden():
    return _dev.read_device_iden()


def read_module_iden():
    return _dev.read_module_iden()


# -- LabM detection module --------------------------------------------------
def read_lab_m_monitor():
    return _dev.read_lab_m_monitor()


def read_lab_m_params(register):
    return _dev.read_lab_m_params(register)


def lab_m_limits():
    return _dev.lab_m_limits()


def lab_m_gain_values():
    return _dev.lab_m_gain_values()


def set_lab_m_detector_bias_voltage(volts):
    _dev.set_lab_m_detector_bias_voltage(volts)


def set_lab_m_detector_bias_current(amperes):
    _dev.set_lab_m_detector_bias_current(amperes)


def set_lab_m_offset(volts):
    _dev.set_lab_m_offset(volts)


def set_lab_m_gain(gain):
    _dev.set_lab_m_gain(gain)


def set_lab_m_gain_code(code):
    _dev.set_lab_m_gain_code(code)


def set_lab_m_varactor(code):
    _dev.set_lab_m_varactor(code)


def set_lab_m_transimpedance(value):
    _dev.set_lab_m_transimpedance(value)


def set_lab_m_coupling(value):
    _dev.set_lab_m_coupling(value)


def set_lab_m_bandwidth(value):
    _dev.set_lab_m_bandwidth(value)
