"""numpy support: a bit generator whose draws are the library's C functions,
and SeedSequence from device bytes. numpy is imported only when used."""

import ctypes
import threading

from . import _library


class _BitgenT(ctypes.Structure):
    """numpy's bitgen_t: the state and the four draw functions."""
    _fields_ = [
        ("state", ctypes.c_void_p),
        ("next_uint64", ctypes.c_void_p),
        ("next_uint32", ctypes.c_void_p),
        ("next_double", ctypes.c_void_p),
        ("next_raw", ctypes.c_void_p),
    ]


_CAPSULE_NAME = b"BitGenerator"
_PyCapsule_New = ctypes.pythonapi.PyCapsule_New
_PyCapsule_New.restype = ctypes.py_object
_PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def _address(function):
    return ctypes.cast(function, ctypes.c_void_p).value


def _interpreter_lock():
    """The interpreter's functions that let a waiting draw give up the GIL
    (vornak_bitgen_set_host_lock): the thread state that holds the GIL now,
    the calling thread's own, PyEval_SaveThread and PyEval_RestoreThread.

    numpy calls the bit generator's functions with the GIL held for a single
    value (Generator.random(), integers(0, 100), normal()) and without it for
    arrays; the library gives the GIL up only when the calling thread holds
    it, as numpy's own array draws run the same functions without it. The
    comparison of the two thread states answers that for any thread, where
    PyGILState_Check answers "held" for every thread once a subinterpreter
    exists. None where the interpreter lacks a function: the GIL is then held
    through a wait, as without this."""
    api = ctypes.pythonapi
    holder = None
    for name in ("PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"):
        holder = getattr(api, name, None)
        if holder is not None:
            break
    functions = [holder] + [getattr(api, name, None) for name in
                            ("PyGILState_GetThisThreadState", "PyEval_SaveThread", "PyEval_RestoreThread")]
    if any(function is None for function in functions):
        return None
    return [_address(function) for function in functions]


_INTERPRETER_LOCK = _interpreter_lock()

_NOT_COPIED = ("vornak.BitGenerator cannot be {}: its words are bytes from a device, taken once "
               "and never served twice, so there is no state that a copy could start from without "
               "repeating them; make a new vornak.BitGenerator() where another one is needed")


class _DrawLock:
    """The lock numpy holds around every draw. The C functions cannot report
    that a draw went unserved; on the way out this lock asks the library
    whether any did, and raises NoDeviceBytes, so that numpy's result never
    reaches the caller."""

    def __init__(self, owner):
        self._owner = owner
        self._lock = threading.RLock()

    def acquire(self, blocking=True, timeout=-1):
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def __enter__(self):
        self._lock.acquire()
        return self

    def __exit__(self, exc_type, exc, traceback):
        try:
            failures = self._owner._take_failures()
        finally:
            self._lock.release()
        if failures and exc_type is None:
            from . import NoDeviceBytes
            raise NoDeviceBytes(
                f"{failures} draw(s) found no device bytes within {self._owner.timeout} s")
        return False


class BitGenerator:
    """A bit generator for numpy.random.Generator: device bytes only (the
    default), or device bytes with the OS generator behind them.

    numpy.random.Generator(vornak.BitGenerator()) calls the library's C
    functions directly. A device-only draw that gets no device bytes within
    `timeout` seconds raises vornak.NoDeviceBytes from the Generator call.
    The words are the device's bytes as the pool held them, little-endian
    (4 bytes for 32-bit draws, 8 for 64-bit ones)."""

    def __init__(self, device_only=True, timeout=None):
        from . import _milliseconds
        lib = _library.library()
        self._lib = lib
        self.device_only = bool(device_only)
        milliseconds = _milliseconds(timeout)
        self.timeout = milliseconds / 1000.0
        handle = lib.vornak_bitgen_create(1 if self.device_only else 0, milliseconds)
        if not handle:
            raise MemoryError("vornak: no bit generator")
        self._handle = handle
        if _INTERPRETER_LOCK is not None:
            lib.vornak_bitgen_set_host_lock(handle, *_INTERPRETER_LOCK)
        self._bitgen = _BitgenT(
            handle,
            _address(lib.vornak_bitgen_next_uint64),
            _address(lib.vornak_bitgen_next_uint32),
            _address(lib.vornak_bitgen_next_double),
            _address(lib.vornak_bitgen_next_raw))
        self._name = ctypes.create_string_buffer(_CAPSULE_NAME)
        self.capsule = _PyCapsule_New(ctypes.addressof(self._bitgen), self._name, None)
        self.lock = _DrawLock(self)

    def _take_failures(self):
        return self._lib.vornak_bitgen_take_failures(self._handle) if self._handle else 0

    @property
    def buffered(self):
        """Device bytes taken from the pool and not handed out yet."""
        return self._lib.vornak_bitgen_buffered(self._handle) if self._handle else 0

    def random_raw(self, size=None):
        """Raw 64-bit words (numpy's BitGenerator.random_raw)."""
        import numpy
        count = 1 if size is None else int(numpy.prod(size))
        with self.lock:
            words = [self._lib.vornak_bitgen_next_raw(self._handle) for _ in range(count)]
        if size is None:
            return words[0]
        return numpy.array(words, dtype=numpy.uint64).reshape(size)

    # Nothing of it can be copied: pickle, copy and spawn say why (numpy's
    # Generator pickles and copies through `state`).
    def __reduce__(self):
        raise TypeError(_NOT_COPIED.format("pickled"))

    def __copy__(self):
        raise TypeError(_NOT_COPIED.format("copied"))

    def __deepcopy__(self, memo):
        raise TypeError(_NOT_COPIED.format("copied"))

    def spawn(self, n_children):
        """Not possible: raises TypeError (numpy's BitGenerator.spawn)."""
        raise TypeError(_NOT_COPIED.format("spawned"))

    @property
    def state(self):
        """Not available: raises TypeError (numpy's BitGenerator.state)."""
        raise TypeError(_NOT_COPIED.format("saved or restored"))

    @state.setter
    def state(self, value):
        raise TypeError(_NOT_COPIED.format("saved or restored"))

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            self._lib.vornak_bitgen_destroy(handle)

    def __repr__(self):
        source = "device only" if self.device_only else "device or OS"
        return f"vornak.BitGenerator({source}, timeout={self.timeout} s)"


def seed_sequence(timeout=None):
    """numpy.random.SeedSequence with 32 device bytes (256 bits) as its
    entropy; raises NoDeviceBytes when the device gives none in time."""
    import numpy
    from . import randbytes
    return numpy.random.SeedSequence(int.from_bytes(randbytes(32, True, timeout), "little"))
