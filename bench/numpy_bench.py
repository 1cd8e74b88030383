"""numpy through vornak.BitGenerator against the same bytes through
vornak.randbytes, with one emulated device streaming as fast as the
library reads (vornak_emu --rate 0). Each figure is the best of its runs,
both sides timed alternately in the same run, each draw starting from a
full pool (131072 bytes):

  integers/full_pool     Generator(BitGenerator()).integers(0, 2**32, 32768):
                         131072 bytes, one pool, against randbytes(131072)
  integers/10**5         integers(0, 2**32, 10**5): 400000 bytes, the pool and
                         then what the device delivers, against randbytes(400000)

and, for scale, numpy's own PCG64 for integers(0, 2**32, 32768).

  python3 bench/numpy_bench.py --library LIBVORNAK --emu VORNAK_EMU [--runs N]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

SERIAL = "CAIDBAUGBwgJCgsM"
KEY = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM="
POOL = 131072


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--emu", required=True)
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    os.environ["VORNAK_LIBRARY"] = os.path.abspath(arguments.library)
    emu = os.path.abspath(arguments.emu)
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
    import numpy as np
    import vornak

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        emulator = subprocess.Popen(
            [emu, "--stable-name", "--serial", SERIAL, "--key", KEY, "--rate", "0"],
            stdout=subprocess.PIPE, text=True)
        try:
            port = emulator.stdout.readline().strip()
            pathlib.Path("vnak_list.txt").write_text(f"{SERIAL} {KEY}\n")
            os.chmod("vnak_list.txt", 0o600)
            os.environ["VORNAK_PORTS"] = port
            os.environ["VORNAK_DAEMON"] = "off"
            if vornak.connect() != 1:
                sys.exit("the emulated device did not connect")

            def full_pool():
                deadline = time.monotonic() + 60
                while vornak.bytes_available() < POOL:
                    if time.monotonic() > deadline:
                        sys.exit("the pool did not fill")
                    time.sleep(0.002)

            generator = np.random.Generator(vornak.BitGenerator(timeout=10))
            pcg = np.random.Generator(np.random.PCG64())

            def timed(draw):
                full_pool()
                start = time.perf_counter()
                draw()
                return time.perf_counter() - start

            figures = {
                "integers/full_pool": (lambda: generator.integers(0, 2**32, POOL // 4),
                                       lambda: vornak.randbytes(POOL, timeout=10)),
                "integers/10**5": (lambda: generator.integers(0, 2**32, 10**5),
                                   lambda: vornak.randbytes(4 * 10**5, timeout=10)),
            }
            print(f"numpy {np.__version__}, {arguments.runs} runs, best of each side")
            for name, (numpy_draw, bytes_draw) in figures.items():
                best_numpy = best_bytes = float("inf")
                for _ in range(arguments.runs):
                    best_bytes = min(best_bytes, timed(bytes_draw))
                    best_numpy = min(best_numpy, timed(numpy_draw))
                print(f"  {name:20s} numpy {best_numpy * 1e3:8.3f} ms  randbytes {best_bytes * 1e3:8.3f} ms"
                      f"  ratio {best_numpy / best_bytes:6.3f}")
            best_pcg = float("inf")
            for _ in range(arguments.runs):
                start = time.perf_counter()
                pcg.integers(0, 2**32, POOL // 4)
                best_pcg = min(best_pcg, time.perf_counter() - start)
            print(f"  {'PCG64 (for scale)':20s} numpy {best_pcg * 1e3:8.3f} ms for {POOL // 4} integers")
            vornak.disconnect()
        finally:
            emulator.kill()
            emulator.wait()


if __name__ == "__main__":
    main()
