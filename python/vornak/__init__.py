"""Random numbers from Vornak USB hardware random-number generators.

connect() connects the devices listed in vnak_list.txt in the current
directory; the draws then serve device bytes. A device-only draw (the
default) that gets no device bytes within its time limit raises
NoDeviceBytes: it never hands out bytes of another source instead. With
device_only=False the operating system's generator serves whatever the
device pool cannot.

numpy: numpy.random.Generator(vornak.BitGenerator()) draws through the
library's own C functions, with no Python in the loop.
"""

import ctypes

from ._library import LibraryNotFound, DeviceStatus, PoolStatus, library as _lib

__version__ = "1.0.0"
__all__ = [
    "NoDeviceBytes", "LibraryNotFound", "DEFAULT_TIMEOUT", "connect", "disconnect",
    "bytes_available", "randbytes", "randint", "random", "status", "BitGenerator",
    "seed_sequence",
]

#: Seconds a device-only draw waits for the device's bytes.
DEFAULT_TIMEOUT = 2.0

# Largest single read of the library (one pool's worth).
_MAX_READ = 131072


class NoDeviceBytes(RuntimeError):
    """A device-only draw found no device bytes within its time limit."""


def _milliseconds(timeout):
    if timeout is None:
        timeout = DEFAULT_TIMEOUT
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return min(int(timeout * 1000), 0x7FFFFFFF)


def connect():
    """Connects every listed device that is present; returns how many."""
    return _lib().vornak_connect()


def disconnect():
    """Disconnects the devices; the pool keeps the bytes it holds."""
    _lib().vornak_disconnect()


def bytes_available():
    """Device bytes the pool holds now."""
    return _lib().vornak_get_bytes_available()


def randbytes(n, device_only=True, timeout=None):
    """n random bytes: device bytes in the order the device sent them.

    device_only: raise NoDeviceBytes when no device bytes come within
    `timeout` seconds (default DEFAULT_TIMEOUT) for a part of the request;
    False: the operating system's generator fills what the pool cannot."""
    n = int(n)
    if n < 0:
        raise ValueError("n must not be negative")
    if n == 0:
        return b""
    lib = _lib()
    wait = _milliseconds(timeout)
    chunks = []
    remaining = n
    buffer = ctypes.create_string_buffer(min(n, _MAX_READ))
    try:
        while remaining > 0:
            want = min(remaining, _MAX_READ)
            got = lib.vornak_read(buffer, want, 1 if device_only else 0, wait, None)
            if got <= 0:
                raise NoDeviceBytes(f"no device bytes within {wait} ms")
            chunks.append(ctypes.string_at(buffer, got))
            remaining -= got
    finally:
        ctypes.memset(buffer, 0, len(buffer))
    return b"".join(chunks)


def randint(a, b, *, device_only=True, timeout=None):
    """A uniform integer N with a <= N <= b (any size), by rejection."""
    a, b = int(a), int(b)
    if a > b:
        raise ValueError(f"empty range: {a} > {b}")
    span = b - a + 1
    if span == 1:
        return a
    bits = (span - 1).bit_length()
    mask = (1 << bits) - 1
    size = (bits + 7) // 8
    while True:
        value = int.from_bytes(randbytes(size, device_only, timeout), "little") & mask
        if value < span:
            return a + value


def random(*, device_only=True, timeout=None):
    """A uniform float in [0, 1) with 53 random bits."""
    value = int.from_bytes(randbytes(7, device_only, timeout), "little") >> 3
    return value * (1.0 / (1 << 53))


_STATES = {1: "starting", 2: "serving", 3: "recovering", 4: "quarantined"}


def _record(structure):
    out = {}
    for name, _ in structure._fields_:
        if name == "size":
            continue
        value = getattr(structure, name)
        out[name] = value.decode("ascii", "replace") if isinstance(value, bytes) else value
    return out


def status():
    """The pool's counters and each device's, as dictionaries:
    {"pool": {...}, "devices": [{"state": "serving", "port_name": ..., ...}]}."""
    lib = _lib()
    pool = PoolStatus()
    pool.size = ctypes.sizeof(PoolStatus)
    if lib.vnak_get_pool_status(ctypes.byref(pool)) != 1:
        raise RuntimeError("vornak: the library refused the pool status record")
    devices = []
    for index in range(lib.vnak_get_device_count()):
        device = DeviceStatus()
        device.size = ctypes.sizeof(DeviceStatus)
        if lib.vnak_get_device_status(index, ctypes.byref(device)) != 1:
            continue  # the slot went away between the count and the query
        record = _record(device)
        record["state"] = _STATES.get(device.state, str(device.state))
        devices.append(record)
    return {"pool": _record(pool), "devices": devices}


from ._numpy import BitGenerator, seed_sequence  # noqa: E402  (needs NoDeviceBytes)
