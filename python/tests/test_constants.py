"""The package's copies of the headers' constants: every result code has the
name the library's own result-name function gives it, and every mark and
table constant has the header's value.

NKM_INCLUDE_DIR names the folder of nkmapi.h and nkm7api.h, and
NKM_CAPTURE_INCLUDE_DIR that of nkmcapture.h (ctest sets them to the source
tree's); without them the installed ones in /usr/include are read.
"""

import ctypes
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from nkm import _library as lib

INCLUDE_DIR = Path(os.environ.get("NKM_INCLUDE_DIR", "/usr/include"))
CAPTURE_INCLUDE_DIR = Path(os.environ.get("NKM_CAPTURE_INCLUDE_DIR", "/usr/include"))
PREFIXES = {"nkmapi.h": "NKM_", "nkm7api.h": "NKM7_"}


def header_text(header):
    return ((CAPTURE_INCLUDE_DIR if header == "nkmcapture.h" else INCLUDE_DIR) /
            header).read_text()


def result_codes(header):
    """NAME: value of the header's result-code enum (NKM7_OK and NKM7_ERR_...)."""
    prefix = PREFIXES[header]
    pattern = rf"\b({prefix}(?:OK|ERR_[A-Z0-9_]+))\s*=\s*(-?\d+)"
    return {name: int(value) for name, value in re.findall(pattern, header_text(header))}


def defines(header):
    """NAME: value of the header's numeric #defines (0x0FF00000u, 20000000.0)."""
    found = {}
    for name, value in re.findall(r"^#define[ \t]+(NKM7?_[A-Z0-9_]+)[ \t]+([-0-9.xXa-fA-F]+)u?\b",
                                  header_text(header), re.MULTILINE):
        found[name] = float(value) if "." in value else int(value, 0)
    return found


def package_name(header_name):
    """The package's name for a header's constant: NKM7_ERR_BAD_RATE is ERR_BAD_RATE."""
    return re.sub(r"^NKM7?_", "", header_name)


CODES = [(header, name, value) for header in PREFIXES for name, value in
         result_codes(header).items()]


def test_the_headers_are_read():
    # A pattern that found nothing would make every table below empty.
    assert len(result_codes("nkmapi.h")) >= 14 and len(result_codes("nkm7api.h")) >= 20
    assert "NKM7_MARK_COUNTER_MASK" in defines("nkm7api.h")


@pytest.mark.parametrize("header, name, value", CODES, ids=[name for _, name, _ in CODES])
def test_every_result_code_has_the_librarys_name_for_it(header, name, value):
    result_name = (lib.crate_library().NKM_ResultName if header == "nkmapi.h" else
                   lib.module_library().NKM7_ResultName)
    ours = package_name(name)
    if ours != "OK":
        assert getattr(lib, ours) == value, f"nkm._library.{ours} is not {name} ({value})"
    else:
        assert lib.NKM_OK == value
    assert lib.text(result_name(value)) == name


def test_every_code_of_the_package_is_a_headers_code():
    in_headers = {package_name(name): value for _, name, value in CODES}
    ours = {name: value for name, value in vars(lib).items() if name.startswith("ERR_")}
    assert ours == {name: value for name, value in in_headers.items() if name != "OK"}


MARKS = sorted(name for name in defines("nkm7api.h") if name.startswith("NKM7_MARK_"))
SHARED = ["NKM_SERIAL_LENGTH", "NKM_MAX_CRATES", "NKM_SLOT_COUNT", "NKM_CODE_NKM7",
          "NKM_CODE_EMPTY", "NKM7_MIN_STREAM_RATE", "NKM7_MAX_STREAM_RATE"]


@pytest.mark.parametrize("name", MARKS + SHARED)
def test_every_mark_and_table_constant_has_the_headers_value(name):
    values = {**defines("nkmapi.h"), **defines("nkm7api.h")}
    assert getattr(lib, package_name(name)) == values[name]


def test_every_mark_constant_of_the_package_is_in_the_header():
    ours = sorted(f"NKM7_{name}" for name in vars(lib) if name.startswith("MARK_"))
    assert ours == MARKS


def capture_constants():
    """NAME: value of nkmcapture.h's result codes and numeric #defines."""
    text = header_text("nkmcapture.h")
    found = {name: int(value) for name, value in
             re.findall(r"\b(NKMC_(?:OK|DONE|RUNNING|ERR_[A-Z0-9_]+))\s*=\s*(-?\d+)", text)}
    found.update((name, int(value)) for name, value in
                 re.findall(r"^#define[ \t]+(NKMC_[A-Z0-9_]+)[ \t]+(-?\d+)\b", text,
                            re.MULTILINE))
    return found


CAPTURE = capture_constants()


def test_the_capture_header_is_read():
    assert len([name for name in CAPTURE if "_ERR_" in name]) >= 12
    assert "NKMC_END_TRIGGER_TIMEOUT" in CAPTURE and "NKMC_PLACES_CLIENT_BEHIND" in CAPTURE


def test_the_packages_capture_constants_are_the_headers():
    ours = {name: value for name, value in vars(lib).items() if name.startswith("NKMC_")
            and isinstance(value, int)}
    assert ours == CAPTURE
    result_name = lib.capture_library().NKMC_ResultName
    for name, value in CAPTURE.items():
        if name.startswith("NKMC_ERR_") or name == "NKMC_OK":
            assert lib.text(result_name(value)) == name


CAPTURE_RECORDS = [lib.NKMC_Progress, lib.NKMC_Event, lib.NKMC_Summary, lib.NKMC_ModuleSummary,
                   lib.NKMC_Words]


def test_the_capture_records_are_laid_out_as_the_header_lays_them_out(tmp_path):
    # The library writes a record up to the size it is given: a field out of
    # place here reads another's value, or the library writes past the end.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to read the header's layout with")
    lines = [f'printf("{record.__name__} %zu\\n", sizeof({record.__name__}));'
             for record in CAPTURE_RECORDS]
    lines += [f'printf("{record.__name__}.{name} %zu,%zu\\n", offsetof({record.__name__}, {name}), '
              f'sizeof((({record.__name__}*)0)->{name}));'
              for record in CAPTURE_RECORDS for name, _ in record._fields_]
    source = tmp_path / "layout.c"
    source.write_text("#include <stddef.h>\n#include <stdio.h>\n#include \"nkmcapture.h\"\n"
                      "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, "-I", str(CAPTURE_INCLUDE_DIR), "-I", str(INCLUDE_DIR), "-o",
                    str(program), str(source)], check=True, capture_output=True, timeout=60)
    theirs = dict(line.split() for line in
                  subprocess.run([str(program)], check=True, capture_output=True, text=True,
                                 timeout=30).stdout.splitlines())
    ours = {record.__name__: str(ctypes.sizeof(record)) for record in CAPTURE_RECORDS}
    ours.update((f"{record.__name__}.{name}",
                 f"{getattr(record, name).offset},{getattr(record, name).size}")
                for record in CAPTURE_RECORDS for name, _ in record._fields_)
    assert ours == theirs
