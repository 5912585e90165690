"""A real nkm-crate-server for each test, on a free loopback port, and its
control command for the faults.

NKM_CRATE_SERVER and NKM_CRATE_CTL name the two programs (ctest sets them to
the build's); without them the installed ones on PATH are used. The libraries
come from NKM_LIBRARY_DIR or the loader's path, as for any user.
"""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from port_file import wait_for_port_file


def program(variable: str, name: str) -> str:
    path = os.environ.get(variable) or shutil.which(name)
    if not path:
        pytest.fail(f"{name} not found: set {variable} to its path")
    return path


def all_threads_stopped(pid: int) -> bool:
    """Whether every thread of the process is in the stopped state."""
    for stat in Path(f"/proc/{pid}/task").glob("*/stat"):
        try:
            state = stat.read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, IndexError):
            continue
        if state != "T":
            return False
    return True


class CrateServer:
    """One nkm-crate-server process; stopped by the fixture."""

    def __init__(self, folder: Path, *arguments: str) -> None:
        self.paused = False
        self.ctl_program = program("NKM_CRATE_CTL", "nkm-crate-ctl")
        self.log_path = folder / "server.log"
        port_file = folder / "server.port"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [program("NKM_CRATE_SERVER", "nkm-crate-server"), "--port", "0",
                 "--port-file", str(port_file), *arguments],
                stdout=subprocess.DEVNULL, stderr=log)
        try:
            self.port = wait_for_port_file(port_file, self.process)
        except RuntimeError as error:
            self.process.kill()
            self.process.wait()
            pytest.fail(f"{error}: {self.log_path.read_text()}")

    def ctl(self, *arguments: str) -> str:
        done = subprocess.run([self.ctl_program, "--port", str(self.port), *arguments],
                              capture_output=True, text=True, timeout=30, check=False)
        assert done.returncode == 0, f"nkm-crate-ctl {' '.join(arguments)}: {done.stderr}"
        return done.stdout

    def status(self) -> dict:
        return json.loads(self.ctl("status"))

    def module_clients(self) -> list:
        return [c for c in self.status()["clients"] if c["role"] == "module client"]

    def wait_until(self, condition, seconds: float = 5.0) -> bool:
        """Whether the server's status meets the condition within the time:
        a client's disconnect reaches the server a little after the call."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition(self.status()):
                return True
            time.sleep(0.02)
        return False

    def kill(self) -> None:
        self.process.kill()
        self.process.wait()

    def pause(self) -> None:
        self.process.send_signal(signal.SIGSTOP)
        self.paused = True
        # Each of the server's threads stops as it next runs: until the last
        # one has, a request sent now may still be answered.
        end = time.monotonic() + 5.0
        while not all_threads_stopped(self.process.pid):
            if time.monotonic() > end:
                pytest.fail("the crate server did not stop on SIGSTOP within 5 s")
            time.sleep(0.001)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)
        self.paused = False

    def stop(self) -> None:
        if self.process.poll() is None:
            # SIGCONT only to a server this fixture froze: it would discard a
            # SIGSTOP that a sanitizer's tracer sends the exiting server.
            if self.paused:
                self.resume()
            self.process.terminate()
            self.process.wait(timeout=10)


@pytest.fixture
def server(tmp_path, monkeypatch):
    """The server with its demo layout; the libraries pointed at it."""
    crate_server = CrateServer(tmp_path)
    monkeypatch.setenv("NKM_SERVER_ADDRESS", "127.0.0.1")
    monkeypatch.setenv("NKM_SERVER_PORT", str(crate_server.port))
    monkeypatch.delenv("NKM_TIMEOUT_MS", raising=False)
    yield crate_server
    crate_server.stop()


def no_module_client(status: dict) -> bool:
    return not any(c["role"] == "module client" for c in status["clients"])


def no_crate_client(status: dict) -> bool:
    return not any(c["role"] == "crate client" for c in status["clients"])
