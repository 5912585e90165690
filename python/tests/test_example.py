"""python/examples/stream_one_second.py, run as a user runs it."""

import os
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "stream_one_second.py"


def run_example(*arguments):
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ), check=False)


def test_the_example_streams_one_second_checks_it_and_prints_the_count(server):
    done = run_example()
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("1000000 words from NKM-0001 slot 3 at 1000000 words/s, "
                           "all passed the data check\n")
    assert run_example("NKM-0002", "10", "--rate", "5000").stdout.startswith(
        "5000 words from NKM-0002 slot 10 at 5000 words/s")


def test_the_example_reports_a_lost_word(server):
    server.ctl("drop-word", "--after", "123456")
    done = run_example()
    assert done.returncode == 1 and done.stdout == ""
    assert "NKM7_ERR_DATA_CHECK" in done.stderr
