"""varnolith_core: the native core of a framework for database-backed web services.

The names that generated code and host applications take from the package root
are loaded on first use, so that importing a module that needs no settings does
not load the configuration. A type checker reads the same names from the
imports under TYPE_CHECKING, which never run.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from sqlmodel import Field as Field, Relationship as Relationship, SQLModel as SQLModel

    from varnolith_core.config.runtimeknobs import RunningConfig as RunningConfig
    from varnolith_core.engine.sqlpool import DatabaseEngine as DatabaseEngine
    from varnolith_core.schemas.response import BaseResponse as BaseResponse
    from varnolith_core.utils.serialmint import get_primary_id as get_primary_id

_LAZY = {
    "get_primary_id": ("varnolith_core.utils.serialmint", "get_primary_id"),
    "RunningConfig": ("varnolith_core.config.runtimeknobs", "RunningConfig"),
    "DatabaseEngine": ("varnolith_core.engine.sqlpool", "DatabaseEngine"),
    "BaseResponse": ("varnolith_core.schemas.response", "BaseResponse"),
    "SQLModel": ("sqlmodel", "SQLModel"),
    "Field": ("sqlmodel", "Field"),
    "Relationship": ("sqlmodel", "Relationship"),
}


# Hidden from type checkers: seeing a module __getattr__, they would accept any name
# imported from the root, a misspelt one too.
if not TYPE_CHECKING:

    def __getattr__(name):
        try:
            module_name, attribute = _LAZY[name]
        except KeyError:
            raise AttributeError(f"module 'varnolith_core' has no attribute '{name}'") from None
        import importlib

        value = getattr(importlib.import_module(module_name), attribute)
        globals()[name] = value
        return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
