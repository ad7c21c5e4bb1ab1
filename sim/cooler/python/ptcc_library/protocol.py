"""Frame and payload format of the cooler's serial protocol (see PROTOCOL.md).

Shared by the host side and the simulator so that both read the same
definition; the check itself is pinned by a test against the standard
CRC-16/CCITT-FALSE check value.
"""

import binascii
import re
from urllib.parse import quote, unquote

REVISION = "1.0"

SOF = b"$"
EOF = b"\n"
MAX_FRAME = 512

# tr_ptcc_register_t
REG_DEFAULT, REG_SET, REG_MIN, REG_MAX = 0, 1, 2, 3
REGISTERS = (REG_DEFAULT, REG_SET, REG_MIN, REG_MAX)

# tr_ptcc_module_t
MODULE_NONE, MODULE_NOMEM, MODULE_MEM, MODULE_LAB_M = 0, 1, 2, 3
MODULE_NAMES = {"none": MODULE_NONE, "nomem": MODULE_NOMEM,
                "mem": MODULE_MEM, "labm": MODULE_LAB_M}

# tr_ptcc_ctrl_t
CTRL_AUTO, CTRL_OFF, CTRL_ON = 0, 1, 2

# Field kinds: f number, i integer, b flag, s text.
DEVICE_IDEN = {"type": "s", "name": "s", "serial": "s",
               "firmware_version": "i", "hardware_version": "i"}
ID_REPLY = dict(DEVICE_IDEN, protocol="s", module="i")
MODULE_IDEN = {"type": "s", "name": "s", "detector_name": "s", "serial": "s",
               "detector_serial": "s", "cool_time": "i"}
MONITOR = {"t_det": "f", "t_int": "f", "i_tec": "f", "u_tec": "f",
           "i_sup_plus": "f", "i_sup_minus": "f", "u_sup_plus": "f",
           "u_sup_minus": "f", "i_fan": "f", "th_resistance": "f",
           "pwm": "i", "status": "i", "supply_on": "b", "fan_on": "b"}
MON_REPLY = dict(MONITOR, module="i")
PARAMS = {"setpoint": "f", "i_tec_max": "f", "u_sup_plus": "f",
          "u_sup_minus": "f", "pwm": "i", "supply_ctrl": "i",
          "fan_ctrl": "i", "tec_ctrl": "i"}
LABM_MONITOR = {"u_sup_plus": "f", "u_sup_minus": "f", "u_fan": "f",
                "i_tec_plus": "f", "i_tec_minus": "f", "u_th1": "f",
                "u_th2": "f", "u_det": "f", "u_1st": "f", "u_out": "f",
                "temperature": "f"}
LABM_PARAMS = {"det_bias_u": "f", "det_bias_i": "f", "offset": "f",
               "gain": "f", "gain_code": "i", "gain_known": "b",
               "varactor": "i", "transimpedance": "i", "coupling": "i",
               "bandwidth": "i"}
GAINS_REPLY = {"gains": "s"}

# Error codes of an ER reply, each with the exception class the host raises.
ERROR_CLASSES = {"RANGE": ValueError, "ARG": ValueError,
                 "UNSUP": NotImplementedError, "CMD": NotImplementedError}


class FrameError(ValueError):
    """A received line is not a valid frame (framing, length or check)."""


def check(body: bytes) -> str:
    return "%04X" % binascii.crc_hqx(body, 0xFFFF)


def encode_payload(fields) -> str:
    items = []
    for key, value in fields.items():
        if isinstance(value, bool):
            text = "1" if value else "0"
        elif isinstance(value, float):
            text = repr(value)
        elif isinstance(value, int):
            text = str(value)
        else:
            text = quote(str(value), safe="")
        items.append("%s=%s" % (key, text))
    return ";".join(items)


def decode_payload(text: str) -> dict:
    """Splits "k=v;k=v" into raw (still quoted) strings."""
    out = {}
    if not text:
        return out
    for item in text.split(";"):
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise FrameError("bad payload item %r" % item)
        out[key] = value
    return out


def typed(raw: dict, schema: dict) -> dict:
    """Converts raw payload strings by kind; a missing or bad field is a KeyError or ValueError."""
    out = {}
    for key, kind in schema.items():
        value = raw[key]
        if kind == "f":
            out[key] = float(value)
        elif kind == "i":
            out[key] = int(value)
        elif kind == "b":
            out[key] = int(value) != 0
        else:
            out[key] = unquote(value, errors="strict")
    return out


def encode_frame(seq: int, verb: str, payload: str = "") -> bytes:
    body = "%02X:%s" % (seq & 0xFF, verb)
    if payload:
        body += ":" + payload
    raw = body.encode("utf-8")
    return SOF + raw + b"*" + check(raw).encode("ascii") + EOF


_FRAME = re.compile(rb"\$([0-9A-F]{2}):([A-Z]+)(?::([^*$]*))?\*([0-9A-F]{4})\r?")


def decode_frame(line: bytes):
    """Returns (seq, verb, payload text) of one line without its line feed."""
    if len(line) > MAX_FRAME:
        raise FrameError("frame longer than %d bytes" % MAX_FRAME)
    m = _FRAME.fullmatch(line)
    if not m:
        raise FrameError("bad framing")
    body = line[1:line.rindex(b"*")]
    if check(body) != m.group(4).decode("ascii"):
        raise FrameError("check mismatch")
    try:
        payload = (m.group(3) or b"").decode("ascii")
    except UnicodeDecodeError:
        raise FrameError("payload is not ASCII") from None
    return int(m.group(1), 16), m.group(2).decode("ascii"), payload
