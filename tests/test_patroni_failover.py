"""PostgreSQL under Patroni, as it is deployed: an etcd of the test's own and two Patroni nodes with
synchronous mode on, every process on free ports and in temporary folders. The shop is served by uvicorn
with two workers, its data sources naming both nodes with target_session_attrs=read-write, while several
clients keep creating items. A switchover and then a failover (the leader's Patroni and PostgreSQL killed
at once, as when its host is lost) answer no 500; every acknowledged create is stored once, none lost;
the creates are answered 200 again once the new leader serves, and a policy change made there is honoured
by every worker."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import psycopg2
import pytest
import yaml

from conftest import DEFAULT_SETTINGS, PG_BIN, SNOWFLAKE, free_port, make_project, settings
from test_several_workers import FILES, Server

pytestmark = pytest.mark.once

WORKERS = 2
CLIENTS = 6
# Patroni's timing: the leader key lasts TTL s unless renewed; each node acts every LOOP_WAIT s. A leader
# that dies is replaced within about TTL + LOOP_WAIT s (20 s is the least TTL Patroni takes).
TTL, LOOP_WAIT, RETRY_TIMEOUT = 20, 2, 5
# The interpreter of Patroni. PostgreSQL refuses to run as root, so as root the test runs Patroni as the user
# postgres, from the virtual environment of the system's interpreter that scripts/test makes where that user
# reaches it (the suite's interpreter may lie in root's home, out of its reach).
PATRONI_PYTHON = os.environ.get("PATRONI_VENV", "/opt/varnolith-patroni") + "/bin/python" if os.getuid() == 0 \
    else sys.executable
# a generous bound on every wait, so that the test ends on a machine however loaded
BOUND = 90

ROUTES = """
    import os

    from fastapi import Depends

    from shop.item import Item
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.services.policydesk import PermissionService

    router = AuthRouter(prefix="/shop", default_role="clerk", auth_obj="item", db_config_name="Main")


    @router.post("/items", auth=False)
    async def create(name: str, db=Depends(router.get_async_session)):
        item = Item(name=name)
        drawn = item.id
        db.add(item)
        await db.commit()
        return {"id": drawn, "pid": os.getpid()}


    @router.get("/items", auth_act="read")  # declares the permission of the role clerk
    async def listed():
        return {"items": []}


    @router.get("/allowed", auth=False)
    def allowed(user: str):
        return {"allowed": PermissionService()._enforcer.enforce(f"user::{user}", "item", "read"),
                "pid": os.getpid()}


    @router.post("/grant", auth=False)
    async def grant(user: str):
        await PermissionService().add_role_for_user(user=user, role="clerk")
        return {"pid": os.getpid()}
"""


def wait_for(condition, what, seconds=BOUND):
    """Waits until condition() is true; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while not (found := condition()):
        assert time.monotonic() < deadline, f"not within {seconds} s: {what}"
        time.sleep(0.1)
    return found


def as_owner_options():
    """Popen options that run a program as the user postgres when the tests run as root (PostgreSQL
    refuses to run as root), without the libraries that a sanitizer run preloads."""
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    if os.getuid() != 0:
        return {"env": env}
    owner = pwd.getpwnam("postgres")
    return {"env": {**env, "HOME": owner.pw_dir, "USER": "postgres"}, "user": owner.pw_uid,
            "group": owner.pw_gid, "extra_groups": []}


def end_group(process):
    """Kills the process group of `process` (the program and whatever it started there) and reaps it."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait(timeout=60)


class Etcd:
    def __init__(self, folder):
        self.client, peer = free_port(), free_port()
        self.log = (folder / "etcd.log").open("w")
        self.process = subprocess.Popen(
            [shutil.which("etcd") or "/usr/bin/etcd", "--name", "etcd0", "--data-dir", str(folder / "etcd"),
             "--listen-client-urls", f"http://127.0.0.1:{self.client}",
             "--advertise-client-urls", f"http://127.0.0.1:{self.client}",
             "--listen-peer-urls", f"http://127.0.0.1:{peer}",
             "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
             "--initial-cluster", f"etcd0=http://127.0.0.1:{peer}", "--initial-cluster-state", "new"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def healthy(self):
        assert self.process.poll() is None, "etcd ended"
        try:
            return httpx.get(f"http://127.0.0.1:{self.client}/health", timeout=5).json().get("health") == "true"
        except httpx.HTTPError:
            return False

    def stop(self):
        end_group(self.process)
        self.log.close()


class Node:
    """One Patroni node and the PostgreSQL it runs, in a folder of its own."""

    def __init__(self, name, folder, scope, etcd):
        self.name, self.folder = name, folder
        self.port, self.rest_port = free_port(), free_port()
        self.rest = f"http://127.0.0.1:{self.rest_port}"
        self.data = folder / "data"
        self.bin = Path(PG_BIN[-1])
        folder.mkdir()
        config = {
            "scope": scope, "namespace": "/varnolith-tests/", "name": name,
            "restapi": {"listen": f"127.0.0.1:{self.rest_port}", "connect_address": f"127.0.0.1:{self.rest_port}"},
            "etcd3": {"hosts": [f"127.0.0.1:{etcd.client}"]},
            "bootstrap": {
                "dcs": {"ttl": TTL, "loop_wait": LOOP_WAIT, "retry_timeout": RETRY_TIMEOUT,
                        "synchronous_mode": True, "maximum_lag_on_failover": 1048576,
                        "postgresql": {"use_pg_rewind": False, "parameters": {"max_connections": 100}}},
                "initdb": [{"encoding": "UTF8"}, {"auth": "trust"}],
            },
            "postgresql": {
                "listen": f"127.0.0.1:{self.port}", "connect_address": f"127.0.0.1:{self.port}",
                "data_dir": str(self.data), "bin_dir": str(self.bin), "pgpass": str(folder / "pgpass"),
                "authentication": {"superuser": {"username": "postgres"}, "replication": {"username": "postgres"}},
                "pg_hba": ["local all all trust", "host all all 127.0.0.1/32 trust",
                           "host replication all 127.0.0.1/32 trust"],
                "parameters": {"unix_socket_directories": str(folder), "fsync": "off"},
            },
        }
        (folder / "patroni.yml").write_text(yaml.safe_dump(config), encoding="utf-8")
        self.options = as_owner_options()
        if os.getuid() == 0:
            shutil.chown(folder, "postgres", "postgres")
        self.log = (folder / "patroni.log").open("w")
        self.process = subprocess.Popen([PATRONI_PYTHON, "-m", "patroni", str(folder / "patroni.yml")], cwd=folder,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
                                        **self.options)

    def get(self, path):
        """The status and JSON body of Patroni's REST API at `path`; (None, None) when it does not answer."""
        try:
            reply = httpx.get(self.rest + path, timeout=5)
        except httpx.HTTPError:
            return None, None
        try:
            return reply.status_code, reply.json()
        except ValueError:
            return reply.status_code, None

    def kill(self):
        """The node lost at once: its Patroni killed (SIGKILL), its PostgreSQL stopped without a checkpoint."""
        end_group(self.process)
        self.stop_postgres()

    def stop_postgres(self):
        pid_file = self.data / "postmaster.pid"
        if not pid_file.exists():
            return
        stopped = subprocess.run([str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w", "stop"],
                                 capture_output=True, timeout=120, **self.options)
        if stopped.returncode != 0:  # a postmaster that pg_ctl could not stop: it and its backends killed
            try:
                os.killpg(int(pid_file.read_text().split()[0]), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError, ValueError, IndexError):
                pass

    def stop(self):
        self.kill()
        self.log.close()


def cluster_state(node):
    """{member name: (role, state)} from Patroni's /cluster, asked of `node`."""
    status, body = node.get("/cluster")
    if status != 200 or not body:
        return {}
    return {member["name"]: (member.get("role"), member.get("state")) for member in body.get("members", [])}


def serving(leader, sync_standby):
    """`leader` leads and `sync_standby` streams from it as the synchronous standby (Patroni's /leader and
    /replica of each, and /cluster)."""
    return (leader.get("/leader")[0] == 200 and sync_standby.get("/replica")[0] == 200
            and cluster_state(sync_standby) == {leader.name: ("leader", "running"),
                                                sync_standby.name: ("sync_standby", "streaming")})


@pytest.fixture
def patroni_pair():
    """etcd and two Patroni nodes (synchronous mode) of this test's own, a leader and its synchronous standby
    streaming; every process they started is ended afterwards, also on a failure."""
    if not PG_BIN:
        pytest.skip("no PostgreSQL server programs on this machine")
    if not (shutil.which("etcd") or os.path.exists("/usr/bin/etcd")):
        pytest.skip("no etcd on this machine (scripts/test installs etcd-server)")
    if not os.path.exists(PATRONI_PYTHON):
        pytest.skip(f"no {PATRONI_PYTHON} (scripts/test makes it)")
    folder = Path(tempfile.mkdtemp(prefix="vn-patroni-"))
    os.chmod(folder, 0o755)
    etcd, nodes = Etcd(folder), []
    try:
        wait_for(etcd.healthy, "etcd serves")
        scope = f"vn-{uuid.uuid4().hex[:8]}"
        nodes.extend(Node(f"node{i}", folder / f"node{i}", scope, etcd) for i in range(2))

        def paired():
            for node in nodes:
                assert node.process.poll() is None, (node.folder / "patroni.log").read_text()[-3000:]
            leader = [node for node in nodes if node.get("/leader")[0] == 200]
            if len(leader) != 1:
                return None
            standby, = (node for node in nodes if node is not leader[0])
            return serving(leader[0], standby) and (leader[0], standby)

        yield wait_for(paired, "a leader and its synchronous standby streaming", seconds=2 * BOUND)
    finally:
        for node in nodes:
            node.stop()
        etcd.stop()
        shutil.rmtree(folder, ignore_errors=True)


def both_nodes(nodes):
    """Settings of the shop: "Auth" and "Main" on both nodes with target_session_attrs=read-write (the
    order of the hosts does not matter), the instance id leased in "Auth", the policy's notices through
    LISTEN/NOTIFY there."""
    ports = [node.port for node in nodes]
    source = {"name": "Auth",
              "url": "postgresql+psycopg2://postgres@/postgres?host=127.0.0.1,127.0.0.1"
                     f"&port={ports[0]},{ports[1]}&target_session_attrs=read-write",
              "async_url": f"postgresql+asyncpg://postgres@/postgres?host=127.0.0.1:{ports[0]}"
                           f"&host=127.0.0.1:{ports[1]}&target_session_attrs=read-write",
              "connect_args": {"connect_timeout": 5}, "async_connect_args": {"timeout": 5, "command_timeout": 30},
              "engine_args": {"pool_pre_ping": True}}
    return settings(environment={**DEFAULT_SETTINGS["environment"], "logging_level": "INFO"},
                    storage={"database": [source, {**source, "name": "Main"}], "redis": [], "disk": []},
                    routers=[{"name": "shop"}], generate_snowflake={**SNOWFLAKE})


class Load:
    """CLIENTS threads creating items with names of their own, each request on a new connection (so that
    they spread over the workers), until stopped; every reply is kept as
    (started, ended, status, Retry-After, name, id)."""

    def __init__(self, base):
        self.base = base
        self.replies = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._create, args=(client,), daemon=True) for client in range(CLIENTS)]
        for thread in self.threads:
            thread.start()

    def _create(self, client):
        count = 0
        while not self.stopping.is_set():
            name = f"c{client}-{count}"
            count += 1
            started = time.monotonic()
            try:
                reply = httpx.post(f"{self.base}/shop/items", params={"name": name}, timeout=60)
                status, retry_after = reply.status_code, reply.headers.get("retry-after")
                drawn = reply.json()["id"] if status == 200 else None
            except httpx.HTTPError as error:  # the server itself out of reach: no reply at all
                status, retry_after, drawn = repr(error), None, None
            with self.lock:
                self.replies.append((started, time.monotonic(), status, retry_after, name, drawn))

    def since(self, moment):
        with self.lock:
            return [reply for reply in self.replies if reply[0] >= moment]

    def served_since(self, moment, count=30):
        """`count` creates acknowledged, started after `moment` and after the last one refused since it."""
        replies = sorted(self.since(moment))
        refused = [reply[0] for reply in replies if reply[2] != 200]
        after = [reply for reply in replies if reply[2] == 200 and (not refused or reply[0] > refused[-1])]
        return len(after) >= count

    def outage(self, moment, until):
        """Of the replies to creates started from `moment` to `until`: how many were refused, and the
        seconds from `moment` to the first acknowledged create after the last refused one."""
        replies = sorted(reply for reply in self.since(moment) if reply[0] < until)
        refused = [reply for reply in replies if reply[2] != 200]
        if not refused:
            return 0, 0.0
        back = min(reply[1] for reply in replies if reply[2] == 200 and reply[0] > refused[-1][0])
        return len(refused), round(back - moment, 1)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=BOUND)


def stored_items(node):
    with psycopg2.connect(host="127.0.0.1", port=node.port, user="postgres", dbname="postgres",
                          connect_timeout=10) as connection, connection.cursor() as cursor:
        cursor.execute("SELECT name, id FROM item")
        rows = cursor.fetchall()
    connection.close()
    return rows


def listening(node):
    """How many sessions on `node` listen for notices."""
    with psycopg2.connect(host="127.0.0.1", port=node.port, user="postgres", dbname="postgres",
                          connect_timeout=10) as connection, connection.cursor() as cursor:
        cursor.execute("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN %'")
        (count,), = cursor.fetchall()
    connection.close()
    return count


def every_worker_answers(server, user, expected):
    """Whether every worker, asked many times over on new connections, answers `expected` for `user`."""

    def one(_):
        return httpx.get(f"{server.base}/shop/allowed", params={"user": user}, timeout=60).json()

    with ThreadPoolExecutor(16) as pool:
        replies = list(pool.map(one, range(32)))
    if any(reply["allowed"] is not expected for reply in replies):
        return False
    return len({reply["pid"] for reply in replies}) == WORKERS


def test_a_switchover_and_a_failover_under_patroni_lose_no_acknowledged_create(patroni_pair, tmp_path):
    leader, standby = patroni_pair
    folder = make_project(tmp_path / "shop", both_nodes([standby, leader]))
    for path, source in {**FILES, "shop/routes.py": ROUTES}.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_text(textwrap.dedent(source), encoding="utf-8")
    server = Server(folder, tmp_path / "server.log", WORKERS)
    load = None
    figures = {}
    try:
        server.wait_started()
        load = Load(server.base)
        began = time.monotonic()
        wait_for(lambda: load.served_since(began), "creates acknowledged before the switchover")

        # (a) a switchover, asked of Patroni's REST API: it answers once the candidate leads
        switched = time.monotonic()
        reply = httpx.post(leader.rest + "/switchover", json={"leader": leader.name, "candidate": standby.name},
                           timeout=BOUND)
        assert reply.status_code == 200, reply.text
        leader, standby = standby, leader
        wait_for(lambda: serving(leader, standby), "the old leader streaming from the new one")
        wait_for(lambda: load.served_since(switched), "creates acknowledged again after the switchover")

        # (b) a failover: the leader's host lost, its Patroni and PostgreSQL killed at once
        failed = time.monotonic()
        figures["switchover"] = load.outage(switched, failed)
        leader.kill()
        leader = standby
        wait_for(lambda: leader.get("/leader")[0] == 200, "the standby leads", seconds=TTL + LOOP_WAIT + BOUND)
        figures["leader after the failover"] = round(time.monotonic() - failed, 1)
        wait_for(lambda: load.served_since(failed), "creates acknowledged again after the failover")
        load.stop()
        figures["failover"] = load.outage(failed, time.monotonic())

        # every worker listens for the policy's notices on the new leader again; a policy change made there
        # through one worker is honoured by every worker
        wait_for(lambda: listening(leader) == WORKERS, "the policy's notices listened for on the new leader")
        wait_for(lambda: every_worker_answers(server, "carol", False), "every worker answered")
        httpx.post(f"{server.base}/shop/grant", params={"user": "carol"}, timeout=60).raise_for_status()
        wait_for(lambda: every_worker_answers(server, "carol", True), "the grant honoured by every worker")
    finally:
        if load is not None:
            load.stop()
        output = server.stop()
    print("\nmeasured (refused creates, seconds until acknowledged again):", figures)

    replies = load.replies
    statuses = {reply[2] for reply in replies}
    assert statuses <= {200, 503}, [reply for reply in replies if reply[2] not in (200, 503)][:5]
    assert [reply for reply in replies if reply[2] == 503 and reply[3] is None] == []
    acknowledged = {reply[4]: reply[5] for reply in replies if reply[2] == 200}
    assert len(set(acknowledged.values())) == len(acknowledged)  # ids unique
    stored = stored_items(leader)
    names = [name for name, _ in stored]
    assert len(names) == len(set(names))  # nothing stored twice
    stored = dict(stored)
    # every acknowledged create stored, with the id it answered: none lost with synchronous mode
    assert {name: drawn for name, drawn in acknowledged.items() if stored.get(name) != drawn} == {}
    assert "Traceback" not in output and not re.findall(r"^(SmartKelvor:)?(ERROR|CRITICAL)", output, re.MULTILINE), \
        output[-5000:]
