"""The library example of examples/library passes its own test suite, run as the README says
(pytest in its folder), on a PostgreSQL database of this test's own, which it drops afterwards."""

import os
import re
import shutil
import subprocess
import sys
import time
import uuid

import psycopg2
import pytest

from conftest import REPO, free_port, pg_execute

EXAMPLE = REPO / "examples" / "library"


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
        assert pg_execute("SELECT datname FROM pg_database WHERE datname = %s", parameters=(database,)) == []
    finally:
        pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')


def without_date(text):
    """A generated module without the time of its generation."""
    return re.sub(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", "", text)


@pytest.mark.once
def test_a_copy_of_the_example_in_a_folder_of_its_own_generates_and_passes_its_tests(tmp_path):
    """The guide's shortest way, `cp -r examples/library library`: the copy holds no link out of
    its folder, its generator writes the modules the example holds (from the package's templates),
    and its tests pass there."""
    copy = tmp_path / "library"
    shutil.copytree(EXAMPLE, copy, symlinks=True, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
    assert [str(path) for path in copy.rglob("*") if path.is_symlink()] == []
    database = f"library_copy_{uuid.uuid4().hex[:12]}"
    env = {**os.environ, "LIBRARY_TEST_DATABASE": database, "PYTHONDONTWRITEBYTECODE": "1",
           "PYTHONIOENCODING": "utf-8"}
    try:
        # the development settings of the copy, on a database of this test's own
        settings = copy / "config" / "settingsload.yaml"
        settings.write_text(settings.read_text(encoding="utf-8").replace("database: library\n",
                                                                          f"database: {database}\n"),
                            encoding="utf-8")
        pg_execute(f'CREATE DATABASE "{database}"')
        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database)
        connection.autocommit = True
        with connection, connection.cursor() as cursor:
            cursor.execute((copy / "library.sql").read_text(encoding="utf-8"))
        connection.close()
        generated = copy / "library" / "generate"
        shutil.rmtree(generated)
        ran = subprocess.run([sys.executable, "generate.py"], cwd=copy, capture_output=True, text=True,
                             timeout=120, env=env)
        assert ran.returncode == 0, ran.stderr
        written = sorted(path.relative_to(generated) for path in generated.rglob("*.py"))
        example = EXAMPLE / "library" / "generate"
        assert written == sorted(path.relative_to(example) for path in example.rglob("*.py"))
        for path in written:
            assert without_date((generated / path).read_text(encoding="utf-8")) == \
                without_date((example / path).read_text(encoding="utf-8")), path
        pg_execute(f'DROP DATABASE "{database}" WITH (FORCE)')

        ran = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], cwd=copy,
                             capture_output=True, text=True, timeout=600, env=env)
        assert ran.returncode == 0, f"{ran.stdout}\n{ran.stderr}"
        assert " passed" in ran.stdout and "skipped" not in ran.stdout, ran.stdout
    finally:
        pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')


def sample(section):
    """The lines of the first ```text block after the README's heading `section`."""
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    start = readme.index("```text\n", readme.index(f"\n{section}\n")) + len("```text\n")
    return readme[start:readme.index("```", start)].splitlines()


@pytest.mark.once
def test_the_start_that_the_guide_shows_is_the_start_of_the_example(tmp_path):
    """The guide's "8. Serve": the example served by uvicorn on its database made by library.sql logs
    each line of the README's sample, in its order (a DEBUG line "..." stands for any lines; the folder,
    the process id and the port are this run's)."""
    copy = tmp_path / "library"
    shutil.copytree(EXAMPLE, copy, symlinks=True, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
    database = f"library_start_{uuid.uuid4().hex[:12]}"
    settings = copy / "config" / "settingsload.yaml"
    settings.write_text(settings.read_text(encoding="utf-8").replace("database: library\n", f"database: {database}\n"),
                        encoding="utf-8")
    port = free_port()
    log = tmp_path / "server.log"
    server = None
    try:
        pg_execute(f'CREATE DATABASE "{database}"')
        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database)
        connection.autocommit = True
        with connection, connection.cursor() as cursor:
            cursor.execute((copy / "library.sql").read_text(encoding="utf-8"))
        connection.close()
        with log.open("w") as output:
            server = subprocess.Popen([sys.executable, "-m", "uvicorn", "app:api", "--port", str(port)], cwd=copy,
                                      stdout=output, stderr=subprocess.STDOUT,
                                      env={**os.environ, "PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"})
        deadline = time.monotonic() + 120
        while "Uvicorn running on" not in log.read_text(encoding="utf-8"):
            assert server.poll() is None and time.monotonic() < deadline, log.read_text(encoding="utf-8")
            time.sleep(0.2)
        logged = [line.rstrip() for line in log.read_text(encoding="utf-8").splitlines()]
        here = {"/home/you/library": str(copy), "[4242]": f"[{server.pid}]", "127.0.0.1:8000": f"127.0.0.1:{port}"}
        at = 0
        for line in sample("### 8. Serve"):
            if line == "SmartKelvor:DEBUG  : ...":
                continue
            for shown, run in here.items():
                line = line.replace(shown, run)
            assert line in logged[at:], f"{line!r} is not logged (after line {at}):\n" + "\n".join(logged)
            at = logged.index(line, at) + 1
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=60)
        pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
