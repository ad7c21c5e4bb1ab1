"""Controller status codes (the monitor's `status` byte) and their texts.

The table lives on the host, not in the controller, so that texts can be
shown without an open device and without spending a command on them.
Codes 0 to 15 are operating states, 16 and above are faults.
"""

FIRST_ERROR = 16

TEXTS = {
    0: "Cooler off",
    1: "Cooling down to the setpoint",
    2: "Setpoint reached, stable within 0.1 °C",
    3: "Warming up to the setpoint",
    4: "Cooler waits for the module supply, set supply control to “On” or “Auto”",
    5: "TEC current held at the ‘I max’ limit, setpoint out of reach",
    16: "Detector over temperature, above 330 K (57 °C)",
    17: "Controller over temperature, internal sensor above 70 °C",
    18: "Thermistor open circuit, check the “TH” pins of the module cable",
    19: "Thermistor short circuit, check the “TH” pins of the module cable",
    20: "Fan current out of range, check the ‘FAN’ connector",
    21: "TEC current out of range, check the ‘TEC’ wiring",
    22: "Module memory checksum error, factory defaults in use",
    23: "Setpoint not reached within the cool-down time",
}

UNKNOWN = "unknown status code"


def _code(code) -> int:
    code = int(code)
    if not 0 <= code <= 255:
        raise ValueError("status code %d outside 0..255" % code)
    return code


def status_text(code) -> str:
    return TEXTS.get(_code(code), UNKNOWN)


def is_error_status(code) -> bool:
    return _code(code) >= FIRST_ERROR
