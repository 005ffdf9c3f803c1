"""The package as a whole: every module imports, every folder is a package."""

import importlib
import pkgutil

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
