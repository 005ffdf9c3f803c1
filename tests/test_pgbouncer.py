"""Data sources behind PgBouncer in transaction pooling (`pgbouncer: true` on the database setting):
row security's tenant holds per transaction, and a deployment of several workers starts, creates
and honours a revocation in every worker. The PgBouncer is the test's own, on a free port, in front
of the machine's PostgreSQL server."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import httpx
import pytest

from conftest import free_port
from test_row_security import TENANT_REQUESTS, config_for, login_role, rls_app  # noqa: F401 - fixtures
from test_several_workers import ask_concurrently, deployment, shop  # noqa: F401 - a fixture
from test_start_outages import created, honoured_by_every_worker_within_2_s

PGBOUNCER = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"


class OwnPgBouncer:
    """PgBouncer in transaction pooling on a free port, trusting the users named, in front of
    127.0.0.1:5432; run by the user postgres when started as root (it refuses to run as root)."""

    def __init__(self, users):
        self.port = free_port()
        self.folder = Path(tempfile.mkdtemp(prefix="vn-pgbouncer-"))
        (self.folder / "users.txt").write_text("".join(f'"{user}" ""\n' for user in users))
        (self.folder / "pgbouncer.ini").write_text(f"""\
[databases]
* = host=127.0.0.1 port=5432

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = trust
auth_file = {self.folder / "users.txt"}
pool_mode = transaction
max_client_conn = 500
default_pool_size = 20
ignore_startup_parameters = extra_float_digits
""")
        command = [PGBOUNCER, str(self.folder / "pgbouncer.ini")]
        if os.getuid() == 0:
            shutil.chown(self.folder, "postgres")
            for child in self.folder.iterdir():
                shutil.chown(child, "postgres")
            command = ["runuser", "-u", "postgres", "--", *command]
        self.log = (self.folder / "pgbouncer.log").open("w")
        self.process = subprocess.Popen(["env", "-u", "LD_PRELOAD", *command], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            assert self.process.poll() is None and time.monotonic() < deadline, self.output()
            time.sleep(0.05)

    def output(self):
        return (self.folder / "pgbouncer.log").read_text()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def pgbouncer():
    """pgbouncer(*users) -> an OwnPgBouncer trusting them; stopped afterwards."""
    if not os.path.exists(PGBOUNCER):
        pytest.skip("no pgbouncer on this machine (scripts/test installs it)")
    started = []

    def start(*users):
        started.append(OwnPgBouncer(users))
        return started[-1]

    yield start
    for bouncer in started:
        bouncer.stop()


def through(bouncer, source):
    return {**source, "port": bouncer.port, "pgbouncer": True}


def test_row_security_keeps_each_transaction_to_its_tenant_through_pgbouncer(login_role, rls_app, pgbouncer):
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    bouncer = pgbouncer(role)
    config = config_for(role, database)
    config["storage"]["database"] = [through(bouncer, source) for source in config["storage"]["database"]]
    ways = ["text", "connection", "core"]
    ran = rls_app(TENANT_REQUESTS % {"ways": ways}, config)
    by_way = {value["way"]: value for value in ran.values if "way" in value}
    for way in ways:
        assert by_way[way] == {"way": way, "seen": [[1], 1], "changed": [0, 0], "planted": [403, "无权操作其他租户数据"]}
    assert [value["seen"] for value in ran.values if "disabled" in value] == [[[1, 2], 2]] * len(ways)
    assert [value["sync"] for value in ran.values if "sync" in value] == [[2]]
    assert "prepared statement" not in ran.stderr, ran.stderr


@pytest.mark.once
def test_workers_behind_pgbouncer_start_create_and_honour_a_revocation_in_every_worker(shop, pg_database,
                                                                                         pgbouncer):
    bouncer = pgbouncer("postgres")
    config = deployment("postgresql", pg_database())
    config["storage"]["database"] = [through(bouncer, source) for source in config["storage"]["database"]]
    server = shop(config, workers=2)
    replies = ask_concurrently(server, [("POST", "/shop/items")] * 200, threads=16)
    assert all("id" in reply for reply in replies), [reply for reply in replies if "id" not in reply][:3]
    assert len({reply["id"] for reply in replies}) == 200
    assert len({reply["pid"] for reply in replies}) == 2
    user = "erin"
    for action, allowed in (("grant", True), ("revoke", False)):
        with httpx.Client(base_url=server.base, timeout=30) as client:
            client.post(f"/shop/{action}?user={user}").raise_for_status()
        honoured_by_every_worker_within_2_s(server, user, allowed)
    assert {reply.status_code for reply in created(server, 20)} == {200}
    output = server.stop()
    assert "prepared statement" not in output and "Traceback" not in output, output
