"""Alembic's environment of a data source, run by the `varnolith db` commands
(imported outside an Alembic command, it does nothing)."""

from varnolith_core.tools.schemaflow import Migrations

Migrations.run_environment()
