"""The Python package's stream loop: read_into() and check() on caller-owned
NumPy arrays in a plain Python loop, the loop of bench/stream_loop.cpp.

  python_stream_loop.py stream RATE SECONDS WORDS   packets of WORDS at RATE words/s
  python_stream_loop.py calls COUNT                 a read_into() that does not wait
                                                    and the check of what it gave

Opens slot 3 of crate NKM-0001 on the server the libraries' environment names.
Prints the same "key value" lines as the C loop; "calls" also prints the time a
bare ctypes call of the same two functions takes, which is what the package's
own checks add to. Needs nkm on the path and NumPy.
"""

import ctypes
import resource
import sys
import time

import numpy as np

import nkm

RECV_TIMEOUT_MS = 20_000


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def stream(rate, seconds, words):
    data = np.empty(words, np.uint32)
    marks = np.empty(words, np.uint32)
    packets = received = short = failed = 0
    failure = "none"
    with nkm.Nkm7("NKM-0001", 3) as module, module.stream(rate) as running:
        cpu_start = cpu_seconds()
        start = time.monotonic()
        end = start + seconds
        try:
            while time.monotonic() < end:
                count = running.read_into(data, marks, RECV_TIMEOUT_MS)
                packets += 1
                received += count
                if count < words:
                    short += 1
                running.check(data, marks, count)
        except nkm.NkmError as error:
            failed += isinstance(error, nkm.DataCheckError)
            failure = error.name
        elapsed = time.monotonic() - start
        cpu = cpu_seconds() - cpu_start
    print(f"packets {packets}\nwords {received}\nshort_packets {short}\nfailed_checks {failed}")
    print(f"first_failure {failure}\nseconds {elapsed:.3f}\ncpu_seconds {cpu:.3f}")
    return 0 if failure == "none" and short == 0 else 1


def per_call(calls, count):
    start = time.perf_counter()
    for _ in range(count):
        calls()
    return (time.perf_counter() - start) / count


def calls(count):
    data = np.empty(1, np.uint32)
    marks = np.empty(1, np.uint32)
    # At one word a second no word arrives between calls: each receive
    # returns at once, so a pair costs only the way into the library and back.
    with nkm.Nkm7("NKM-0001", 3) as module, module.stream(1) as running:

        def package_pair():
            running.check(data, marks, running.read_into(data, marks, 0))

        library = module._library
        record = module._pointer
        data_address, marks_address = data.ctypes.data, marks.ctypes.data
        checked = ctypes.c_int32()
        checked_pointer = ctypes.byref(checked)

        def ctypes_pair():
            checked.value = library.NKM7_Recv(record, data_address, marks_address, 1, 0)
            library.NKM7_ProcessData(record, data_address, marks_address, checked_pointer)

        package = per_call(package_pair, count)
        bare = per_call(ctypes_pair, count)
    print(f"calls {count}\nseconds_per_call {package:.9f}\nctypes_seconds_per_call {bare:.9f}")
    return 0


def main(arguments):
    if len(arguments) == 4 and arguments[0] == "stream":
        return stream(float(arguments[1]), float(arguments[2]), int(arguments[3]))
    if len(arguments) == 2 and arguments[0] == "calls":
        return calls(int(arguments[1]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
