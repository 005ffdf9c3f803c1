"""The command line of a deployment: `varnolith --help`.

    varnolith db upgrade                 every data source to its newest revisions
    varnolith db revision -m "loans"     a revision of each data source's model changes
    varnolith db current                 where each data source stands
    varnolith admin create               the first administrator (password from a prompt,
                                         VARNOLITH_ADMIN_PASSWORD or --password-stdin)
    varnolith policy seed                the routes' rules written into the policy
    varnolith row-security sql           the SQL of the tenant-scoped tables' row security
    varnolith generate --source Library  models and routes of a data source's tables
    varnolith serve app:api --workers 4  uvicorn's command line (varnolith_core.serve)

It runs in the project folder (the settings are read from its
config/settingsload.yaml). Exit status 0 when done, 1 when the step failed
(one line says why), 2 for a command line it does not take. The steps are the
framework's own (varnolith_core.tools.schemaflow and the services); this
module only reads the command line.
"""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, Optional

import click

PASSWORD_VARIABLE = "VARNOLITH_ADMIN_PASSWORD"


def settings_failure(error: BaseException) -> str:
    """A settings file that cannot be read, in one line: where it broke, or the settings refused."""
    import yaml
    from pydantic import ValidationError

    if isinstance(error, yaml.YAMLError):
        return "config/settingsload.yaml 不是有效的 YAML: " + " ".join(str(error).split())
    if isinstance(error, ValidationError):
        refused = "; ".join(f"{'.'.join(str(part) for part in entry['loc'])}: {entry['msg']}"
                            for entry in error.errors())
        return "config/settingsload.yaml 中的设置无效: " + refused
    return f"config/settingsload.yaml 无法读取: {type(error).__name__}: " + " ".join(str(error).split())


def load_settings() -> None:
    """The settings read now, so that a broken file ends a command with one line, not a traceback."""
    try:
        import varnolith_core.config.settingsload  # noqa: F401 - reads the settings
    except Exception as error:
        raise click.ClickException(settings_failure(error)) from None


def _run(step: Callable[[], Any]) -> Any:
    """The step's answer; its failure as one line and exit status 1."""
    from varnolith_core.app.lifehost import StartupError
    from varnolith_core.tools.schemaflow import MigrationError

    try:
        return step()
    except (MigrationError, StartupError) as error:
        raise click.ClickException(" ".join(str(error).split())) from None


def _app_option(function: Callable[..., Any]) -> Callable[..., Any]:
    return click.option("--app", "app", default="app:api", show_default=True,
                        help="The application, module:attribute, imported from the working directory.")(function)


@click.group()
@click.pass_context
def main(context: click.Context) -> None:
    """The deployment's steps of a varnolith_core project (run in the project folder)."""
    # the project's modules (route packages, the application) import from here, as under uvicorn
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    # `serve` says it the launcher's way (exit status 3); a command's --help needs no settings
    if context.invoked_subcommand != "serve" and "--help" not in sys.argv[1:]:
        load_settings()


# ---- db -------------------------------------------------------------------------------------


@main.group()
def db() -> None:
    """Migrations of the data sources' tables (Alembic, one history per data source)."""


_source = click.option("--source", "-s", default=None, help="One data source (a name under storage.database); default: every one.")


@db.command()
@_source
@click.argument("revision", default="heads")
def upgrade(source: Optional[str], revision: str) -> None:
    """Upgrades the data sources to REVISION (default: every head)."""
    from varnolith_core.tools.schemaflow import Migrations

    for name in _run(lambda: Migrations.upgrade(source, revision)):
        click.echo(f"{name}: upgraded to {revision}")


# A relative revision (-1, -2) is taken as written, not as an option.
@db.command(context_settings={"ignore_unknown_options": True})
@click.option("--source", "-s", default="Auth", show_default=True, help="The data source.")
@click.argument("revision")
def downgrade(source: str, revision: str) -> None:
    """Downgrades one data source to REVISION (e.g. -1, base, varnolith_core@base)."""
    from varnolith_core.tools.schemaflow import Migrations

    _run(lambda: Migrations.downgrade(source, revision))
    at, _ = _run(lambda: Migrations.current(source))[source]
    click.echo(f"{source}: downgraded to {', '.join(at) or 'base'}")


@db.command()
@click.option("--source", "-s", default="Auth", show_default=True, help="The data source.")
@click.argument("revision")
def stamp(source: str, revision: str) -> None:
    """Marks one data source as at REVISION without running anything (tables a development start made)."""
    from varnolith_core.tools.schemaflow import Migrations

    _run(lambda: Migrations.stamp(source, revision))
    click.echo(f"{source}: stamped {revision}")


@db.command()
@_source
@click.option("--message", "-m", required=True, help="What the revision changes.")
@click.option("--autogenerate/--empty", default=True, show_default=True,
              help="Compare the models with the database, or write an empty revision.")
def revision(source: Optional[str], message: str, autogenerate: bool) -> None:
    """Writes a revision per data source into migrations/<data source>/."""
    from varnolith_core.tools.schemaflow import Migrations

    for name, path in _run(lambda: Migrations.revision(source, message, autogenerate)).items():
        click.echo(f"{name}: {path}" if path else f"{name}: no changes")


@db.command()
@_source
def current(source: Optional[str]) -> None:
    """Shows the revisions each data source is at, and whether they are the newest."""
    from varnolith_core.tools.schemaflow import Migrations

    for name, (at, heads) in _run(lambda: Migrations.current(source)).items():
        state = "up to date" if at == heads else f"behind (heads: {', '.join(heads) or 'none'})"
        click.echo(f"{name}: {', '.join(at) or 'empty'} {state}")


# ---- admin ----------------------------------------------------------------------------------


@main.group()
def admin() -> None:
    """Accounts."""


@admin.command()
@_app_option
@click.option("--user", "user_name", default="admin", show_default=True, help="The user name.")
@click.option("--tenant", "tenant_id", type=int, default=None, help="The tenant (default: auth.tenant.default_tenant_id).")
@click.option("--role", "roles", multiple=True, help="A role to grant (default: auth.default_admin_roles); repeatable.")
@click.option("--password-stdin", is_flag=True, help="Read the password from the first line of standard input.")
def create(app: str, user_name: str, tenant_id: Optional[int], roles: tuple[str, ...], password_stdin: bool) -> None:
    """Creates an administrator, in any environment.

    The password comes from standard input (--password-stdin), else from the
    environment variable VARNOLITH_ADMIN_PASSWORD, else from a prompt; never
    from the command line."""
    if password_stdin:
        password = sys.stdin.readline().rstrip("\r\n")
    elif os.environ.get(PASSWORD_VARIABLE):
        password = os.environ[PASSWORD_VARIABLE]
    else:
        password = click.prompt("Password", hide_input=True, confirmation_prompt=True)
    from varnolith_core.tools.schemaflow import Migrations

    _run(lambda: Migrations.create_admin(app, user_name, password, tenant_id, list(roles) if roles else None))
    click.echo(f"{user_name}: created")


# ---- policy, row security -------------------------------------------------------------------


@main.group()
def policy() -> None:
    """The permission policy."""


@policy.command()
@_app_option
def seed(app: str) -> None:
    """Writes the rules the routes declare and the default administrators' roles into the policy."""
    from varnolith_core.tools.schemaflow import Migrations

    _run(lambda: Migrations.seed_policy(app))
    click.echo("policy seeded")


@main.group("row-security")
def row_security() -> None:
    """PostgreSQL's row-level security of the tenant-scoped tables."""


@row_security.command()
def sql() -> None:
    """Prints the SQL that puts row security on every tenant-scoped table, and on the tables tied to one by their key."""
    from varnolith_core.tools.rowfence import RowSecurity

    click.echo(_run(RowSecurity.ddl))


# ---- generate, serve ------------------------------------------------------------------------


@main.command()
@click.option("--source", "-s", required=True, help="The data source to read (a name under storage.database).")
@click.option("--schema", default=None, help="One schema (default: every one).")
@click.option("--table", default=None, help="One table of --schema.")
@click.option("--output", "output_path", default=None, help="Where to write (default: src/varnolith_generate).")
@click.option("--default-schema", "default_schema_name", default=None,
              help="The package name of a database without schemas (SQLite).")
def generate(source: str, schema: Optional[str], table: Optional[str], output_path: Optional[str],
             default_schema_name: Optional[str]) -> None:
    """Writes the models and the table routes of a data source's tables."""
    from varnolith_core.generate.config import GeneratorConfig
    from varnolith_core.services.scaffolder import GenerationRefused, GeneratorService

    options: dict[str, Any] = {"sqlpool_name": source}
    if output_path:
        options["output_path"] = output_path
    if default_schema_name:
        options["default_schema_name"] = default_schema_name
    try:
        service = GeneratorService(GeneratorConfig(**options))
        if table:
            service.generator_table(table, schema or default_schema_name)
        elif schema:
            service.generator_schema(schema)
        else:
            service.generator_all()
    except GenerationRefused as error:
        raise click.ClickException(str(error).replace("\n", " ")) from None
    except KeyError as error:
        raise click.ClickException(str(error.args[0])) from None


@main.command(context_settings={"ignore_unknown_options": True, "allow_extra_args": True}, add_help_option=False)
@click.argument("arguments", nargs=-1, type=click.UNPROCESSED)
def serve(arguments: tuple[str, ...]) -> None:
    """Serves the application: uvicorn's command line (`varnolith serve --help`), exit status 3 when the workers could not start."""
    from varnolith_core.serve import main as serve_main

    serve_main(list(arguments))


if __name__ == "__main__":
    main()
