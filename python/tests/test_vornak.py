"""The Python package against an emulated device: the draws pass the device's
bytes through unchanged; a device-only draw that gets none raises
NoDeviceBytes and never returns bytes of another source."""

import copy
import json
import os
import pickle
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vornak


def words(data, width):
    return np.frombuffer(data, dtype=f"<u{width}")


# ---- The module's draws --------------------------------------------------------

def test_randbytes_are_the_devices_bytes_in_order(device):
    first = vornak.randbytes(1000)
    second = vornak.randbytes(3000)  # more than one read: waits for the rest
    assert first + second == device.plaintext(4000)[:4000]


def test_randint_and_random_draw_device_bytes(device):
    value = vornak.randint(0, 2**56 - 1)  # exactly 7 bytes, no rejection
    fraction = vornak.random()           # 7 bytes, the top 53 bits
    plain = device.plaintext(14)
    assert value == int.from_bytes(plain[0:7], "little")
    assert fraction == (int.from_bytes(plain[7:14], "little") >> 3) / 2**53

    rolls = [vornak.randint(1, 6) for _ in range(600)]
    assert set(rolls) == {1, 2, 3, 4, 5, 6}
    huge = vornak.randint(-2**200, 2**200)
    assert -2**200 <= huge <= 2**200
    assert vornak.randint(5, 5) == 5
    with pytest.raises(ValueError):
        vornak.randint(6, 5)
    assert all(0.0 <= vornak.random() < 1.0 for _ in range(100))


def test_device_only_draws_raise_and_fallback_serves(no_device):
    for draw in (lambda: vornak.randbytes(16, timeout=0.05),
                 lambda: vornak.randint(1, 6, timeout=0.05),
                 lambda: vornak.random(timeout=0.05),
                 lambda: vornak.seed_sequence(timeout=0.05)):
        with pytest.raises(vornak.NoDeviceBytes):
            draw()
    assert len(vornak.randbytes(200000, device_only=False)) == 200000
    assert 1 <= vornak.randint(1, 6, device_only=False) <= 6
    assert vornak.randbytes(0) == b""
    with pytest.raises(ValueError):
        vornak.randbytes(-1)
    with pytest.raises(ValueError):
        vornak.randbytes(1, timeout=-1)


def test_status_reports_the_device_and_the_pool(device):
    before = vornak.status()["pool"]["device_bytes_served"]
    vornak.randbytes(320)
    status = vornak.status()
    assert status["pool"]["device_bytes_served"] - before >= 320
    assert status["pool"]["condition_mode"] == 0  # none, the default
    assert status["pool"]["raw_bytes_per_byte"] == 1
    [record] = status["devices"]
    assert record["state"] == "serving"
    assert record["port_name"] == os.environ["VORNAK_PORTS"].removeprefix("/dev/")
    assert record["serial_text"] == "BwIDBAUGBwgJCgsM"
    assert record["bytes_delivered"] >= 320


def test_seed_sequence_takes_32_device_bytes(device):
    sequence = vornak.seed_sequence()
    assert isinstance(sequence, np.random.SeedSequence)
    assert sequence.entropy == int.from_bytes(device.plaintext(32)[:32], "little")


# ---- numpy -------------------------------------------------------------------------

def test_generator_draws_the_devices_words(device):
    bit_generator = vornak.BitGenerator()
    generator = np.random.Generator(bit_generator)
    # The full 32-bit range: one next_uint32 per value, unchanged.
    drawn = generator.integers(0, 2**32, 1000, dtype=np.uint64)
    # Then 8 doubles: the next 64 bytes, 53 bits of each 8.
    doubles = generator.random(8)
    plain = device.plaintext(4000 + 64)
    assert np.array_equal(drawn, words(plain[:4000], 4))
    expected = (words(plain[4000:4064], 8) >> np.uint64(11)).astype(np.float64) / 2**53
    assert np.array_equal(doubles, expected)


def test_generator_distributions_and_algorithms(device):
    generator = np.random.Generator(vornak.BitGenerator())
    dice = generator.integers(1, 7, 6000)
    assert dice.min() == 1 and dice.max() == 6
    assert np.all(np.bincount(dice)[1:] > 700)
    assert abs(generator.normal(size=4000).mean()) < 0.1
    deck = np.arange(52)
    shuffled = deck.copy()
    generator.shuffle(shuffled)
    assert not np.array_equal(shuffled, deck)
    assert np.array_equal(np.sort(shuffled), deck)
    assert set(generator.choice(5, 200)) == {0, 1, 2, 3, 4}
    assert generator.bytes(16) != generator.bytes(16)


def test_generator_raises_no_device_bytes_and_ends(no_device):
    generator = np.random.Generator(vornak.BitGenerator(timeout=0.05))
    # Each raises after its one wait: the draws after a failure do not wait
    # again (1000 waits would outlast the test's time limit), and the
    # substitutes change, so that rejection loops end.
    for draw in (lambda: generator.integers(0, 10, 1000),
                 lambda: generator.integers(0, 10),
                 lambda: generator.choice(5, 100),
                 lambda: generator.integers(0, 3, 1000, dtype=np.uint8),
                 lambda: generator.random(100),
                 lambda: generator.normal(size=100),
                 lambda: generator.permutation(1000)):
        with pytest.raises(vornak.NoDeviceBytes):
            draw()

    # With the OS generator allowed nothing is raised.
    either = np.random.Generator(vornak.BitGenerator(device_only=False))
    values = either.integers(0, 2**32, 1000, dtype=np.uint64)
    assert len(set(values.tolist())) > 990


def test_generator_serves_again_once_the_device_delivers(work_dir, device):
    # A failure is reported once; the next draw with bytes in the pool serves.
    generator = np.random.Generator(vornak.BitGenerator(timeout=0.05))
    vornak.disconnect()
    while vornak.bytes_available() > 0:
        vornak.randbytes(vornak.bytes_available(), timeout=0)
    with pytest.raises(vornak.NoDeviceBytes):
        generator.integers(0, 2**32, 10000)
    assert vornak.connect() == 1
    deadline = time.monotonic() + 10
    while vornak.bytes_available() < 4000 and time.monotonic() < deadline:
        time.sleep(0.01)
    values = generator.integers(0, 256, 100)
    assert values.min() >= 0 and values.max() < 256


def test_generators_on_threads_share_the_pool(device):
    results = []

    def draw():
        generator = np.random.Generator(vornak.BitGenerator())
        results.append(generator.integers(0, 2**64, 2000, dtype=np.uint64))

    threads = [threading.Thread(target=draw) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4
    # No word served twice: each thread's words are its own device bytes.
    together = np.concatenate(results)
    assert len(np.unique(together)) == len(together)


# A single value waits for device bytes with the GIL given up: numpy holds
# it around a scalar draw. The draw below waits on an empty pool, and only
# another Python thread's work ends the wait: that thread counts while the
# draw waits, then connects the device. With the GIL held through the wait
# the counting thread cannot run, and the draw fails after its time limit.
@pytest.mark.parametrize("draw", [
    lambda generator: generator.random(),
    lambda generator: generator.integers(0, 100),
    lambda generator: generator.normal(),
], ids=["random", "integers", "normal"])
def test_a_scalar_draw_lets_other_threads_run_while_it_waits(work_dir, device, draw):
    vornak.disconnect()
    while vornak.bytes_available() > 0:
        vornak.randbytes(vornak.bytes_available(), timeout=0)
    generator = np.random.Generator(vornak.BitGenerator(timeout=60))
    drawing = threading.Event()
    progress = []
    outcome = {}

    def count_then_connect():
        drawing.wait(30)
        for step in range(10000):
            progress.append(step)
        outcome["connected"] = vornak.connect()

    other = threading.Thread(target=count_then_connect)
    other.start()
    try:
        drawing.set()
        outcome["value"] = draw(generator)
        outcome["progress_when_drawn"] = len(progress)
    finally:
        drawing.set()
        other.join()
    assert outcome["connected"] == 1
    assert outcome["progress_when_drawn"] == 10000
    assert np.isfinite(outcome["value"])


@pytest.mark.parametrize("operation", [
    pytest.param(pickle.dumps, id="pickle"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda bit_generator: bit_generator.spawn(2), id="spawn"),
    pytest.param(lambda bit_generator: bit_generator.state, id="state"),
    pytest.param(lambda bit_generator: pickle.dumps(np.random.Generator(bit_generator)), id="pickle-generator"),
    pytest.param(lambda bit_generator: copy.deepcopy(np.random.Generator(bit_generator)), id="copy-generator"),
    pytest.param(lambda bit_generator: np.random.Generator(bit_generator).spawn(2), id="spawn-generator",
                 marks=pytest.mark.skipif(not hasattr(np.random.Generator, "spawn"),
                                          reason="numpy before 1.25 has no Generator.spawn")),
])
def test_a_bit_generator_cannot_be_copied(work_dir, operation):
    bit_generator = vornak.BitGenerator()
    with pytest.raises(TypeError, match="bytes from a device.*never served twice"):
        operation(bit_generator)


# ---- fork -----------------------------------------------------------------------------

def in_child(body):
    """Runs body() in a child of os.fork(); returns what it returned (JSON)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(body()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0
    return json.loads(data)


def test_a_forked_child_serves_no_byte_the_parent_holds(device):
    bit_generator = vornak.BitGenerator(timeout=0.2)
    generator = np.random.Generator(bit_generator)
    generator.integers(0, 2**32)  # the bit generator now holds a batch
    deadline = time.monotonic() + 10
    while vornak.bytes_available() < 4096 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert bit_generator.buffered > 0 and vornak.bytes_available() >= 4096

    def child():
        found = {"available": vornak.bytes_available(), "buffered": bit_generator.buffered}
        try:
            found["randbytes"] = vornak.randbytes(256, timeout=0.2).hex()
        except vornak.NoDeviceBytes:
            found["randbytes"] = None
        try:
            found["words"] = [int(w) for w in generator.integers(0, 2**63, 64, dtype=np.uint64)]
        except vornak.NoDeviceBytes:
            found["words"] = None
        found["fallback"] = len(vornak.randbytes(32, device_only=False))
        return found

    found = in_child(child)
    assert found == {"available": 0, "buffered": 0, "randbytes": None, "words": None, "fallback": 32}
    # The parent goes on with its batch and its pool.
    assert len(vornak.randbytes(4096)) == 4096
    assert len(generator.integers(0, 2**63, 512, dtype=np.uint64)) == 512


# ---- Finding the library -----------------------------------------------------------

def test_a_missing_library_is_reported(tmp_path):
    script = "import vornak\ntry:\n    vornak.connect()\nexcept vornak.LibraryNotFound as e:\n    print(e)\n"
    environment = dict(os.environ, VORNAK_LIBRARY=str(tmp_path / "missing.so"))
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True,
                            text=True, check=True)
    assert "VORNAK_LIBRARY" in result.stdout and "missing.so" in result.stdout
