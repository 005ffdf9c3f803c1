"""The library example of examples/library passes its own test suite, run as the README says
(pytest in its folder), on a PostgreSQL database of this test's own, which it drops afterwards."""

import os
import subprocess
import sys
import uuid

import psycopg2

from conftest import REPO

EXAMPLE = REPO / "examples" / "library"


def postgres(sql, *parameters):
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
    connection.autocommit = True
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql, parameters)
            return cursor.fetchall() if cursor.description else None
    finally:
        connection.close()


def test_the_library_example_passes_its_own_tests_on_a_database_of_its_own():
    database = f"library_test_{uuid.uuid4().hex[:12]}"
    try:
        ran = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], cwd=EXAMPLE,
            capture_output=True, text=True, timeout=600,
            env={**os.environ, "LIBRARY_TEST_DATABASE": database, "PYTHONDONTWRITEBYTECODE": "1",
                 "PYTHONIOENCODING": "utf-8"})
        assert ran.returncode == 0, f"{ran.stdout}\n{ran.stderr}"
        assert " passed" in ran.stdout and "skipped" not in ran.stdout, ran.stdout
        # what the README's install line names is what the tests need: no warning of a missing or old package
        assert "warning" not in ran.stdout.lower(), ran.stdout
        assert postgres("SELECT datname FROM pg_database WHERE datname = %s", database) == []
    finally:
        postgres(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
