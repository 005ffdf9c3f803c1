"""Tenant isolation relies on private parts of SQLAlchemy (wrapped methods, the compiler's stack, the parts of
statements and options it looks into). The installed SQLAlchemy has each of them; a version without one stops the
module from loading with a message that names the attribute and the version."""

import pytest
import sqlalchemy

from varnolith_core.tools import realmguard


def test_the_installed_sqlalchemy_has_every_private_part_that_isolation_relies_on():
    entries = realmguard._private_sqlalchemy()
    assert {f"{where}.{attribute}" for where, _, attribute in entries} >= {
        "Session._identity_lookup", "Session._bulk_save_mappings", "Mapper._optimized_get_statement",
        "RelationshipProperty._setup_join_conditions", "sqlalchemy.orm.mapper._all_registries", "SQLCompiler.stack"}
    assert [f"{where}.{attribute}" for where, owner, attribute in entries if not hasattr(owner, attribute)] == []
    realmguard._check_sqlalchemy(entries)


class Lacking:
    """An object without the attributes asked of it."""


@pytest.mark.parametrize("where, attribute", [("Session", "_identity_lookup"), ("SQLCompiler", "stack"),
                                              ("sqlalchemy.orm.mapper", "_all_registries")])
def test_a_missing_part_is_named_with_the_version(where, attribute):
    entries = [entry for entry in realmguard._private_sqlalchemy() if (entry[0], entry[2]) != (where, attribute)]
    with pytest.raises(ImportError) as caught:
        realmguard._check_sqlalchemy(entries + [(where, Lacking(), attribute)])
    message = str(caught.value)
    assert f"{where}.{attribute}" in message and f"SQLAlchemy {sqlalchemy.__version__}" in message
