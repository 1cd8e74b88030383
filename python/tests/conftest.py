"""Fixtures: an emulated device on a pty (the vornak_emu program that
VORNAK_EMU names), listed in a key list in a fresh working directory and
named by VORNAK_PORTS, with the plaintext it sends recorded in a file."""

import os
import pathlib
import subprocess
import time

import pytest

import vornak

SERIAL = "BwIDBAUGBwgJCgsM"
KEY = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM="


class Device:
    def __init__(self, plain_path):
        self.plain_path = plain_path

    def plaintext(self, at_least):
        """The plaintext sent so far, once it holds `at_least` bytes."""
        deadline = time.monotonic() + 10
        while True:
            data = self.plain_path.read_bytes() if self.plain_path.exists() else b""
            if len(data) >= at_least or time.monotonic() > deadline:
                return data
            time.sleep(0.01)


@pytest.fixture
def work_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VORNAK_READ_TIMEOUT_MS", "1000")
    # The library's own ports, never a vornakd that may serve this machine.
    monkeypatch.setenv("VORNAK_DAEMON", "off")
    yield tmp_path
    vornak.disconnect()


def drain_pool():
    while vornak.bytes_available() > 0:
        vornak.randbytes(vornak.bytes_available(), timeout=0)


@pytest.fixture
def device(work_dir, monkeypatch):
    emu = os.environ.get("VORNAK_EMU")
    if not emu:
        pytest.skip("VORNAK_EMU does not name the emulator")
    plain = work_dir / "plain.bin"
    process = subprocess.Popen(
        [emu, "--stable-name", "--serial", SERIAL, "--key", KEY, "--seed", "31", "--rate", "4000",
         "--plain-out", str(plain)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = process.stdout.readline().strip()
        assert port, process.stderr.read()
        key_list = work_dir / "vnak_list.txt"
        key_list.write_text(f"{SERIAL} {KEY}\n")
        key_list.chmod(0o600)
        monkeypatch.setenv("VORNAK_PORTS", port)
        assert vornak.connect() == 1
        yield Device(plain)
    finally:
        vornak.disconnect()
        process.terminate()  # SIGTERM: the emulator removes its stable name
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.fixture
def no_device(work_dir):
    """No device connected and nothing left in the pool."""
    vornak.disconnect()
    drain_pool()
    yield
