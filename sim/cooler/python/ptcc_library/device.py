"""Host side of the cooler link: one serial port, one command at a time."""

import errno
import glob
import math
import os
import threading
import time

import serial

from . import protocol as P

DEFAULT_BAUDRATE = 57600
DEFAULT_THROTTLE = 0.55
DEFAULT_TIMEOUT = 2.0

# Candidate ports when none is given; PTCC_PORTS (glob patterns separated by
# ":") replaces them, e.g. to point probing at a simulator's link.
PORT_PATTERNS = ("/dev/ttyACM*", "/dev/ttyUSB*")
PORTS_ENV = "PTCC_PORTS"

# A reply that fails its check is asked for once more before giving up.
ATTEMPTS = 2

# Serial reads wait at most this long, so that changing the time-out never
# touches the port settings (pyserial reprograms the line on each change).
POLL = 0.02


class ResponseError(LookupError):
    """The controller's replies were rejected or did not carry the expected fields."""


def list_ports():
    env = os.environ.get(PORTS_ENV)
    patterns = [p for p in env.split(":") if p] if env is not None else PORT_PATTERNS
    found = set()
    for pattern in patterns:
        found.update(glob.glob(pattern))
    return sorted(found)


def _finite(name, value):
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("%s must be a finite number" % name)
    return value


def _unsigned(name, value):
    if isinstance(value, float) and not value.is_integer():
        raise ValueError("%s must be a whole number" % name)
    value = int(value)
    if value < 0:
        raise ValueError("%s must not be negative" % name)
    return value


class _Link:
    """An open serial port speaking frames; raises OSError and closes on line failure."""

    def __init__(self, path, baudrate):
        self.path = path
        self.port = serial.Serial(path, baudrate, timeout=POLL)
        # Drop whatever an earlier session left unread on the line.
        self.port.reset_input_buffer()
        self.buffer = bytearray()
        self.seq = 0
        self.last_send = None

    def close(self):
        try:
            self.port.close()
        except OSError:
            pass

    def exchange(self, verb, payload, throttle, timeout, reject):
        """Sends one request; returns (verb, payload) of its reply, or None if the reply was rejected."""
        self.seq = (self.seq + 1) & 0xFF
        frame = P.encode_frame(self.seq, verb, payload)
        if self.last_send is not None:
            wait = self.last_send + throttle - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        self.last_send = time.monotonic()
        self.port.write(frame)
        self.port.flush()
        deadline = time.monotonic() + timeout
        while True:
            line = self._read_line(deadline)
            if line is None:
                raise TimeoutError("no reply to %s from %s within %.3f s"
                                   % (verb, self.path, timeout))
            try:
                seq, rverb, rpayload = P.decode_frame(line)
            except P.FrameError as exc:
                reject(exc)
                return None
            if seq == self.seq:
                return rverb, rpayload
            # A late reply to an earlier request that timed out: not ours.

    def _read_line(self, deadline):
        while True:
            end = self.buffer.find(P.EOF)
            if end >= 0:
                line = bytes(self.buffer[:end])
                del self.buffer[:end + 1]
                return line
            if time.monotonic() >= deadline:
                return None
            chunk = self.port.read(max(1, self.port.in_waiting))
            self.buffer += chunk
            if len(self.buffer) > 4 * P.MAX_FRAME and self.buffer.find(P.EOF) < 0:
                # Line noise without line ends: keep only the tail.
                del self.buffer[:-P.MAX_FRAME]


class Controller:
    """A cooler controller on a serial line; all methods are thread-safe."""

    def __init__(self, throttle=DEFAULT_THROTTLE, timeout=DEFAULT_TIMEOUT):
        self._lock = threading.RLock()
        self._link = None
        self._throttle = throttle
        self._timeout = timeout
        self._errors = 0
        self._module = P.MODULE_NONE
        self._iden = None

    # -- link settings ----------------------------------------------------
    @property
    def throttle(self):
        return self._throttle

    @throttle.setter
    def throttle(self, seconds):
        seconds = _finite("throttle", seconds)
        if seconds < 0:
            raise ValueError("throttle must not be negative")
        self._throttle = seconds

    @property
    def timeout(self):
        return self._timeout

    @timeout.setter
    def timeout(self, seconds):
        seconds = _finite("timeout", seconds)
        if seconds <= 0:
            raise ValueError("timeout must be positive")
        self._timeout = seconds

    @property
    def is_open(self):
        return self._link is not None

    @property
    def port(self):
        link = self._link
        return link.path if link else ""

    @property
    def error_count(self):
        return self._errors

    @property
    def module_type(self):
        """Module type as last reported by the controller (identification or monitor)."""
        self._need_open()
        return self._module

    # -- opening ----------------------------------------------------------
    def open(self, port=None, baudrate=DEFAULT_BAUDRATE):
        """Opens `port`, or the first candidate port whose device answers; returns its path."""
        baudrate = int(baudrate)
        if baudrate <= 0:
            raise ValueError("line rate must be positive")
        with self._lock:
            self.close()
            self._errors = 0
            if port:
                self._attach(port, baudrate)
                return port
            candidates = list_ports()
            tried = []
            for path in candidates:
                try:
                    self._attach(path, baudrate)
                    return path
                except (OSError, ResponseError) as exc:
                    # Time-outs included: a silent port is just not ours.
                    tried.append("%s (%s)" % (path, exc))
            raise OSError(errno.ENODEV, "no PTCC controller answered on "
                          + (", ".join(tried) if tried else "any candidate port, none found"))

    def _attach(self, path, baudrate):
        link = _Link(path, baudrate)
        self._link = link
        try:
            iden = self._request("ID", schema=P.ID_REPLY)
        except BaseException:
            self._link = None
            link.close()
            raise
        self._module = iden["module"]
        self._iden = iden

    def close(self):
        with self._lock:
            link, self._link = self._link, None
            if link:
                link.close()

    # -- requests ---------------------------------------------------------
    def _need_open(self):
        if self._link is None:
            raise OSError(errno.ENOTCONN, "PTCC controller is not open")

    def _reject(self, exc):
        self._errors += 1

    def _request(self, verb, fields=None, schema=None):
        with self._lock:
            self._need_open()
            link = self._link
            payload = P.encode_payload(fields) if fields else ""
            for _ in range(ATTEMPTS):
                try:
                    reply = link.exchange(verb, payload, self._throttle,
                                          self._timeout, self._reject)
                except TimeoutError:
                    raise
                except OSError:
                    # The line is gone (unplugged, closed): so is the device.
                    self._link = None
                    link.close()
                    raise
                if reply is not None:
                    break
            else:
                raise ResponseError("%d rejected replies to %s from %s"
                                    % (ATTEMPTS, verb, link.path))
            rverb, rpayload = reply
            try:
                raw = P.decode_payload(rpayload)
            except P.FrameError as exc:
                self._errors += 1
                raise ResponseError("malformed reply to %s: %s" % (verb, exc)) from None
            if rverb == "ER":
                code = raw.get("code", "")
                text = P.typed(raw, {"text": "s"})["text"] if "text" in raw else code
                cls = P.ERROR_CLASSES.get(code, ResponseError)
                raise cls(text)
            if rverb != "OK":
                raise ResponseError("unexpected reply %s to %s" % (rverb, verb))
            if schema is None:
                return {}
            try:
                return P.typed(raw, schema)
            except KeyError as exc:
                raise ResponseError("reply to %s lacks %s" % (verb, exc.args[0])) from None
            except ValueError as exc:
                raise ResponseError("reply to %s has a bad field: %s" % (verb, exc)) from None

    def _set(self, verb, **fields):
        self._request(verb, fields)

    # -- controller -------------------------------------------------------
    def read_device_iden(self):
        iden = self._request("ID", schema=P.ID_REPLY)
        self._module = iden["module"]
        return {k: iden[k] for k in P.DEVICE_IDEN}

    def read_module_iden(self):
        return self._request("MID", schema=P.MODULE_IDEN)

    def read_monitor(self):
        mon = self._request("MON", schema=P.MON_REPLY)
        self._module = mon.pop("module")
        return mon

    def read_params(self, register):
        return self._request("PAR", {"reg": int(register)}, P.PARAMS)

    def limits(self):
        lo = self.read_params(P.REG_MIN)
        hi = self.read_params(P.REG_MAX)
        return {"setpoint_min": lo["setpoint"], "setpoint_max": hi["setpoint"],
                "i_tec_max_min": lo["i_tec_max"], "i_tec_max_max": hi["i_tec_max"]}

    def set_temperature(self, kelvin):
        self._set("SET", setpoint=_finite("setpoint", kelvin))

    def set_max_current(self, amperes):
        self._set("SET", i_tec_max=_finite("TEC current limit", amperes))

    def set_cooler(self, mode):
        self._set("SET", tec_ctrl=int(mode))

    def set_fan(self, mode):
        self._set("SET", fan_ctrl=int(mode))

    def set_supply(self, mode, plus, minus):
        self._set("SET", supply_ctrl=int(mode),
                  u_sup_plus=_finite("positive supply", plus),
                  u_sup_minus=_finite("negative supply", minus))

    def set_pwm(self, value):
        self._set("SET", pwm=_unsigned("PWM", value))

    # -- LabM detection module --------------------------------------------
    def read_lab_m_monitor(self):
        return self._request("LMON", schema=P.LABM_MONITOR)

    def read_lab_m_params(self, register):
        return self._request("LPAR", {"reg": int(register)}, P.LABM_PARAMS)

    def lab_m_limits(self):
        lo = self.read_lab_m_params(P.REG_MIN)
        hi = self.read_lab_m_params(P.REG_MAX)
        out = {}
        for key in ("det_bias_u", "det_bias_i", "offset", "varactor"):
            out[key + "_min"] = lo[key]
            out[key + "_max"] = hi[key]
        return out

    def lab_m_gain_values(self):
        text = self._request("LGAIN", schema=P.GAINS_REPLY)["gains"]
        try:
            return [float(g) for g in text.split(",") if g]
        except ValueError:
            raise ResponseError("malformed gain list %r" % text) from None

    def set_lab_m_detector_bias_voltage(self, volts):
        self._set("LSET", det_bias_u=_finite("detector bias", volts))

    def set_lab_m_detector_bias_current(self, amperes):
        self._set("LSET", det_bias_i=_finite("bias current compensation", amperes))

    def set_lab_m_offset(self, volts):
        self._set("LSET", offset=_finite("offset", volts))

    def set_lab_m_gain(self, gain):
        self._set("LSET", gain=_finite("gain", gain))

    def set_lab_m_gain_code(self, code):
        self._set("LSET", gain_code=_unsigned("gain code", code))

    def set_lab_m_varactor(self, code):
        self._set("LSET", varactor=_unsigned("varactor", code))

    def set_lab_m_transimpedance(self, value):
        self._set("LSET", transimpedance=int(value))

    def set_lab_m_coupling(self, value):
        self._set("LSET", coupling=int(value))

    def set_lab_m_bandwidth(self, value):
        self._set("LSET", bandwidth=int(value))
