"""Every example the project shows runs against the demo server: the examples
of `--help` of nkm, nkm-crate-server and nkm-crate-ctl and of their commands,
those of the man pages as built, and the `sh` and `python` blocks of the
README files and of docs/, and their `json` layout files (the server must start
with each). The examples are read from the texts when the test
runs, so one added later runs too.

Each list of examples of a help text or man page, and each block, runs as
one shell script, line after line as a reader types them, in a folder of its own
that looks like a clone after a build (`build/`, `python/`, `packaging/`, and
the captures a reader opens: capture.raw, .csv, .vcd, .sr, .h5), with the build's
programs first on PATH, against a demo server of its own on a free port: its
port stands in for the default 7707 an example names. Each line must end with
status 0 unless its comment names another ("code 1", "код 1"). A server an
example starts in the foreground must say it listens; it is then ended with
SIGTERM.

Commands that build, install, benchmark or open the window are not run here
(NOT_RUN_HERE says why for each); CI runs those through scripts/test and
.ci/run. An example of any other kind runs.

NKM_SOURCE_DIR, NKM_BUILD_DIR and NKM_MAN_DIR name the tree (ctest sets them).
"""

import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from port_file import wait_for_port_file

SOURCE = Path(os.environ["NKM_SOURCE_DIR"])
BUILD = Path(os.environ["NKM_BUILD_DIR"])
BIN = BUILD / "bin"
MAN = Path(os.environ.get("NKM_MAN_DIR", BUILD / "man"))
PROGRAMS = ["nkm", "nkm-crate-server", "nkm-crate-ctl"]
DOCUMENTS = sorted([SOURCE / "README.md", SOURCE / "python" / "README.md",
                    *(SOURCE / "docs").glob("*.md")])
DEFAULT_PORT = "7707"
EXAMPLE_SECONDS = 120

# The first word of a command (after its variable assignments) that this test
# does not run, and why.
NOT_RUN_HERE = {
    "scripts/": "builds, packages, installs or checks the whole tree (CI runs the scripts)",
    "bench/": "a benchmark (bench/run's own table)",
    "cmake": "builds the tree",
    "ctest": "runs the test suite",
    "(cd": "runs the test suite in a build folder",
    "build/bin/nkm_": "one of the test programs",
    "valgrind": "scripts/memcheck runs it",
    "tests/net/run": "as root, on network namespaces of its own (tests/net)",
    "sudo": "installs packages or services on this machine",
    "xvfb-run": "opens the window",
    "NKM7_PRO_TEST": "opens the window",
}
# Shell words that open or close a construct over several lines.
SYNTAX = {"for", "do", "done", "if", "then", "else", "fi", "while"}
EXPECTED_STATUS = re.compile(r"#.*\b(?:code|exit code|status|код)\s+(\d+)\b")


# ---- Reading the examples ------------------------------------------------------
def joined(lines):
    """The lines with each backslash continuation joined to the next."""
    out = []
    for line in lines:
        if out and out[-1].endswith("\\"):
            out[-1] = out[-1][:-1].rstrip() + " " + line.strip()
        else:
            out.append(line)
    return out


def help_text(*arguments):
    done = subprocess.run([BIN / arguments[0], *arguments[1:], "--help"], capture_output=True,
                          text=True, timeout=30, check=True)
    return done.stdout


def subcommands(text):
    listing = text.split("\nSubcommands:\n", 1)
    if len(listing) == 1:
        return []
    return re.findall(r"^  ([a-z][a-z0-9-]*) ", listing[1].split("\n\n", 1)[0], re.MULTILINE)


def examples_under_heading(text):
    """The indented lines after each "Examples:" line, up to a blank line: one
    list each, which a reader may type in its order."""
    return [[line.strip() for line in joined(block.rstrip("\n").split("\n"))]
            for block in re.findall(r"^Examples:\n((?:[ \t]+\S.*\n?)+)", text, re.MULTILINE)]


def help_examples():
    found = []
    for program in PROGRAMS:
        top = help_text(program)
        found += [(f"{program} --help", lines) for lines in examples_under_heading(top)]
        for command in subcommands(top):
            found += [(f"{program} {command} --help", lines)
                      for lines in examples_under_heading(help_text(program, command))]
    return found


def roff_text(line):
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def man_examples():
    """The lines of each built page's EXAMPLES section, and of the "Examples:"
    lists that the pages' SUBCOMMANDS carry over from the help, a list each."""
    found = []
    for page in sorted(MAN.glob("*.1.gz")):
        collecting = False
        lines = [roff_text(line) for line in gzip.open(page, "rt").read().split("\n")]
        for line in joined(lines):
            if line.startswith((".SH", ".SS")) or line == "Examples:":
                collecting = line == "Examples:" or line.split(None, 1)[1:] == ["EXAMPLES"]
                if collecting:
                    found.append((page.name, []))
            elif collecting and line in (".nf", ".IP", ".PP", ".br"):
                continue
            elif collecting and (not line.strip() or line.startswith(".")):
                collecting = False
            elif collecting:
                found[-1][1].append(line.strip())
    return [(where, lines) for where, lines in found if lines]


def page_source_examples():
    """The .nf blocks of the pages' own sections (packaging/man/*.h2m): help2man
    puts them into sections of their own, which man_examples does not read."""
    found = []
    for page in sorted((SOURCE / "packaging" / "man").glob("*.h2m")):
        for block in re.findall(r"^\.nf\n(.*?)^\.fi$", page.read_text(), re.MULTILINE | re.DOTALL):
            lines = [roff_text(line).strip() for line in joined(block.split("\n")) if line.strip()]
            found.append((page.name, lines))
    return found


def document_blocks():
    """(document, line, language, text) of each fenced sh or python block, and
    of each json block that is a layout file (it has "crates")."""
    blocks = []
    for document in DOCUMENTS:
        text = document.read_text()
        for found in re.finditer(r"^```(sh|python|json)\n(.*?)^```", text,
                                 re.MULTILINE | re.DOTALL):
            if found.group(1) == "json" and '"crates"' not in found.group(2):
                continue
            line = text.count("\n", 0, found.start()) + 1
            name = f"{document.relative_to(SOURCE)}:{line}"
            blocks.append((name, found.group(1), found.group(2)))
    return blocks


# ---- Running them -----------------------------------------------------------------
def program_of(command):
    """The command's first word after its variable assignments."""
    words = command.split()
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        words.pop(0)
    return words[0] if words else ""


def not_run_because(command):
    program = program_of(command)
    # Any word counts: a build hides behind assignments and substitutions too.
    words = [program] + [word.lstrip("($`") for word in command.split()]
    for start, reason in NOT_RUN_HERE.items():
        if any(word.startswith(start) for word in words):
            return reason
    if program.startswith("build/bin/nkm-crate-server") and command.split("#")[0].rstrip(
    ).endswith("&"):
        return "the test's own demo server stands in for it"
    for path in re.findall(r"(/usr/share/\S+)", command):
        if not Path(path).exists():
            return f"{path} is there once installed; the line beside it names the clone's file"
    # "::" alone, not the loopback "::1" it begins.
    if program.endswith("nkm-crate-server") and re.search(
            r"--listen\s+(0\.0\.0\.0|::)(?![\w:.])", command):
        return "listens on every address: tests/net runs that in a namespace of its own"
    return None


SCRIPT_HEAD = r"""
run_line() {  # STATUS TEXT: runs TEXT in this shell; it must end with STATUS
  eval "$2"
  local status=$?
  if [ "$status" != "$1" ]; then
    echo "EXAMPLE FAILED (status $status, not $1): $2" >&2
    exit 1
  fi
}
run_server() {  # TEXT: a server in the foreground: it must say it listens, then ends on SIGTERM
  local out=server-example.out
  # Emptied here, not by the background shell's redirection: until that ran,
  # the loop below read the line of the block's previous server example.
  : >"$out"
  eval "exec $1" >>"$out" 2>&1 &
  local pid=$! end=$((SECONDS + 30))
  # A deadline, not a count of tries: on a loaded machine a start takes longer.
  while [ "$SECONDS" -lt "$end" ]; do
    grep -q "listening on" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q "listening on" "$out"; then
    cat "$out" >&2
    echo "EXAMPLE FAILED (no start-up line): $1" >&2
    exit 1
  fi
  kill -TERM "$pid"
  wait "$pid" || { echo "EXAMPLE FAILED (status $? after SIGTERM): $1" >&2; exit 1; }
}
"""


def script_of(lines, port):
    """The shell script that runs the example lines, and the ones it leaves out."""
    body, left_out, runs = [], [], 0
    for line in joined(lines):
        command = line.split(" #")[0].strip() if not line.lstrip().startswith("#") else ""
        if not command:
            continue
        command = re.sub(rf"\b{DEFAULT_PORT}\b", port, command)
        reason = not_run_because(command)
        if reason:
            left_out.append(f"{line.strip()}: {reason}")
            continue
        if program_of(command) in SYNTAX or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=\S*$", command):
            body.append(command)
            continue
        runs += 1
        if program_of(command).endswith("nkm-crate-server"):
            if "--port" not in command:
                command += " --port 0"
            body.append(f"run_server {shlex.quote(command)}")
            continue
        status = EXPECTED_STATUS.search(line)
        body.append(f"run_line {status.group(1) if status else 0} {shlex.quote(command)}")
    return SCRIPT_HEAD + "\n".join(body) + "\n", left_out, runs


class DemoServer:
    def __init__(self, folder):
        port_file = folder / "demo.port"
        self.log = open(folder / "demo-server.log", "wb")
        self.process = subprocess.Popen([BIN / "nkm-crate-server", "--port", "0",
                                         "--port-file", port_file], stdout=subprocess.DEVNULL,
                                        stderr=self.log)
        try:
            self.port = str(wait_for_port_file(port_file, self.process))
        except RuntimeError:
            # A server that wrote no port file in time is not left running.
            self.process.kill()
            self.process.wait()
            self.log.close()
            raise

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


@pytest.fixture(scope="session")
def captures(tmp_path_factory):
    """The capture files that the documents' readers open, as nkm writes them."""
    folder = tmp_path_factory.mktemp("captures")
    server = DemoServer(folder)
    try:
        for suffix in ("raw", "csv", "vcd", "sr", "h5"):
            subprocess.run([BIN / "nkm", "--port", server.port, "stream", "NKM-0001", "3",
                            "--rate", "100000", "--words", "2000", "--quiet", "-o",
                            folder / f"capture.{suffix}"], check=True, timeout=60,
                           capture_output=True)
    finally:
        server.stop()
    return folder


@pytest.fixture
def clone(tmp_path, captures):
    """A folder that looks like the project's root after a build, and a demo
    server for it."""
    (tmp_path / "build").symlink_to(BUILD)
    (tmp_path / "packaging").symlink_to(SOURCE / "packaging")
    shutil.copytree(SOURCE / "python", tmp_path / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    for capture in captures.glob("capture.*"):
        shutil.copy(capture, tmp_path)
    tools = tmp_path / ".tools"
    tools.mkdir()
    (tools / "python3").symlink_to(sys.executable)
    server = DemoServer(tmp_path)
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("NKM_", "PYTHON"))}
    environment.update(PATH=f"{BIN}:{tools}:{os.environ['PATH']}", NKM_SERVER_PORT=server.port,
                       PYTHONDONTWRITEBYTECODE="1")
    yield tmp_path, server.port, environment
    server.stop()


def run_script(folder, script, environment):
    done = subprocess.run(["bash", "-c", script], cwd=folder, env=environment, text=True,
                          capture_output=True, timeout=EXAMPLE_SECONDS, stdin=subprocess.DEVNULL)
    return done


def check_lines(where, lines, clone):
    """Runs the example lines; skips when none of them runs here."""
    folder, port, environment = clone
    script, left_out, runs = script_of(lines, port)
    if not runs:
        pytest.skip(f"{where}: nothing here runs against a server: " + "; ".join(left_out))
    done = run_script(folder, script, environment)
    assert done.returncode == 0, f"{where}:\n{done.stderr[-3000:]}"


def unique(examples):
    """Each list once, with every text that shows it: the man pages carry most
    of theirs over from the help."""
    places = {}
    for where, lines in examples:
        places.setdefault(tuple(lines), []).append(where)
    return [(", ".join(dict.fromkeys(where)), list(lines)) for lines, where in places.items()]


HELP_EXAMPLES = help_examples()
MAN_EXAMPLES = man_examples()
EXAMPLES = unique(HELP_EXAMPLES + MAN_EXAMPLES + page_source_examples())
BLOCKS = document_blocks()


def test_the_texts_have_examples():
    # A reader that found nothing would leave every table below empty.
    assert sum(len(lines) for _, lines in HELP_EXAMPLES) >= 10 and len(BLOCKS) >= 5
    assert not MAN.is_dir() or len(MAN_EXAMPLES) >= len(HELP_EXAMPLES)


@pytest.mark.parametrize("where, lines", EXAMPLES, ids=[where for where, _ in EXAMPLES])
def test_every_help_and_man_page_example_runs(where, lines, clone):
    check_lines(where, lines, clone)


@pytest.mark.parametrize("where, language, text", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_every_block_of_the_documents_runs(where, language, text, clone):
    if language == "json":
        folder, port, environment = clone
        (folder / "layout.json").write_text(text)
        done = run_script(folder, SCRIPT_HEAD + "run_server 'nkm-crate-server --config "
                          "layout.json --port 0'\n", environment)
        assert done.returncode == 0, f"{where}: the server refuses the layout:\n{done.stderr}"
        return
    if language == "python":
        # A block may go on from the document's first, which imports these.
        text = "import numpy as np\nimport nkm\n" + text
        folder, _, environment = clone
        environment = dict(environment, NKM_LIBRARY_DIR=str(BUILD / "lib"),
                           PYTHONPATH=str(folder / "python"))
        done = subprocess.run([sys.executable, "-c", text], cwd=folder, env=environment,
                              text=True, capture_output=True, timeout=EXAMPLE_SECONDS)
        assert done.returncode == 0, f"{where}:\n{done.stderr[-3000:]}"
        return
    check_lines(where, text.splitlines(), clone)


# ---- What the pages and documents say of real runs ------------------------------------
def test_the_csv_example_is_the_file_its_command_writes(clone):
    text = (SOURCE / "docs" / "capture-formats.md").read_text()
    found = re.search(r"^```sh\n(nkm stream [^\n]*-o capture\.csv)\n```\n[^`]*?^```\n(.*?)^```",
                      text, re.MULTILINE | re.DOTALL)
    assert found, "docs/capture-formats.md shows no csv capture with the command that wrote it"
    folder, port, environment = clone
    (folder / "capture.csv").unlink()
    done = run_script(folder, found.group(1), environment)
    assert done.returncode == 0, done.stderr
    assert (folder / "capture.csv").read_text() == found.group(2)


def test_the_readme_names_every_key_of_the_stream_summary(clone):
    folder, port, environment = clone
    text = (SOURCE / "README.md").read_text()
    table = re.search(r"^The `--json` summary is one object:\n\n(.*?)\n\n", text,
                      re.MULTILINE | re.DOTALL)
    assert table, "README.md has no table of the --json summary's keys"
    rows = {}
    for row in table.group(1).split("\n")[2:]:
        first, rest = row.strip("|").split("|", 1)
        for key in re.findall(r"`(\w+)`", first):
            rows[key] = set(re.findall(r"`(\w+)`", rest))
    runs = [(0, ["--words", "2000", "-o", "keys.sr"]),
            (0, ["--words", "4000", "--split-words", "2000", "-o", "keys.csv"]),
            (4, ["--trigger", "in20=r", "--repeat", "0", "--trigger-timeout", "0.5",
                 "-o", "keys.raw"])]
    seen = set()
    for status, arguments in runs:
        done = subprocess.run(["nkm", "stream", "NKM-0001", "3", "--rate", "100000", "--json",
                               "--quiet", *arguments], cwd=folder, env=environment, text=True,
                              capture_output=True, timeout=60)
        assert done.returncode == status, done.stderr
        summary = json.loads(done.stdout)
        seen |= set(summary)
        assert set(summary) <= set(rows), f"{arguments}: {set(summary) - set(rows)}"
        for key, value in summary.items():
            if isinstance(value, dict):
                assert set(value) <= rows[key], f"{key}: {set(value) - rows[key]}"
    # The runs reach the keys that only some summaries have.
    assert {"file_complete_seconds", "files", "trigger"} <= seen, seen


def man_page(name):
    if not (MAN / f"{name}.1.gz").exists():
        pytest.skip(f"no built man page {name}.1.gz (help2man missing)")
    return gzip.open(MAN / f"{name}.1.gz", "rt").read()


@pytest.mark.parametrize("name", ["nkm", "nkm-crate-server", "nkm-crate-ctl", "NKM7_PRO_TEST"])
def test_the_man_pages_keep_their_lists_and_examples_as_the_help_has_them(name):
    page = man_page(name)
    # Each exit code is one tagged paragraph: help2man makes an untagged one
    # of a code whose column is too narrow for it.
    codes = re.search(r'^\.SS "Exit codes:"\n(.*?)(?=^\.S[SH])', page, re.MULTILINE | re.DOTALL)
    if codes:
        assert set(re.findall(r"^\.[A-Z]+", codes.group(1), re.MULTILINE)) == {".TP"}
    # The examples one a line, not filled into a paragraph.
    examples = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH)", page, re.MULTILINE | re.DOTALL)
    if examples:
        assert examples.group(1).startswith(".nf\n") and examples.group(1).endswith(".fi\n")
    # The pages of the programs over the libraries name every variable they read.
    if name in ("nkm", "NKM7_PRO_TEST"):
        for variable in ("NKM_SERVER_ADDRESS", "NKM_SERVER_PORT", "NKM_TIMEOUT_MS"):
            assert variable in page


def test_the_writing_rates_are_given_in_one_place():
    # docs/capture-formats.md holds the measured table; the README and the help
    # point to it rather than keep figures of their own that drift apart.
    figure = re.compile(r"`?\b(raw|csv|vcd|sr)\b`?[^.\n]{0,20}?\b\d+(\.\d+)?\s*(M words/s|/)")
    for where, text in (("README.md", (SOURCE / "README.md").read_text()),
                        ("nkm stream --help", help_text("nkm", "stream"))):
        assert "capture-formats.md" in text, where
        assert not figure.search(text), f"{where}: {figure.search(text).group(0)}"
