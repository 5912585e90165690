"""The source folder installed with pip into a virtual environment, offline
and with no package index, works against the libraries of the environment."""

import os
import shutil
import subprocess
import sys
import tomllib
import venv
from pathlib import Path

import nkm

SOURCE = Path(__file__).resolve().parent.parent


def test_pip_installs_the_source_folder_offline_into_a_virtual_environment(server, tmp_path):
    # A copy, so that the build's own files stay out of the source tree.
    source = shutil.copytree(SOURCE, tmp_path / "source",
                             ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    environment = tmp_path / "venv"
    venv.create(environment, system_site_packages=True, with_pip=True)
    python = environment / "bin" / "python"
    plain = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
         "--disable-pip-version-check", str(source)],
        capture_output=True, text=True, timeout=240, env=plain, check=False)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    # The build's libraries named by the package's variable, then found by the
    # loader's own search as an installed program finds them.
    library_dir = os.environ["NKM_LIBRARY_DIR"]
    without_variable = {k: v for k, v in plain.items() if k != "NKM_LIBRARY_DIR"}
    for env in (plain, dict(without_variable, LD_LIBRARY_PATH=library_dir)):
        done = subprocess.run(
            [python, "-c", "import nkm; print(nkm.__file__); print(nkm.crates()); "
             "print(nkm.parse_trigger('in3=r').text)"],
            capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path, check=False)
        assert done.returncode == 0, done.stderr
        where, listed, trigger = done.stdout.splitlines()
        assert Path(where).is_relative_to(environment)
        assert "CrateInfo(serial='NKM-0001', nkm7_slots=[3, 4, 8]" in listed
        assert trigger == "in3=r"  # the capture library found the same way


def test_the_package_version_is_the_projects():
    with open(SOURCE / "pyproject.toml", "rb") as file:
        declared = tomllib.load(file)["project"]["version"]
    assert declared == nkm.__version__
    if "NKM_PROJECT_VERSION" in os.environ:
        assert declared == os.environ["NKM_PROJECT_VERSION"]
