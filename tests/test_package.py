"""The package as a whole: every module imports, every folder is a package."""

import importlib
import pkgutil
import re
import tomllib
from pathlib import Path

from packaging.requirements import Requirement
from packaging.version import Version

import varnolith_core


def test_every_module_of_the_package_imports():
    names = [info.name for info in pkgutil.walk_packages(varnolith_core.__path__, "varnolith_core.")]
    for name in names:
        importlib.import_module(name)
    native = {name for name in names if importlib.import_module(name).__spec__.origin.endswith(".so")}
    assert {"varnolith_core.config.settingsload", "varnolith_core.exception.faultwire"} <= native


def test_every_folder_of_the_package_has_its_init():
    from pathlib import Path

    root = Path(varnolith_core.__file__).parent
    folders = [p for p in root.rglob("*") if p.is_dir() and p.name != "__pycache__"]
    assert folders
    assert [f for f in folders if not (f / "__init__.py").exists()] == []


def test_every_dependency_range_begins_at_the_version_the_suite_runs_on():
    """A declared range admits no release older than the one the tests run on, and the tested one itself;
    SQLAlchemy none of its next minor release either."""
    repo = Path(__file__).resolve().parent.parent
    name = lambda text: re.sub(r"[-_.]+", "-", text.lower())  # noqa: E731
    pinned = {name(n): Version(v) for n, v in re.findall(r"^([A-Za-z0-9_.-]+)(?:\[[^]]*\])?==(\S+)", (
        repo / "requirements" / "test.txt").read_text(), re.MULTILINE)}
    project = tomllib.loads((repo / "pyproject.toml").read_text())
    declared = [*project["build-system"]["requires"], *project["project"]["dependencies"],
                *(r for extra in project["project"]["optional-dependencies"].values() for r in extra)]
    requirements = [Requirement(text) for text in declared if not text.startswith("varnolith_core")]
    untested = {}
    for requirement in requirements:
        tested = pinned[name(requirement.name)]
        lowest = [Version(s.version) for s in requirement.specifier if s.operator == ">="]
        if lowest != [tested] or tested not in requirement.specifier:
            untested[requirement.name] = (str(requirement.specifier), str(tested))
    assert untested == {}
    sqlalchemy, = (r for r in requirements if name(r.name) == "sqlalchemy")
    assert not sqlalchemy.specifier.contains("2.2.0") and sqlalchemy.specifier.contains("2.1.99")
