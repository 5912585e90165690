"""bench/run's rows for modules recorded in step: the 16 NKM7 of one crate at
the top rate into raw files on /dev/shm against that file system's own write
limit measured in the same run, 8 modules into one sr file that sigrok-cli
opens, compared word for word with each module's own capture, and a dropped
word in one of 16 modules named with its slot and word."""

import json
import os
import resource
import subprocess
import tempfile
import threading
import time
from pathlib import Path


from port_file import wait_for_port_file

RATE = 20_000_000
SR_RATE = 1_000_000
CRATE = "STEP-16"
# Each module its own words, so that a module's words cannot be taken for
# another's in the comparisons.
LAYOUT = {"crates": [{"serial": CRATE, "slots": [
    {"slot": slot, "port": {"pattern": "random", "seed": 1000 + slot}}
    for slot in range(1, 17)]}]}
DROP_SLOT = 9
DROP_AFTER = 30_000_000  # a second and a half into the stream
WORD_BYTES = 8


def scratch_folder():
    return Path("/dev/shm") if os.access("/dev/shm", os.W_OK) else Path(tempfile.gettempdir())


class StepServer:
    """A crate server with the 16-module crate, on an ephemeral loopback port."""

    def __init__(self, bin_dir, scratch):
        layout = scratch / "layout.json"
        layout.write_text(json.dumps(LAYOUT), encoding="utf-8")
        port_file = scratch / "server.port"
        port_file.unlink(missing_ok=True)
        self.log = open(scratch / "server.log", "ab")
        self.bin_dir = bin_dir
        self.process = subprocess.Popen([str(bin_dir / "nkm-crate-server"), "--port", "0",
                                         "--port-file", str(port_file), "--config", str(layout)],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        try:
            self.port = wait_for_port_file(port_file, self.process)
        except RuntimeError:
            self.close()
            raise

    def nkm(self, *arguments, timeout):
        """nkm against this server: its summary (--json) and CPU seconds."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([str(self.bin_dir / "nkm"), "--port", str(self.port), *arguments],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout, check=False)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        try:
            summary = json.loads(done.stdout)
        except json.JSONDecodeError:
            summary = {"error": done.stderr.strip() or f"exit code {done.returncode}"}
        summary["stderr"] = done.stderr
        summary["exit_code"] = done.returncode
        return summary, cpu

    def control(self, *arguments):
        subprocess.run([str(self.bin_dir / "nkm-crate-ctl"), "--port", str(self.port),
                        *arguments], check=True, stdout=subprocess.DEVNULL)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def write_limit(folder, writers, seconds=3.0):
    """Bytes a second that `writers` threads put into new files of their own
    on `folder`, in files of 256 MiB of which each keeps its two newest, as
    a ring of captures there keeps them."""
    block = os.urandom(16 << 20)
    written = [0] * writers

    def write(index):
        files, started = [], time.monotonic()
        while time.monotonic() - started < seconds:
            path = folder / f"nkm-bench-limit-{os.getpid()}-{index}-{len(files)}"
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                for _ in range(16):
                    written[index] += os.write(fd, block)
            finally:
                os.close(fd)
            files.append(path)
            if len(files) > 2:
                files[-3].unlink()
        for path in files[-2:]:
            path.unlink(missing_ok=True)

    started = time.monotonic()
    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(written) / (time.monotonic() - started)


def held(summary, words, modules):
    every = summary.get("modules", [])
    return (summary.get("end") == "complete" and summary.get("out_of_step") == 0
            and len(every) == modules
            and all(m["words"] == words and m["short_packets"] == 0 and m["check_failures"] == 0
                    and m["second_marks"] >= 1 for m in every))


def sixteen_row(table, bin_dir, seconds, words_per_second):
    """All 16 modules at the top rate into a ring of raw files on /dev/shm."""
    folder = scratch_folder()
    # One writer's limit, and the machine's with a writer a module, as nkm
    # writes them.
    one_writer = write_limit(folder, 1)
    limit = write_limit(folder, 16)
    stem = folder / f"nkm-bench-step-{os.getpid()}"
    with tempfile.TemporaryDirectory(prefix="nkm-bench-") as scratch:
        server = StepServer(bin_dir, Path(scratch))
        try:
            summary, cpu = server.nkm("stream", CRATE, "all", "--rate", str(RATE), "--seconds",
                                      str(seconds), "--split-seconds", "1", "--keep", "2",
                                      "-o", f"{stem}.raw", "--json", "--quiet",
                                      timeout=seconds + 120)
        finally:
            server.close()
            for path in folder.glob(stem.name + "*"):
                path.unlink()
    words = int(seconds * RATE)
    bytes_per_second = 16 * RATE * WORD_BYTES
    run_seconds = max(float(summary.get("seconds", 0)), 1e-9)
    marks = summary["modules"][0]["second_marks"] if summary.get("modules") else 0
    ok = held(summary, words, 16)
    table.add(f"12 16 NKM7 in step at 20 M words/s each, {seconds:g} s, raw ring on /dev/shm "
              f"(nkm CPU {100 * cpu / run_seconds:.0f} %, {100 * cpu / run_seconds / 16:.1f} % "
              f"per module; {marks} second marks, out of step at "
              f"{summary.get('out_of_step', '?')}; one writer's limit "
              f"{one_writer / 1e9:.2f} GB/s)",
              f"{bytes_per_second / 1e9:.2f} GB/s, every word" if ok else
              f"not held: {summary.get('error') or summary.get('end')}",
              f"/dev/shm write limit, 16 writers, {limit / 1e9:.2f} GB/s",
              bytes_per_second / limit, "every word, 0 skew, none short", ok)


def own_capture(server, slot, words, folder):
    path = folder / f"own-{slot}.raw"
    summary, _ = server.nkm("stream", CRATE, str(slot), "--rate", str(SR_RATE), "--words",
                            str(words), "-o", str(path), "--json", "--quiet", timeout=120)
    if summary.get("end") != "complete":
        raise RuntimeError(f"own capture of slot {slot}: {summary.get('error') or summary}")
    return path


def sr_row(table, bin_dir, seconds, python):
    """8 modules at 1 M words/s into one sr file, against each module's own."""
    modules = 8
    words = int(seconds * SR_RATE)
    with tempfile.TemporaryDirectory(prefix="nkm-bench-") as scratch:
        folder = Path(scratch)
        server = StepServer(bin_dir, folder)
        try:
            capture = folder / "step.sr"
            summary, _ = server.nkm("stream", CRATE, ",".join(str(s) for s in range(1, 9)),
                                    "--rate", str(SR_RATE), "--seconds", str(seconds), "-o",
                                    str(capture), "--json", "--quiet", timeout=seconds + 120)
            ok = held(summary, words, modules)
            # Each module's stream starts a few thousand words before the
            # start mark; its own capture from its stream's word 0 holds the
            # words in step from where the first one is.
            owns = [own_capture(server, m + 1, words + 2 * SR_RATE, folder)
                    for m in range(modules)]
            compared = subprocess.run([python, str(Path(__file__).parent / "step_sr_compare.py"),
                                       str(capture), str(words), *map(str, owns)],
                                      stdout=subprocess.PIPE, text=True, check=False)
            same = compared.returncode == 0
            differs = compared.stdout.strip()
        except RuntimeError as error:
            ok, same, differs = False, False, str(error)
        finally:
            server.close()
    table.add(f"12 8 NKM7 in step at 1 M words/s, {seconds:g} s, one sr file read by sigrok-cli",
              "every module word for word as its own capture, second marks on one word"
              if ok and same else f"differs ({differs or summary.get('error') or summary.get('end')})",
              "each module's own capture", 1.0 if ok and same else 0.0, "1.00", ok and same)


def drop_word_row(table, bin_dir):
    """A word dropped in one of 16 modules at the top rate: the session stops
    at it and names the slot and the word; how long after the word's own time
    in the stream the session had stopped."""
    with tempfile.TemporaryDirectory(prefix="nkm-bench-") as scratch:
        server = StepServer(bin_dir, Path(scratch))
        try:
            server.control("drop-word", "--after", str(DROP_AFTER), "--crate", CRATE, "--slot",
                           str(DROP_SLOT))
            summary, _ = server.nkm("stream", CRATE, "all", "--rate", str(RATE), "--seconds",
                                    "5", "--json", "--quiet", timeout=120)
        finally:
            server.close()
    modules = summary.get("modules", [])
    named = [m for m in modules if m["check_failures"] > 0]
    ok = (summary.get("exit_code") == 1 and len(named) == 1 and named[0]["slot"] == DROP_SLOT
          and f"slot {DROP_SLOT}: data-check failure at word" in summary["stderr"])
    word = named[0]["check_failure_positions"][0] if ok else 0
    delay = float(summary.get("seconds", 0)) - word / RATE if ok else float("inf")
    table.add(f"12 a dropped word in one of 16 NKM7 at 20 M words/s (slot {DROP_SLOT}, "
              f"word {word})",
              f"named {delay * 1e3:.0f} ms after its time in the stream" if ok
              else f"not named ({summary.get('error') or summary.get('end')})",
              "1 s", delay, "< 1, its slot and word named", ok and delay < 1.0)


def rows(table, bin_dir, seconds, words_per_second, python):
    """`python` has NumPy, for the comparison of the sr file."""
    sixteen_row(table, bin_dir, seconds, words_per_second)
    sr_row(table, bin_dir, min(seconds, 4), python)
    drop_word_row(table, bin_dir)
