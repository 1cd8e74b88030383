#!/usr/bin/python3
"""The system test's byte checks in the guest.

  guest_bytes.py sent PLAIN FILE     every byte of FILE lies in a run of bytes
                                     the device sent in that order (PLAIN, the
                                     emulator's plaintext); prints a summary
  guest_bytes.py python OUT          draws through the Python package (bytes
                                     and numpy's bit generator) into OUT
  guest_bytes.py replug UDC_FILE UDC PLAIN TRIALS
                                     unplugs and plugs the gadget in again
                                     TRIALS times: the time from the bind to
                                     the first block served after it, and to
                                     the kernel's ttyACM port
"""
import os
import statistics
import sys
import threading
import time

RUN = 32  # a draw may start or end within a block; anything else is a whole run


def check_sent(plain_path, path):
    plain = open(plain_path, "rb").read()
    drawn = open(path, "rb").read()
    if not drawn:
        sys.exit("no bytes drawn")
    at = 0
    runs = 0
    while at < len(drawn):
        need = min(RUN, len(drawn) - at)
        start = plain.find(drawn[at:at + need])
        if start < 0:
            sys.exit("bytes %d..%d of %s were never sent by the device" % (at, at + need, path))
        n = need
        while at + n < len(drawn) and start + n < len(plain) and drawn[at + n] == plain[start + n]:
            n += 1
        at += n
        runs += 1
    print("%d bytes, all sent by the device (%d runs in its plaintext)" % (len(drawn), runs))


def python_draws(out_path):
    import numpy
    import vornak
    if vornak.connect() < 1:
        sys.exit("vornak.connect() found no device (through vornakd)")
    first = vornak.randbytes(1024, timeout=20)
    generator = numpy.random.Generator(vornak.BitGenerator(timeout=20))
    raw = generator.bit_generator.random_raw(64)
    words = numpy.asarray(raw, dtype="<u8").tobytes()
    values = generator.integers(0, 100, size=1000)
    if not (0 <= values.min() and values.max() < 100):
        sys.exit("numpy integers out of range")
    with open(out_path, "wb") as f:
        f.write(first)
    with open(out_path + ".numpy", "wb") as f:
        f.write(words)
    print("vornak.randbytes 1024 bytes, numpy random_raw 64 words, integers(0, 100) x 1000")


def replug(udc_file, udc, plain_path, trials):
    import vornak
    # vornakd, just started again, may still be connecting its device.
    end = time.monotonic() + 30
    while vornak.connect() < 1:
        if time.monotonic() > end:
            sys.exit("vornak.connect() found no device through vornakd within 30 s")
        vornak.disconnect()
        time.sleep(0.2)

    def write(value):
        with open(udc_file, "w") as f:
            f.write(value + "\n")

    def wait_for(predicate, seconds):
        end = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > end:
                return False
            time.sleep(0.01)
        return True

    def ports():
        return [n for n in os.listdir("/sys/class/tty") if n.startswith("ttyACM")]

    times = []
    port_times = []
    for trial in range(trials):
        write("")
        if not wait_for(lambda: not ports(), 20):
            sys.exit("trial %d: the ttyACM port stayed after the unbind" % trial)
        # What the daemon holds from before goes first, so that the block
        # timed below comes from the device plugged in again.
        while True:
            try:
                vornak.randbytes(65536, timeout=0.3)
            except vornak.NoDeviceBytes:
                break
        sent_before = os.path.getsize(plain_path)
        appeared = []
        watching = threading.Event()
        watching.set()

        def watch():  # when the kernel's ttyACM port appears
            while watching.is_set() and not ports():
                time.sleep(0.002)
            appeared.append(time.monotonic())

        watcher = threading.Thread(target=watch)
        start = time.monotonic()
        watcher.start()
        write(udc)
        try:
            block = vornak.randbytes(32, timeout=30)
        except vornak.NoDeviceBytes:
            sys.exit("trial %d: nothing served within 30 s of the bind" % trial)
        finally:
            watching.clear()
            watcher.join()
        elapsed = time.monotonic() - start
        port_times.append((appeared[0] - start) * 1000.0)
        plain = open(plain_path, "rb").read()
        where = plain.find(block, sent_before)
        if where < 0:
            sys.exit("trial %d: the first block after the bind is not one the device sent after it" % trial)
        times.append(elapsed * 1000.0)
    print("%d trials, bind to first block served: median %.0f ms, max %.0f ms (%s);"
          " bind to the ttyACM port in sysfs: median %.0f ms, max %.0f ms"
          % (trials, statistics.median(times), max(times), " ".join("%.0f" % t for t in times),
             statistics.median(port_times), max(port_times)))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "sent":
        check_sent(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "python":
        python_draws(sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[1] == "replug":
        replug(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
