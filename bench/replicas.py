"""Reads on replicas: what the routing and the read-your-writes check cost a read.

    python bench/replicas.py                 # 5 rounds of 300 reads per side
    python bench/replicas.py --short         # 2 rounds of 100, for iteration
    python bench/replicas.py --rounds 8 --reads-per-write 20

A primary and two hot standbys of the bench's own (initdb, pg_basebackup -R) on
free ports of this machine. Three application processes serve the same table
route (an `AuthRouter` with the token check and `DataService.create` /
`DataService.read`), each through httpx's ASGI transport, one request at a time:

- replicas: "Auth" on the primary with both standbys under `replicas`, the
  users' WAL positions in the shared Redis (127.0.0.1:6379);
- replicas-local: the same, the positions kept in the process (`shared_redis: ""`);
- primary: "Auth" on the primary alone.

The mix is read-heavy and reads what was just written: each step a user
creates a row, then reads it back `--reads-per-write` times (the first read
right after the commit). Every read is checked: a 404 or another body is a
stale read. The sides take turns within every round. The table gives per side
the mean and median time of a read, the share of reads that the standbys
served (counted from the statements each engine ran), the stale reads, and the
routing's cost: the mean read time of a replicas side over the primary side's;
measured alone, the time of choosing the server for a read (the user's
position fetched, the replicas' positions compared) as a share of a read; and
what keeping the positions in Redis costs a read as it is served (the `GET`
overlaps the token check's lookup of the user). That last is measured in the
replicas process itself: half its users keep their positions in the process
instead, each step pairs a user of each half (twice the steps, so that its row
has as many reads in Redis as the others' rows), and their creates and reads
take turns; the mean (and median) of each read in Redis less the read in the
process after it. What routing with Redis costs a read is that, plus the
choice with the positions in the process.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import glob

import yaml

PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
REPO = Path(__file__).resolve().parent.parent


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """A PostgreSQL cluster in a temporary folder (run by the user postgres when started as root)."""

    def __init__(self, standby_of=None):
        self.bin = Path(PG_BIN[-1])
        self.folder = Path(tempfile.mkdtemp(prefix="vn-bench-pg-"))
        self.data = self.folder / "data"
        self.port = free_port()
        self.as_owner = ["env", "-u", "LD_PRELOAD"]
        if os.getuid() == 0:
            shutil.chown(self.folder, "postgres")
            self.as_owner += ["runuser", "-u", "postgres", "--"]
        if standby_of is None:
            self.run("initdb", "-D", str(self.data), "-A", "trust", "-U", "postgres", "--no-sync")
        else:
            self.run("pg_basebackup", "-h", "127.0.0.1", "-p", str(standby_of.port), "-U", "postgres",
                     "-D", str(self.data), "-R", "-X", "stream", "--no-sync")
        options = f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.folder} -c fsync=off"
        self.run("pg_ctl", "-D", str(self.data), "-o", options, "-l", str(self.folder / "server.log"), "-w", "start")

    def run(self, tool, *arguments):
        subprocess.run([*self.as_owner, str(self.bin / tool), *arguments], check=True, capture_output=True,
                       timeout=120)

    def psql(self, sql):
        ran = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-tAc", sql],
                             capture_output=True, text=True, timeout=60)
        return ran.stdout.strip() if ran.returncode == 0 else None

    def remove(self):
        if (self.data / "postmaster.pid").exists():
            subprocess.run([*self.as_owner, str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w",
                            "stop"], capture_output=True, timeout=120)
        shutil.rmtree(self.folder, ignore_errors=True)


PACKAGE = {
    "rbapp/__init__.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import SQLModel

        rb_registry = registry()
        setattr(rb_registry, "engine_name", "Auth")


        class RegistryModel(SQLModel, registry=rb_registry):
            ...
    """,
    "rbapp/note.py": """
        from sqlmodel import Field

        from rbapp import RegistryModel


        class BenchNote(RegistryModel, table=True):
            __tablename__ = "rb_note"
            note_id: int = Field(primary_key=True)
            body: str = ""
    """,
    "rbapp/routes.py": """
        from fastapi import Depends
        from sqlmodel.ext.asyncio.session import AsyncSession

        from rbapp.note import BenchNote
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.services.crudhub import DataService
        from varnolith_core.services.loginward import AuthService

        router = AuthRouter(prefix="/rb", db_config_name="Auth")


        @router.post("/note/{key}", auth=False)
        async def add(key: int, body: str, user=Depends(AuthService.get_current_user),
                      db: AsyncSession = Depends(router.get_async_session)):
            await DataService.create(db, model_class=BenchNote, create_model={"note_id": key, "body": body})
            return {"added": key}


        @router.get("/note/{key}", auth=False)
        async def read(key: int, user=Depends(AuthService.get_current_user),
                       db: AsyncSession = Depends(router.get_async_session)):
            row = await DataService.read(db, key, model_class=BenchNote)
            return {"body": row.body}
    """,
}

# A side's process: serves the steps that this process asks for on its standard input, one line each
# ("<first key> <steps> <reads per write> <paired>"), and answers each with a line of JSON. Paired (a side
# with the positions in the shared Redis): each step is two, one of a user whose positions are in Redis
# and one of a user whose positions are kept in the process, their creates and reads taking turns, the
# second's reads timed apart; half the users are of each kind, so each user's positions stay in one place.
WORKER = """
import asyncio
import collections
import json
import sys
import time

import httpx
from sqlalchemy import event
from sqlalchemy.engine import Engine
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.app.lifehost import Application
from varnolith_core.app.callerscope import UserInfo, bind_user_info
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthUser
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService

USERS = [f"bench{n}" for n in range(10)]
statements = collections.Counter()


@event.listens_for(Engine, "before_cursor_execute")
def count(conn, cursor, statement, parameters, context, executemany):
    if "rb_note" in statement and statement.lstrip().upper().startswith("SELECT"):
        statements[conn.engine.url.port] += 1


app = Application()
app.run()


async def seed():
    for number, name in enumerate(USERS):
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            try:
                db.add(AuthUser(user_id=900000 + number, user_name=name, pass_word=AuthService.hash_password("pw")))
                await db.commit()
            except Exception:  # made by the side that started first
                await db.rollback()


async def main():
    async with app.fastapi.router.lifespan_context(app.fastapi):
        await seed()
        transport = httpx.ASGITransport(app=app.fastapi, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
                tokens = [await AuthService.login(db=db, auth_login=AuthLogin(user_name=name, pass_word="pw"))
                          for name in USERS]
            headers = [{"Authorization": "Bearer " + token} for token in tokens]
            print("@@" + json.dumps({"ready": True}), flush=True)
            replicas = DatabaseEngine().get_replica_set("Auth")
            shared = replicas.shared_redis if replicas is not None else None
            for line in sys.stdin:
                first, steps, per_write, paired = map(int, line.split())
                statements.clear()
                times, in_process, stale = [], [], 0
                kinds = (False, True) if paired else (False,)
                for step in range(0, steps, len(kinds)):
                    # (key, user, whether its positions are kept in the process) of each kind
                    turns = [(first + step + n, headers[(step + n) % len(headers)], local)
                             for n, local in enumerate(kinds)]
                    for key, user, local in turns:
                        if paired:
                            replicas.shared_redis = None if local else shared
                        created = await client.post(f"/rb/note/{key}", params={"body": f"b{key}"}, headers=user)
                        assert created.status_code == 200, created.text
                    for _ in range(per_write):
                        for key, user, local in turns:
                            if paired:
                                replicas.shared_redis = None if local else shared
                            started = time.perf_counter()
                            reply = await client.get(f"/rb/note/{key}", headers=user)
                            (in_process if local else times).append(time.perf_counter() - started)
                            if reply.status_code != 200 or reply.json().get("body") != f"b{key}":
                                stale += 1
                if paired:
                    replicas.shared_redis = shared
                choose = None
                if replicas is not None:
                    # the choice alone, for a user with a recorded write, as a read makes it
                    bind_user_info(UserInfo(USERS[0], None))
                    from varnolith_core.engine.replicaroute import user_key
                    who = user_key()
                    rounds = 2000
                    started = time.perf_counter()
                    for _ in range(rounds):
                        await replicas.choose(who)
                    choose = (time.perf_counter() - started) / rounds
                print("@@" + json.dumps({"times": times, "in_process": in_process, "stale": stale,
                                         "statements": dict(statements), "choose": choose}), flush=True)


asyncio.run(main())
"""


def settings(primary, standbys, shared_redis, instance):
    auth = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": primary.port,
            "username": "postgres", "database": "postgres", "engine_args": {"pool_size": 5}}
    if standbys:
        auth["replicas"] = [{"port": standby.port} for standby in standbys]
    storage = {"database": [auth], "redis": [{"name": "default", "host": "127.0.0.1", "port": 6379, "db": 0}],
               "disk": []}
    if not shared_redis:
        storage["shared_redis"] = ""
    return {"SmartKelvor": {
        "environment": {"model": "dev", "logging_level": "WARNING"},
        "webapp": {"name": "replicas bench", "version": "0.0.1", "workers": 1},
        "storage": storage,
        "auth": {"token_jwt_secret_key": "bench-secret-key-of-the-replicas-bench", "token_jwt_expire_minutes": 600,
                 "default_admin_password": "bench-admin-password", "tenant": {"enabled": False},
                 "default_admin_users": ["admin"], "default_admin_roles": ["admin"], "rebuild_auth_rule": True},
        "routers": [{"name": "rbapp", "enabled": True}],
        "generate_snowflake": {"instance_id": instance, "epoch_time": 1704067200000},
    }}


class Side:
    def __init__(self, name, root, config):
        self.name = name
        folder = root / name
        (folder / "config" / "casbin").mkdir(parents=True)
        (folder / "data").mkdir()
        (folder / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
        shutil.copy(REPO / "config" / "casbin" / "model.conf", folder / "config" / "casbin" / "model.conf")
        (folder / "config" / "settingsload.yaml").write_text(yaml.safe_dump(config, allow_unicode=True))
        for path, source in PACKAGE.items():
            (folder / path).parent.mkdir(parents=True, exist_ok=True)
            (folder / path).write_text(textwrap.dedent(source))
        self.log = (root / f"{name}.log").open("w")
        self.process = subprocess.Popen([sys.executable, "-c", WORKER], cwd=folder, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.answer()

    def answer(self):
        while True:
            line = self.process.stdout.readline()
            if not line:
                self.log.flush()
                raise RuntimeError(f"{self.name} ended:\n" + Path(self.log.name).read_text()[-3000:])
            if line.startswith("@@"):
                return json.loads(line[2:])

    def run(self, first, steps, per_write, paired=False):
        self.process.stdin.write(f"{first} {steps} {per_write} {int(paired)}\n")
        self.process.stdin.flush()
        return self.answer()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--short", action="store_true", help="2 rounds of 100 reads per side")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=300, help="reads per side and round")
    parser.add_argument("--reads-per-write", type=int, default=10)
    args = parser.parse_args()
    if args.short:
        args.rounds, args.reads = 2, 100
    if not PG_BIN:
        sys.exit("no PostgreSQL server programs on this machine")
    root = Path(tempfile.mkdtemp(prefix="vn-bench-replicas-"))
    clusters, sides = [], {}
    try:
        clusters.append(Cluster())
        clusters += [Cluster(standby_of=clusters[0]) for _ in range(2)]
        primary, standbys = clusters[0], clusters[1:]
        for standby in standbys:
            while standby.psql("SELECT pg_is_in_recovery()") != "t":
                time.sleep(0.2)
        # the first side creates the tables, the administrator and the users; the others find them
        for instance, (name, replicas, shared) in enumerate((("replicas", standbys, True),
                                                             ("replicas-local", standbys, False),
                                                             ("primary", [], True)), 1):
            sides[name] = Side(name, root, settings(primary, replicas, shared, instance))
        steps = max(1, args.reads // args.reads_per_write)
        steps += steps % 2  # an even number: the paired side's users stay with their half
        paired = {"replicas"}
        results = {name: [] for name in sides}
        key = 1

        def run(name):
            nonlocal key
            count = steps * 2 if name in paired else steps
            answer = sides[name].run(key, count, args.reads_per_write, name in paired)
            key += count
            return answer

        for name in sides:  # warm-up
            run(name)
        for round_ in range(args.rounds):
            order = list(sides) if round_ % 2 == 0 else list(sides)[::-1]
            for name in order:
                results[name].append(run(name))
            print(f"  round {round_ + 1}/{args.rounds} done", file=sys.stderr)
        standby_ports = {str(standby.port) for standby in standbys}
        base = statistics.mean(t for r in results["primary"] for t in r["times"])
        print("| side | reads | mean ms | median ms | read by standbys | stale | mean over primary's | choice alone "
              "| Redis on a read: mean (median) |")
        print("|---|---|---|---|---|---|---|---|---|")
        local_choice = None
        for name, runs in results.items():
            times = [t for r in runs for t in r["times"]]
            in_process = [t for r in runs for t in r["in_process"]]
            counted = sum(n for r in runs for n in r["statements"].values())
            on_standbys = sum(n for r in runs for port, n in r["statements"].items() if port in standby_ports)
            chosen = [r["choose"] for r in runs if r["choose"] is not None]
            choice = (f"{statistics.median(chosen) * 1e6:.0f} µs = {statistics.median(chosen) / statistics.mean(times):.1%}"
                      if chosen else "-")
            if name == "replicas-local" and chosen:
                local_choice = statistics.median(chosen)
            redis = "-"
            if in_process:
                # each read in Redis against the read in the process that followed it
                differences = [a - b for a, b in zip(times, in_process)]
                extra, extra_median = statistics.mean(differences), statistics.median(differences)
                redis = (f"{extra * 1e6:+.0f} µs = {extra / statistics.mean(times):+.1%} "
                         f"({extra_median * 1e6:+.0f} µs = {extra_median / statistics.median(times):+.1%})")
                cost = (extra, extra_median, statistics.mean(times), statistics.median(times))
            print(f"| {name} | {len(times)} | {statistics.mean(times) * 1e3:.3f} | {statistics.median(times) * 1e3:.3f} | "
                  f"{on_standbys / counted:.1%} | {sum(r['stale'] for r in runs)} | "
                  f"{statistics.mean(times) / base - 1:+.1%} | {choice} | {redis} |")
        if local_choice is not None and paired & set(results):
            extra, extra_median, mean, median = cost
            print(f"\nrouting with the positions in Redis costs a read {(extra + local_choice) * 1e6:.0f} µs = "
                  f"{(extra + local_choice) / mean:.1%} of its mean "
                  f"({(extra_median + local_choice) * 1e6:.0f} µs = {(extra_median + local_choice) / median:.1%} "
                  f"of its median): Redis on a read plus the choice in the process")
    finally:
        for side in sides.values():
            try:
                side.stop()
            except Exception:
                side.process.kill()
        for cluster in clusters:
            cluster.remove()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
