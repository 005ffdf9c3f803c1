"""The policy across a failover of the database of "Auth": a primary, and an asynchronous standby made
from it with pg_basebackup -R, both private clusters on free ports."""

import json
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import OwnPostgres, free_port, settings


class Standby(OwnPostgres):
    """A standby of `primary`, copied from it now (pg_basebackup -R), not started."""

    def __init__(self, primary):
        self.bin = primary.bin
        self.folder = Path(tempfile.mkdtemp(prefix="vn-own-pg-"))
        self.data = self.folder / "data"
        self.port = free_port()
        self.as_owner = primary.as_owner
        if primary.as_owner[-1] == "--":
            shutil.chown(self.folder, "postgres")
        self._run("pg_basebackup", "-h", "127.0.0.1", "-p", str(primary.port), "-U", "postgres",
                  "-D", str(self.data), "-R", "-X", "stream")

    def promote(self):
        self._run("pg_ctl", "-D", str(self.data), "-w", "promote")


def auth_on(port):
    return settings(storage={"database": [{"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1",
                                           "port": port, "username": "postgres", "database": "postgres",
                                           "async_connect_args": {"timeout": 5}}],
                             "redis": [], "disk": []})


# Stores the given changes through the enforcer; emits the stored version and stamp.
CHANGES = """
import asyncio
from sqlalchemy import text
from varnolith_core.engine.policycore import PermissionEngine

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()


async def main():
    await engine.check_table()
    await enforcer.load_policy()
    for operation, *rule in {changes!r}:
        assert await getattr(enforcer, operation)(*rule)
    async with engine.engine.connect() as connection:
        emit([list(row) for row in await connection.execute(text("select id, version from auth_rule_version "
                                                                  "order by id"))])


asyncio.run(main())
"""

# A worker: follows the stored policy as the application does, and prints whether amy and ben may read
# items each time that changes, until the file "stop" appears.
WORKER = """
import asyncio
import json
import os
import time

from varnolith_core.engine.policycore import PermissionEngine

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()


async def main():
    await engine.reload_policy()
    await engine.start_watching()
    last, ends = None, time.monotonic() + 300
    while not os.path.exists("stop") and time.monotonic() < ends:
        now = [enforcer.enforce(f"user::{name}", "item", "read") for name in ("amy", "ben")]
        if now != last:
            print(json.dumps(now), flush=True)
            last = now
        await asyncio.sleep(0.05)
    await engine.stop_watching()


asyncio.run(main())
"""


class Worker:
    def __init__(self, project):
        self.project = project
        self.states = []
        self.process = subprocess.Popen([sys.executable, "-c", WORKER], cwd=project, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.states.append(json.loads(line))

    def state(self):
        return self.states[-1] if self.states else None

    def stop(self):
        (self.project / "stop").touch()
        try:
            _, stderr = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, stderr = self.process.communicate()
        self.reader.join(timeout=10)
        return self.process.returncode, stderr


def until_every(workers, state, what, seconds=40):
    deadline = time.monotonic() + seconds
    while any(worker.state() != state for worker in workers):
        assert time.monotonic() < deadline, (what, [worker.state() for worker in workers])
        time.sleep(0.05)


@pytest.mark.once
def test_a_revocation_after_a_failover_that_lost_a_change_is_honoured_by_every_worker(
        run_emitting, project_factory, stopped_postgres):
    """A grant stored on the primary only (the asynchronous standby never received it), the standby
    promoted, a revocation stored on it: the new primary's policy carries the version of the lost one,
    yet every worker that loaded the lost policy reloads and honours the revocation."""
    primary = stopped_postgres
    primary.start()
    seeded = run_emitting(CHANGES.format(changes=[("add_policy", "role::clerk", "item", "read"),
                                                  ("add_grouping_policy", "user::amy", "role::clerk")]),
                          auth_on(primary.port))
    standby = Standby(primary)
    workers = []
    try:
        workers = [Worker(project_factory(auth_on(primary.port))) for _ in range(2)]
        until_every(workers, [True, False], "the seeded policy loaded")
        # the change that the failover loses
        lost, = run_emitting(CHANGES.format(changes=[("add_grouping_policy", "user::ben", "role::clerk")]),
                                auth_on(primary.port)).values
        until_every(workers, [True, True], "the grant followed")
        primary.stop()
        standby.start()
        standby.promote()
        revoked, = run_emitting(CHANGES.format(changes=[("remove_grouping_policy", "user::amy", "role::clerk")]),
                                   auth_on(standby.port)).values
        # the new primary's policy: the version of the lost one, another stamp
        seeded_rows, = seeded.values
        assert lost[0] == revoked[0] == [1, seeded_rows[0][1] + 1]
        assert lost[1][0] == revoked[1][0] == 2 and lost[1][1] != revoked[1][1]
        # the new primary takes the old one's address
        standby.stop()
        standby.port = primary.port
        standby.start()
        until_every(workers, [False, False], "the revocation honoured after the failover")
    finally:
        ended = [worker.stop() for worker in workers]
        standby.remove()
    for returncode, stderr in ended:
        assert returncode == 0 and "Traceback" not in stderr, stderr
