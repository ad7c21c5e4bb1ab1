"""Device package for the PTCC cooler controller and its detection modules.

Speaks the framed serial protocol of PROTOCOL.md over pyserial. Failures are
raised as TimeoutError (no reply in time), OSError (port or line failure),
ValueError (value refused), NotImplementedError (the attached module lacks
the function) and LookupError (replies rejected or incomplete).
"""

from .device import (DEFAULT_BAUDRATE, DEFAULT_THROTTLE, DEFAULT_TIMEOUT,
                     PORT_PATTERNS, PORTS_ENV, Controller, ResponseError,
                     list_ports)
from .protocol import REVISION as PROTOCOL_REVISION
from .status import is_error_status, status_text

__all__ = ["Controller", "ResponseError", "list_ports", "status_text",
           "is_error_status", "PROTOCOL_REVISION", "DEFAULT_BAUDRATE",
           "DEFAULT_THROTTLE", "DEFAULT_TIMEOUT", "PORT_PATTERNS", "PORTS_ENV"]
