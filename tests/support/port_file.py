"""How a Python test or benchmark finds a crate server it started: with
--port 0 --port-file PATH the server writes the port it listens on to PATH,
whole, once it accepts clients, so the port is read from the file, never
parsed out of the start-up line. The shell's twin is port_file.sh, the C++
one WaitForPortFile in server_process.h.
"""

import time
from pathlib import Path


def wait_for_port_file(path, process, seconds: float = 10.0) -> int:
    """The port in PATH once the server `process` (a subprocess.Popen) wrote
    it there; RuntimeError when the process ends first or no file comes in
    time."""
    path = Path(path)
    end = time.monotonic() + seconds
    while True:
        try:
            text = path.read_text()
        except FileNotFoundError:
            text = None
        if text is not None:
            if not text.strip().isdigit() or not 1 <= int(text) <= 65535:
                raise RuntimeError(f"the port file {path} holds no port: {text!r}")
            return int(text)
        if process.poll() is not None:
            raise RuntimeError(f"the crate server ended (status {process.returncode}) "
                               f"before it wrote {path}")
        if time.monotonic() >= end:
            raise RuntimeError(f"the crate server wrote no port file {path} within {seconds} s")
        time.sleep(0.005)
