"""varnolith_core: the native core of a framework for database-backed web services.

The names that generated code and host applications take from the package root
are loaded on first use, so that importing a module that needs no settings does
not load the configuration.
"""

_LAZY = {
    "get_primary_id": ("varnolith_core.utils.serialmint", "get_primary_id"),
    "RunningConfig": ("varnolith_core.config.runtimeknobs", "RunningConfig"),
    "DatabaseEngine": ("varnolith_core.engine.sqlpool", "DatabaseEngine"),
    "BaseResponse": ("varnolith_core.schemas.response", "BaseResponse"),
    "SQLModel": ("sqlmodel", "SQLModel"),
    "Field": ("sqlmodel", "Field"),
    "Relationship": ("sqlmodel", "Relationship"),
}


def __getattr__(name):
    try:
        module_name, attribute = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module 'varnolith_core' has no attribute '{name}'") from None
    import importlib

    value = getattr(importlib.import_module(module_name), attribute)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
