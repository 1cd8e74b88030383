"""Loading the vornak library and declaring the C interface (vornak_c.h)."""

import ctypes
import ctypes.util
import os
import sys
import threading

_lock = threading.Lock()
_library = None


class LibraryNotFound(OSError):
    """The vornak shared library could not be loaded."""


def _candidates():
    path = os.environ.get("VORNAK_LIBRARY")
    if path:
        return [path]
    names = []
    found = ctypes.util.find_library("vornak")
    if found:
        names.append(found)
    if sys.platform == "win32":
        names.append("vornak.dll")
    elif sys.platform == "darwin":
        names.append("libvornak.dylib")
    else:
        names += ["libvornak.so.1", "libvornak.so"]
    return names


# The status records of vornak_status.h, field for field (a test holds them
# to the library's table of status fields, library/wire/status_fields.h).
class DeviceStatus(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int),
        ("state", ctypes.c_int),
        ("port_name", ctypes.c_char * 16),
        ("serial_text", ctypes.c_char * 20),
        ("frames_accepted", ctypes.c_longlong),
        ("frames_rejected", ctypes.c_longlong),
        ("frames_missing", ctypes.c_longlong),
        ("bytes_delivered", ctypes.c_longlong),
        ("session_rekeys", ctypes.c_longlong),
        ("resyncs", ctypes.c_longlong),
        ("recoveries", ctypes.c_longlong),
        ("health_failures", ctypes.c_longlong),
        ("ms_since_last_frame", ctypes.c_longlong),
        # health_failures by the test that failed.
        ("health_failures_repetition_count", ctypes.c_longlong),
        ("health_failures_adaptive_proportion", ctypes.c_longlong),
        ("health_failures_repeated_block", ctypes.c_longlong),
        ("health_failures_replay", ctypes.c_longlong),
        ("health_failures_byte_distribution", ctypes.c_longlong),
        ("health_failures_bit_balance", ctypes.c_longlong),
    ]


class PoolStatus(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int),
        ("bytes_available", ctypes.c_int),
        ("device_bytes_served", ctypes.c_longlong),
        ("fallback_bytes_served", ctypes.c_longlong),
        ("fallback_requests", ctypes.c_longlong),
        ("device_only_refusals", ctypes.c_longlong),
        # Conditioning (VORNAK_CONDITION): 0 none, 1 sha256, 2 mix.
        ("condition_mode", ctypes.c_int),
        ("raw_bytes_per_byte", ctypes.c_int),
        ("raw_bytes_consumed", ctypes.c_longlong),
        ("pool_bytes_made", ctypes.c_longlong),
        ("raw_bytes_dropped", ctypes.c_longlong),
        # The mix: devices in it, and those it needs before it pools.
        ("mix_devices", ctypes.c_int),
        ("mix_min", ctypes.c_int),
    ]


_INT = ctypes.c_int
_PINT = ctypes.POINTER(ctypes.c_int)
_PROTOTYPES = {
    "vornak_connect": (_INT, []),
    "vornak_disconnect": (None, []),
    "vornak_get_bytes_available": (_INT, []),
    "vornak_get_bytes": (_INT, [ctypes.c_void_p, _INT, _INT, _PINT]),
    "vornak_read": (_INT, [ctypes.c_void_p, _INT, _INT, _INT, _PINT]),
    "vornak_bitgen_create": (ctypes.c_void_p, [_INT, _INT]),
    "vornak_bitgen_destroy": (None, [ctypes.c_void_p]),
    "vornak_bitgen_next_uint64": (ctypes.c_uint64, [ctypes.c_void_p]),
    "vornak_bitgen_next_uint32": (ctypes.c_uint32, [ctypes.c_void_p]),
    "vornak_bitgen_next_double": (ctypes.c_double, [ctypes.c_void_p]),
    "vornak_bitgen_next_raw": (ctypes.c_uint64, [ctypes.c_void_p]),
    "vornak_bitgen_take_failures": (ctypes.c_longlong, [ctypes.c_void_p]),
    "vornak_bitgen_buffered": (_INT, [ctypes.c_void_p]),
    "vornak_bitgen_set_host_lock": (None, [ctypes.c_void_p] * 5),
    "vnak_get_device_count": (_INT, []),
    "vnak_get_device_status": (_INT, [_INT, ctypes.POINTER(DeviceStatus)]),
    "vnak_get_pool_status": (_INT, [ctypes.POINTER(PoolStatus)]),
}


def library():
    """The loaded library, with its C interface declared (loaded once)."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        errors = []
        for name in _candidates():
            try:
                loaded = ctypes.CDLL(name)
            except OSError as error:
                errors.append(f"{name}: {error}")
                continue
            for function, (result, arguments) in _PROTOTYPES.items():
                entry = getattr(loaded, function)
                entry.restype = result
                entry.argtypes = arguments
            _library = loaded
            return _library
        raise LibraryNotFound(
            "the vornak library could not be loaded (install it, or set VORNAK_LIBRARY "
            "to its path): " + "; ".join(errors))
