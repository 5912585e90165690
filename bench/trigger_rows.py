"""bench/run's rows for the triggers of nkm stream: the scan on one core
against a plain memchr-like pass over the same words, and a triggered stream
at the top rate with an event every 100 000 words, every one of them caught;
a width condition's scan, and a stream with a one-word glitch of the server
every half second caught by it every time."""

import json
import os
import resource
import subprocess
import tempfile
from pathlib import Path

from port_file import wait_for_port_file

RATE = 20_000_000
# Counter words of this step: line 31 rises each time the counter passes 2^32,
# every 2^32 / 42950 = 99999.2 words.
STEP = 42950
LAYOUT = {"crates": [{"serial": "TRIGGER", "slots": [
    {"slot": 1, "port": {"pattern": "counter", "start": 0, "step": STEP}}]}]}
PRE, POST = 1000, 9000
# One glitch of line 20 in the middle of every tenth of its runs of 2^20
# words of a counter of step 1: away from its edges, so that each is a pulse
# of one word, every 10 * 2^20 words (half a second at the top rate).
GLITCH_LINE = 20
GLITCH_EVERY = 10 * 2**20
GLITCH_CONDITION = "in20=p<2"


def glitch_layout(words):
    """A counter module with a standing glitch at each place up to `words`."""
    places = range(2**19, words, GLITCH_EVERY)
    return {"crates": [{"serial": "GLITCH", "slots": [
        {"slot": 1, "port": {"pattern": "counter", "start": 0, "step": 1}}]}],
            "faults": [{"command": "glitch", "line": GLITCH_LINE, "after": place}
                       for place in places]}


def glitches_before(words):
    """Glitches whose trigger word (the word after the glitch) came."""
    return len(range(2**19 + 1, words, GLITCH_EVERY))


def rises_of_line_31(words):
    """Words n < `words` where line 31 of n * STEP mod 2^32 rises: each odd
    value that floor(n * STEP / 2^31) reaches, one step at a time."""
    return ((words - 1) * STEP // 2**31 + 1) // 2 if words > 0 else 0


def scan_rows(table, results, words_per_second):
    scan = results["BM_TriggerScan"]["items_per_second"]
    plain = results["BM_MemchrLikePass"]["items_per_second"]
    cut = results["BM_TriggerWindows"]["items_per_second"]
    table.add("11 trigger scan, three lines (in16=r,in3=0,in5=0), one core",
              words_per_second(scan), "memchr-like pass " + words_per_second(plain),
              scan / plain, ">= 200 M words/s", scan >= 200e6)
    table.add("11 trigger scan and windows of 1000 + 1 + 9000 words", words_per_second(cut),
              "memchr-like pass " + words_per_second(plain), cut / plain,
              ">= 200 M words/s", cut >= 200e6)
    # 16 modules in step at the top rate bring 16 x 20 M words a second, all kept.
    in_step = results["BM_TriggerWindowsInStep"]["items_per_second"]
    table.add("11 trigger windows of 16 modules in step, the scan on one (words of all 16)",
              words_per_second(in_step), "memchr-like pass " + words_per_second(plain),
              in_step / plain, ">= 320 M words/s", in_step >= 320e6)
    width = results["BM_WidthWindowsGlitches"]["items_per_second"]
    table.add("11 width trigger in20=p<2 and windows, a glitch every 100 000 words, one core",
              words_per_second(width), "plain scan and windows " + words_per_second(cut),
              width / cut, ">= 20 M words/s (goal 200 M)", width >= 20e6)
    every = results["BM_WidthScanEdgeEveryWord"]["items_per_second"]
    table.add("11 width trigger in0=p>1, an edge at every word (its worst case), one core",
              words_per_second(every), "plain scan and windows " + words_per_second(cut),
              every / cut, ">= 20 M words/s (goal 200 M)", every >= 20e6)


def triggered_stream(bin_dir, seconds, layout=None, condition="in31=r", pre=PRE, post=POST):
    """nkm stream --trigger at the top rate into a raw file on /dev/shm: its
    summary and the CPU seconds it took."""
    folder = Path("/dev/shm") if os.access("/dev/shm", os.W_OK) else Path(tempfile.gettempdir())
    capture = folder / f"nkm-bench-trigger-{os.getpid()}.raw"
    with tempfile.TemporaryDirectory(prefix="nkm-bench-") as scratch:
        layout_file = Path(scratch) / "layout.json"
        layout_file.write_text(json.dumps(layout or LAYOUT), encoding="utf-8")
        port_file = Path(scratch) / "server.port"
        with open(Path(scratch) / "server.log", "ab") as log:
            server = subprocess.Popen([str(bin_dir / "nkm-crate-server"), "--port", "0",
                                       "--port-file", str(port_file), "--config", str(layout_file)],
                                      stdout=subprocess.DEVNULL, stderr=log)
            try:
                try:
                    port = wait_for_port_file(port_file, server)
                except RuntimeError as error:
                    return {"error": str(error)}, 0
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                done = subprocess.run(
                    [str(bin_dir / "nkm"), "--port", str(port), "stream", "--rate", str(RATE),
                     "--seconds", str(seconds), "--trigger", condition, "--repeat", "0",
                     "--pre", str(pre), "--post", str(post), "-o", str(capture), "--json",
                     "--quiet"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    timeout=seconds + 60, check=False)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
            finally:
                server.terminate()
                server.wait(timeout=10)
                capture.unlink(missing_ok=True)
                Path(str(capture) + ".events").unlink(missing_ok=True)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    try:
        return json.loads(done.stdout), cpu
    except json.JSONDecodeError:
        return {"error": done.stderr.strip() or f"exit code {done.returncode}"}, cpu


def stream_row(table, bin_dir, seconds, words_per_second):
    summary, cpu = triggered_stream(bin_dir, seconds)
    name = (f"11 nkm stream --trigger in31=r --repeat 0, pre {PRE}, post {POST}, an event "
            f"every 100 000 words, to raw on /dev/shm for {seconds} s")
    if "words" not in summary:
        table.add(name, f"none ({summary['error']})", "rate " + words_per_second(RATE), 0,
                  ">= 0.99, every event", False)
        return
    due = rises_of_line_31(summary["words"])
    events = summary["trigger"]["events"]
    held = (summary["end"] == "complete" and summary["short_packets"] == 0
            and summary["check_failures"] == 0 and events == due)
    run_seconds = max(float(summary["seconds"]), 1e-9)
    table.add(f"{name} (CPU {100 * cpu / run_seconds:.0f} %)",
              f"{words_per_second(summary['rate_held'])}, {events} of {due} events, "
              f"{summary['short_packets']} short, {summary['check_failures']} check failures",
              "rate " + words_per_second(RATE), summary["rate_held"] / RATE,
              ">= 0.99, every event, none short or failed",
              held and summary["rate_held"] >= 0.99 * RATE)


def glitch_row(table, bin_dir, seconds, words_per_second):
    """The server's one-word glitches at the top rate, each caught by a width
    trigger, counted against the glitches the stream's words held."""
    summary, cpu = triggered_stream(bin_dir, seconds, glitch_layout(RATE * (seconds + 5)),
                                    GLITCH_CONDITION, 10, 10)
    name = (f"11 nkm stream --trigger {GLITCH_CONDITION} --repeat 0, a one-word glitch of line "
            f"{GLITCH_LINE} every {GLITCH_EVERY} words, to raw on /dev/shm for {seconds} s")
    if "words" not in summary:
        table.add(name, f"none ({summary['error']})", "rate " + words_per_second(RATE), 0,
                  ">= 0.99, every glitch caught", False)
        return
    due = glitches_before(summary["words"])
    events = summary["trigger"]["events"]
    held = (summary["end"] == "complete" and summary["short_packets"] == 0
            and summary["check_failures"] == 0 and events == due and due > 0)
    run_seconds = max(float(summary["seconds"]), 1e-9)
    table.add(f"{name} (CPU {100 * cpu / run_seconds:.0f} %)",
              f"{words_per_second(summary['rate_held'])}, {events} events of {due} glitches, "
              f"{summary['short_packets']} short, {summary['check_failures']} check failures",
              "rate " + words_per_second(RATE), summary["rate_held"] / RATE,
              ">= 0.99, every glitch caught, none short or failed",
              held and summary["rate_held"] >= 0.99 * RATE)
