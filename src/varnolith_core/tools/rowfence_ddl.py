"""Prints the SQL that puts the row-level security policies on every tenant-scoped table of the
deployment, and on every table tied to one by its key (a joined subclass's), for a migration
(auth.tenant.row_security). Run it in the project folder:

    python -m varnolith_core.tools.rowfence_ddl > row_security.sql
"""

from varnolith_core.tools.rowfence import RowSecurity


def main() -> None:
    print(RowSecurity.ddl())


if __name__ == "__main__":
    main()
