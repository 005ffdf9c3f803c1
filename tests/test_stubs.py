"""The type stubs of the compiled modules: installed beside each module, the ones scripts/stubs
writes from today's modules, in agreement with the modules (mypy's stubtest), and good for a host's
code (mypy on the library example finds nothing that it would not find without them)."""

import importlib
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO

COMPILED = [line.strip() for line in (REPO / "modules.txt").read_text(encoding="utf-8").splitlines()
            if line.strip() and not line.startswith("#") and line.strip() != "varnolith_core._probe"]


def run(*command, cwd=REPO, timeout=600):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})


def test_each_compiled_module_is_installed_with_its_stub_and_the_package_is_marked_typed():
    package = Path(importlib.util.find_spec("varnolith_core").origin).parent
    assert (package / "py.typed").is_file()
    missing = [name for name in COMPILED
               if not Path(importlib.util.find_spec(name).origin).with_name(name.rsplit(".", 1)[1] + ".pyi").is_file()]
    assert missing == []


def test_the_stubs_show_the_signatures_and_documentation_of_the_modules():
    stub = (REPO / "src" / "varnolith_core" / "services" / "crudhub.pyi").read_text(encoding="utf-8")
    # a coroutine function of a native class is async in its stub, with its documentation
    assert re.search(r"@classmethod\n    async def create\(cls, db: AsyncSession, \*, model_class:", stub)
    assert "Inserts a row of model_class" in stub
    from varnolith_core.services.crudhub import DataService
    assert DataService.__doc__.strip().splitlines()[0] in stub


@pytest.mark.once
def test_the_committed_stubs_are_those_of_the_modules():
    """After a change of a module's signatures or documentation: scripts/stubs. (They are written
    on the default Python, whose Enum and ABC internals the generator sees; once, on that Python.)"""
    ran = run(sys.executable, "scripts/stubs.py", "--check")
    assert ran.returncode == 0, ran.stdout + ran.stderr


@pytest.mark.once
def test_stubtest_finds_the_stubs_in_agreement_with_the_modules():
    ran = run(sys.executable, "-m", "mypy.stubtest", "varnolith_core", "--mypy-config-file", "tests/stubs/mypy.ini",
              "--allowlist", "tests/stubs/allowlist.txt")
    assert ran.returncode == 0, ran.stdout + ran.stderr


def mypy_errors(folder, config, cache):
    ran = run(sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(cache), ".", cwd=folder)
    assert ran.returncode in (0, 1), ran.stdout + ran.stderr
    return sorted(line for line in ran.stdout.splitlines() if ": error:" in line)


@pytest.mark.once
def test_mypy_on_the_library_example_finds_no_error_that_the_stubs_bring(tmp_path):
    """The example checked twice: with the stubs, and with everything of varnolith_core unknown
    (Any). An error of the first run that the second lacks stems from the stubs."""
    with_stubs, without = tmp_path / "with.ini", tmp_path / "without.ini"
    with_stubs.write_text("[mypy]\nignore_missing_imports = True\n", encoding="utf-8")
    without.write_text("[mypy]\nignore_missing_imports = True\n\n[mypy-varnolith_core.*]\n"
                       "follow_imports = skip\nfollow_imports_for_stubs = True\n", encoding="utf-8")
    example = REPO / "examples" / "library"
    typed = mypy_errors(example, with_stubs, tmp_path / "cache-with")
    untyped = mypy_errors(example, without, tmp_path / "cache-without")
    assert [error for error in typed if error not in untyped] == []
