"""Unique identifiers: the shared generator, its source and the package root's offer."""

import enum
import json
import signal
import socket
import subprocess
import sys
import threading
import textwrap
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest
import yaml

import varnolith_core
from conftest import DEFAULT_SETTINGS, SNOWFLAKE, pg_auth, settings
from varnolith_core.utils import serialmint
from varnolith_core.utils.base.snowflake import SnowflakeGenerator
from varnolith_core.utils.serialmint import GenerateUniqueIDUtil, get_primary_id, get_primary_str


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Level(enum.IntEnum):
    ONE = 1


@pytest.fixture
def source(monkeypatch):
    """Replaces the shared generator's source with the given values."""

    def use(values):
        monkeypatch.setattr(serialmint.generate_unique_util, "generator", values)

    return use


def draw_in_threads(draw, threads=8, per_thread=3000):
    start = threading.Barrier(threads)

    def work(_):
        start.wait()
        return [draw() for _ in range(per_thread)]

    with ThreadPoolExecutor(threads) as pool:
        return [value for chunk in pool.map(work, range(threads)) for value in chunk]


class TestSingleton:
    def test_every_construction_returns_the_shared_instance(self):
        assert GenerateUniqueIDUtil() is serialmint.generate_unique_util
        assert GenerateUniqueIDUtil() is GenerateUniqueIDUtil._instance
        assert isinstance(GenerateUniqueIDUtil._lock, type(threading.Lock()))

    def test_the_source_is_built_once_from_the_settings(self, monkeypatch):
        built = []
        monkeypatch.setattr(serialmint, "SnowflakeGenerator", lambda **kw: built.append(kw))
        generator = serialmint.generate_unique_util.generator
        GenerateUniqueIDUtil()
        assert built == []
        assert serialmint.generate_unique_util.generator is generator
        assert isinstance(generator, SnowflakeGenerator)

    def test_load_builds_the_source_with_the_two_settings(self, monkeypatch):
        built = []
        monkeypatch.setattr(serialmint, "SnowflakeGenerator", lambda **kw: built.append(kw) or "source")
        bare = object.__new__(GenerateUniqueIDUtil)
        assert bare.__load__() is None
        assert bare.generator == "source"
        snowflake = DEFAULT_SETTINGS["generate_snowflake"]
        assert built == [{"instance": snowflake["instance_id"], "epoch": snowflake["epoch_time"]}]

    def test_a_failed_load_leaves_the_instance_and_releases_the_lock(self):
        loads = []

        class Flaky(GenerateUniqueIDUtil):
            _instance = None
            _lock = threading.Lock()

            def __load__(self):
                loads.append(self)
                raise RuntimeError("no source")

        with pytest.raises(RuntimeError, match="no source"):
            Flaky()
        assert not Flaky._lock.locked()
        half_built = Flaky._instance
        assert loads == [half_built]
        assert Flaky() is half_built and loads == [half_built]

    def test_the_instance_is_stored_before_it_loads(self):
        seen = []

        class Nested(GenerateUniqueIDUtil):
            _instance = None
            _lock = threading.Lock()

            def __load__(self):
                seen.append(type(self)() is self)  # no wait on the lock held by this very construction

        instance = Nested()
        assert seen == [True] and Nested() is instance


class TestIdentifiers:
    def test_successive_identifiers_differ(self):
        first, second = get_primary_id(), get_primary_id()
        text = get_primary_str()
        assert type(first) is int and type(second) is int and first != second
        assert type(text) is str and text == str(int(text)) and int(text) not in (first, second)
        assert type(serialmint.generate_unique_util.generate_id()) is int

    def test_each_call_draws_exactly_one_value(self, source):
        source(iter([5, 6, 7, 8]))
        assert get_primary_id() == 5
        assert get_primary_str() == "6"
        assert serialmint.generate_unique_util.generate_id() == 7
        assert GenerateUniqueIDUtil().generate_id() == 8

    def test_none_from_the_source_is_passed_on(self, source):
        source(iter([None, None]))
        assert get_primary_id() is None
        assert get_primary_str() == "None"

    @pytest.mark.parametrize("value, kind", [(True, "bool"), (Level.ONE, "Level"), (1.0, "float"), ("1", "str")])
    def test_a_value_of_another_type_is_refused(self, source, value, kind):
        source(iter([value] * 3))
        for draw in (get_primary_id, get_primary_str, serialmint.generate_unique_util.generate_id):
            with pytest.raises(TypeError) as raised:
                draw()
            assert str(raised.value) == f"Expected int, got {kind}"

    def test_get_primary_id_checks_what_the_generator_gives(self, monkeypatch):
        class Lying:
            def generate_id(self):
                return True

        monkeypatch.setattr(serialmint, "generate_unique_util", Lying())
        with pytest.raises(TypeError, match="Expected int, got bool"):
            get_primary_id()

    def test_source_failures_reach_the_caller(self, source):
        source([1, 2])  # iterable, but no iterator
        with pytest.raises(TypeError, match="not an iterator"):
            get_primary_id()
        source(iter([]))
        with pytest.raises(StopIteration):
            get_primary_str()

    def test_distinct_across_threads(self):
        drawn = draw_in_threads(get_primary_id, per_thread=2000) + draw_in_threads(get_primary_str, per_thread=500)
        assert all(type(v) is int for v in drawn[:16000])
        assert len(set(map(int, drawn))) == len(drawn)

    def test_the_package_root_offers_get_primary_id(self):
        assert varnolith_core.get_primary_id is get_primary_id
        from varnolith_core import get_primary_id as from_root

        assert from_root is get_primary_id


class TestSnowflakeGenerator:
    def test_an_iterator_of_distinct_exact_ints(self):
        generator = SnowflakeGenerator(instance=3, epoch=1704067200000)
        assert iter(generator) is generator
        values = [next(generator) for _ in range(10000)]
        assert all(type(v) is int and v > 0 for v in values)
        assert len(set(values)) == len(values)
        assert values == sorted(values)

    def test_distinct_when_several_threads_draw_at_once(self):
        generator = SnowflakeGenerator(instance=1, epoch=0)
        values = draw_in_threads(lambda: next(generator))
        assert all(type(v) is int for v in values)
        assert len(set(values)) == len(values)

    def test_instances_never_collide(self):
        a = SnowflakeGenerator(instance=1, epoch=0)
        b = SnowflakeGenerator(instance=2, epoch=0)
        assert not {next(a) for _ in range(2000)} & {next(b) for _ in range(2000)}

    @pytest.mark.parametrize("instance, epoch", [(-1, 0), (1024, 0), (True, 0), ("1", 0), (1, -5), (1, 1.5)])
    def test_refuses_bad_settings(self, instance, epoch):
        with pytest.raises(ValueError):
            SnowflakeGenerator(instance=instance, epoch=epoch)


class TestImport:
    def test_settings_the_source_cannot_use_fail_the_import(self, run_python):
        ran = run_python(
            """
            try:
                import varnolith_core.utils.serialmint
            except Exception as exc:
                print(type(exc).__name__)
            """,
            settings(generate_snowflake={"instance_id": 5000}),
        ).check()
        assert ran.stdout.strip() == "ValueError"

    # the section's fields all have defaults: left out, or left empty, it means them; without an
    # instance id pinned, the process draws nothing before it leased one at start
    @pytest.mark.parametrize("section", ["", "  generate_snowflake:\n"], ids=["no-section", "empty-section"])
    def test_a_missing_section_means_its_defaults(self, run_python, section):
        text = yaml.safe_dump({"SmartKelvor": settings(generate_snowflake=None)}, allow_unicode=True) + section
        ran = run_python(
            """
            from varnolith_core.config.settingsload import AppConfig
            from varnolith_core.utils.serialmint import generate_unique_util, get_primary_id
            settings = AppConfig.generate_snowflake
            print(settings.instance_id, settings.epoch_time, generate_unique_util.generator)
            try:
                get_primary_id()
            except RuntimeError as refused:
                print(refused)
            """,
            raw_yaml=text,
        ).check()
        assert ran.stdout.splitlines() == [
            "None 1704067200000 None",
            "实例 ID 未分配: 应用启动时 (lifespan) 租用一个，或在 generate_snowflake.instance_id 中固定一个"]

    def test_identifiers_through_the_package_root_in_a_fresh_process(self, run_python):
        ran = run_python(
            """
            import sys
            import varnolith_core
            assert "varnolith_core.config.settingsload" not in sys.modules
            from varnolith_core import get_primary_id
            ids = {get_primary_id() for _ in range(1000)}
            print(len(ids), "varnolith_core.config.settingsload" in sys.modules)
            """,
            settings(generate_snowflake={"instance_id": 7, **SNOWFLAKE}),
        ).check()
        assert ran.stdout.split() == ["1000", "True"]


# ---- instance ids leased from a store every process shares ------------------------------------------

REDIS = {"name": "shared", "host": "127.0.0.1", "port": 6379, "db": 0}


def leased_settings(store, pg_database=None, pinned=None, **storage):
    """Settings without a pinned instance id (or with `pinned`); the leases on the lease table of "Auth"
    (SQLite or a PostgreSQL database of the test's own), with a shared Redis configured or not ("redis":
    SQLite and the Redis, which holds no lease)."""
    auth = pg_auth(pg_database()) if store == "postgresql" else {"name": "Auth", "dialect": "sqlite",
                                                                   "database": "data/auth.db"}
    pinning = {} if pinned is None else {"instance_id": pinned}
    return settings(generate_snowflake={**SNOWFLAKE, **pinning},
                    storage={"database": [auth], "redis": [REDIS] if store == "redis" else [], "disk": [],
                             **storage})


# Instance ids held before the lease by other processes, as rows of the lease table, with an end ahead
# ("live") or past ("expired"). The Redis, where one is configured, never holds a lease.
# The end of every script on HOLD: runs its main(), then removes the lease keys it left on Redis.
RUN_MAIN = """

try:
    asyncio.run(main())
finally:
    for key in shared.keys(prefix + "*"):
        shared.delete(key)
"""

# The start of a script that counts the pauses its process takes.
PAUSES = """
import asyncio
import contextlib


# the pauses the process takes (asyncio.sleep) inside the block: what it waits for besides the database
@contextlib.contextmanager
def pauses():
    taken, sleep = [], asyncio.sleep

    async def pause(delay, *args, **kwargs):
        taken.append(delay)
        return await sleep(delay, *args, **kwargs)

    asyncio.sleep = pause
    try:
        yield taken
    finally:
        asyncio.sleep = sleep
"""

HOLD = PAUSES + """
import time

import redis
from sqlalchemy import delete, insert

from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.portal_auth.entity_table.auth_rule import AuthInstanceLease
from varnolith_core.utils.serialmint import generate_unique_util, get_primary_id

HELD = {held!r}
STORE = {store!r}
engine = PermissionEngine()
prefix = f"varnolith:{{engine.store_namespace()}}:instance:"
shared = redis.Redis(host="127.0.0.1", port=6379)


async def hold():
    now = int(time.time() * 1000)
    ends = {{instance: now + (60000 if state == "live" else -1000) for instance, state in HELD.items()}}
    await engine.check_table()
    rows = [{{"instance_id": instance, "owner": "other:1:x", "expires_at": end}} for instance, end in ends.items()]
    if rows:
        async with engine.engine.begin() as connection:
            await connection.execute(insert(AuthInstanceLease), rows)


# waits until condition() holds, at most 40 s
async def until(condition, what):
    deadline = time.monotonic() + 40
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.05)


# the instance ids this process holds a lease of, with the seconds each lease has left
async def held_here():
    now = time.time() * 1000
    assert not shared.keys(prefix + "*")  # nothing of the leases on Redis
    async with engine.engine.connect() as connection:
        rows = (await connection.execute(AuthInstanceLease.__table__.select())).all()
    return {{row.instance_id: (row.expires_at - now) / 1000 for row in rows if row.owner != "other:1:x"}}


async def holders():
    return sorted(await held_here())


def refused():
    try:
        get_primary_id()
    except RuntimeError as error:
        return str(error)
"""

LEASE = HOLD + """

async def main():
    await hold()
    try:
        with pauses() as waited:
            await generate_unique_util.lease_instance()
    except RuntimeError as error:
        emit(["refused", str(error), refused()])
        return
    drawn = get_primary_id()
    held = await held_here()
    emit(["leased", generate_unique_util.instance_id, (drawn >> 12) & 1023, sorted(held), max(held.values()), waited])
    await generate_unique_util.release_instance()
    emit([await held_here(), refused()])

""" + RUN_MAIN

def errors_logged(ran):
    """The ERROR lines of the package logger, without their marks."""
    return [message.strip("❌ ") for message in ran.messages("ERROR")]


NOT_LEASED = "实例 ID 未分配: 应用启动时 (lifespan) 租用一个，或在 generate_snowflake.instance_id 中固定一个"
ALL_HELD = {instance: "live" for instance in range(1024)}

# other processes' leases, the instance id this process leases (None: it gets none)
LEASES = {
    "a store holding none": ({}, 0),
    "the lowest free id": ({0: "live", 1: "live"}, 2),
    "a lease that ran out is taken over": ({0: "expired", 1: "live"}, 0),
    "one between live ones": ({0: "live", 1: "expired", 2: "live"}, 1),
    "every id held": (ALL_HELD, None),
}


@pytest.mark.parametrize("store", ["sqlite", "postgresql", "redis"])
@pytest.mark.parametrize("held, instance", LEASES.values(), ids=LEASES.keys())
def test_a_process_leases_an_instance_id_no_live_process_holds(run_emitting, pg_database, store, held, instance):
    ran = run_emitting(LEASE.format(held=held, store=store), leased_settings(store, pg_database))
    if instance is None:
        (outcome, reason, draw), = ran.values
        assert outcome == "refused" and draw == NOT_LEASED
        assert reason.startswith("无法租用实例 ID: 全部 1024 个实例 ID 均已被其他进程租用 (")
        assert reason in errors_logged(ran)
        return
    (outcome, leased, drawn_with, holders, left, waited), (after_release, draw) = ran.values
    # the source draws with the leased id and the store says who holds it, for the 40 s of a lease (the
    # default 35 s of drawing without a renewal, and 5 s more)
    assert (outcome, leased, drawn_with, holders) == ("leased", instance, instance, [instance])
    assert 35 < left <= 40
    # the rows of the lease table are never evicted: a free id is drawn with at once, with or without Redis
    # (the one pause is the millisecond that puts its identifiers after those given back on this host)
    assert all(delay <= 0.002 for delay in waited), waited
    assert not [message for message in ran.messages("WARNING") if "实例 ID" in message]
    # given back at the end: free for another process once 5 s have passed, and nothing drawn here any more
    (given_back, left), = after_release.items()
    assert int(given_back) == instance and 0 < left <= 5
    assert draw == NOT_LEASED
    assert [message for message in ran.messages("INFO") if message.startswith("实例 ID: ")] == [
        f"实例 ID: {instance} (租用自 数据源 Auth 的 auth_instance_lease 表)"]


def test_a_pinned_instance_id_is_held_in_the_lease_table_also_where_a_shared_redis_is_configured(run_emitting):
    """The leases live in the table of "Auth" in every deployment: its rows are never evicted, whatever
    becomes of the Redis (the default settings configure one). Given back, the row names the host alone."""
    ran = run_emitting(
        """
        import asyncio
        import socket
        from sqlalchemy import text
        from varnolith_core.services.sessiondesk import DBEngineService
        from varnolith_core.utils.serialmint import generate_unique_util, get_primary_id

        asyncio.run(generate_unique_util.lease_instance())
        asyncio.run(generate_unique_util.release_instance())
        with DBEngineService.get_auth_engine().connect() as connection:
            rows = connection.execute(text("select instance_id, owner from auth_instance_lease")).all()
        emit([generate_unique_util.instance_id, (get_primary_id() >> 12) & 1023,
              [[instance, owner == socket.gethostname()] for instance, owner in rows]])
        """,
        settings(generate_snowflake={"instance_id": 7, **SNOWFLAKE}),
    )
    assert ran.values == [[7, 7, [[7, True]]]]


def test_a_lease_needs_no_redis_even_where_the_configured_one_cannot_be_reached(run_emitting):
    """The leases are rows of the table of "Auth": a shared Redis that does not answer changes nothing."""
    closed_port = free_port()
    ran = run_emitting(
        PAUSES + textwrap.dedent("""
        from varnolith_core.utils.serialmint import generate_unique_util, get_primary_id

        async def main():
            with pauses() as waited:
                await generate_unique_util.lease_instance()
            emit([generate_unique_util.instance_id, (get_primary_id() >> 12) & 1023, waited])
            await generate_unique_util.release_instance()

        asyncio.run(main())
        """),
        settings(generate_snowflake={**SNOWFLAKE},
                 storage={**DEFAULT_SETTINGS["storage"], "redis": [{**REDIS, "port": closed_port}]}),
    )
    (instance, drawn_with, waited), = ran.values
    # leased at the start, with no pause for the Redis (the one pause puts the identifiers after those given
    # back on this host)
    assert instance == drawn_with == 0 and all(delay <= 0.002 for delay in waited), waited
    assert not ran.messages("WARNING") and not errors_logged(ran)
    assert not any("redis" in line.lower() for line in ran.messages("WARNING"))


RENEWAL = HOLD + """

async def main():
    await generate_unique_util.lease_instance()
    first = generate_unique_util.instance_id
    # a lease that may have run out (the store did not answer for too long): nothing is drawn
    generate_unique_util._lease_deadline = time.monotonic() - 1
    lapsed = refused()
    await until(lambda: refused() is None, "renewed")  # the next renewal holds it again
    # another process took the id over meanwhile: the process leases another one
    async with engine.engine.begin() as connection:
        await connection.execute(AuthInstanceLease.__table__.update().values(owner="other:1:x"))
    await until(lambda: generate_unique_util.instance_id != first, "leased anew")
    drawn = get_primary_id()
    emit([first, lapsed, generate_unique_util.instance_id, (drawn >> 12) & 1023, await holders()])
    await generate_unique_util.release_instance()

""" + RUN_MAIN


@pytest.mark.once
@pytest.mark.parametrize("store", ["sqlite", "redis"])
def test_the_lease_is_renewed_and_replaced_when_another_process_took_it(run_emitting, store):
    ran = run_emitting(RENEWAL.format(held={}, store=store), leased_settings(store), timeout=120)
    assert ran.values == [[0, "实例 ID 的租约已过期且未能续租，暂不生成 ID", 1, 1, [1]]]
    assert "实例 ID 0 的租约已失效，重新租用..." in errors_logged(ran)


DRAWER = """
import asyncio
import json
import sys
import time
from pathlib import Path

from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.utils.serialmint import generate_unique_util, get_primary_id

signals = Path(sys.argv[1])
PermissionEngine()
(signals / f"ready-{sys.argv[2]}").touch()
deadline = time.monotonic() + 60
while not (signals / "go").exists():
    assert time.monotonic() < deadline
    time.sleep(0.001)


async def main():
    await generate_unique_util.lease_instance()
    drawn = [get_primary_id() for _ in range(20000)]
    (signals / f"drawn-{sys.argv[2]}.json").write_text(json.dumps([generate_unique_util.instance_id, drawn]))
    # held until every process drew: an id given back on this host is free at once for the next
    waited = time.monotonic()
    while len(list(signals.glob("drawn-*.json"))) < 4:
        assert time.monotonic() < waited + 60
        await asyncio.sleep(0.01)
    await generate_unique_util.release_instance()


asyncio.run(main())
"""


@pytest.mark.once
@pytest.mark.parametrize("store", ["sqlite", "postgresql", "redis"])
def test_processes_started_at_the_same_instant_never_draw_the_same_identifier(project_factory, pg_database,
                                                                                 tmp_path, store):
    project = project_factory(leased_settings(store, pg_database))
    signals = tmp_path / "signals"
    signals.mkdir()
    script = tmp_path / "drawer.py"
    script.write_text(DRAWER, encoding="utf-8")
    processes = [subprocess.Popen([sys.executable, str(script), str(signals), str(n)], cwd=project,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for n in range(4)]
    try:
        deadline = time.monotonic() + 60
        while len(list(signals.glob("ready-*"))) < 4:
            assert time.monotonic() < deadline and all(p.poll() is None for p in processes)
            time.sleep(0.01)
        (signals / "go").touch()
        for process in processes:
            _, errors = process.communicate(timeout=60)
            assert process.returncode == 0, errors
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.communicate()
    drawn = [json.loads((signals / f"drawn-{n}.json").read_text()) for n in range(4)]
    assert sorted(instance for instance, _ in drawn) == [0, 1, 2, 3]
    identifiers = [value for _, values in drawn for value in values]
    assert len(set(identifiers)) == len(identifiers) == 80000


# A process of this host holds an id (the pinned one, or the first free), then is killed without giving
# it back. While it lives, its id is another's; once it is gone, a restart takes the id at once.
CHILD = """
import asyncio
from varnolith_core.utils.serialmint import generate_unique_util


async def main():
    await generate_unique_util.lease_instance()
    print("held", generate_unique_util.instance_id, flush=True)
    await asyncio.sleep(300)

asyncio.run(main())
"""

CRASHED = HOLD + """
import os
import signal
import subprocess
import sys

CHILD = {child!r}


async def lease():
    try:
        with pauses() as waited:
            await generate_unique_util.lease_instance()
    except RuntimeError as error:
        return ["refused", str(error)]
    # taken at once: no pause but the 2 ms that orders ids after those given back on this host
    leased = [generate_unique_util.instance_id, (get_primary_id() >> 12) & 1023, all(delay <= 0.002 for delay in waited)]
    await generate_unique_util.release_instance()
    return leased


async def main():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True)
    try:
        held = child.stdout.readline().split()
        while_alive = await lease()
        child.send_signal(signal.SIGKILL)
        child.wait()
        emit([held, child.pid, while_alive, await lease()])
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

""" + RUN_MAIN


@pytest.mark.parametrize("store", ["sqlite", "postgresql", "redis"])
@pytest.mark.parametrize("pinned", [7, None], ids=["pinned", "leased"])
def test_an_id_whose_holder_on_this_host_is_gone_is_taken_at_once(run_emitting, pg_database, store, pinned):
    ran = run_emitting(CRASHED.format(held={}, store=store, child=CHILD),
                       leased_settings(store, pg_database, pinned=pinned), timeout=120)
    (held, pid, while_alive, restarted), = ran.values
    mine = 7 if pinned else 0
    assert held == ["held", str(mine)]
    if pinned:
        # a live process of this host holds it: refused, naming that process
        assert while_alive[0] == "refused" and f":{pid}:" in while_alive[1]
        assert while_alive[1].startswith("generate_snowflake.instance_id: 实例 ID 7 正被另一个进程 (")
    else:
        assert while_alive == [1, 1, True]
    # killed: its lease has 20 s to run, yet nothing can draw with it any more, and it is taken at once
    assert restarted == [mine, mine, True]


PINNED = HOLD + """

async def main():
    await hold()
    try:
        await generate_unique_util.lease_instance()
    except RuntimeError as error:
        emit(["refused", str(error)])
        return
    emit(["started", generate_unique_util.instance_id, await holders(), (get_primary_id() >> 12) & 1023])
    await generate_unique_util.release_instance()
    emit([sorted((await held_here()).items())[0][1] <= 5, (get_primary_id() >> 12) & 1023])
    # a restart on this host takes the id it gave back at once
    await generate_unique_util.lease_instance()
    emit([generate_unique_util.instance_id, await holders()])
    await generate_unique_util.release_instance()

""" + RUN_MAIN

PINNED_HELD = ("generate_snowflake.instance_id: 实例 ID 7 正被另一个进程 (other:1:x) 使用。"
               "多个进程共用一份配置时请去掉 generate_snowflake.instance_id，每个进程会各自租用一个实例 ID")


@pytest.mark.parametrize("store", ["sqlite", "postgresql", "redis"])
@pytest.mark.parametrize("held", [{}, {7: "expired"}, {7: "live"}], ids=["free", "ran-out", "held"])
def test_a_pinned_instance_id_is_held_in_the_leases_and_refused_while_another_process_holds_it(
        run_emitting, pg_database, store, held):
    ran = run_emitting(PINNED.format(held=held, store=store), leased_settings(store, pg_database, pinned=7))
    if held.get(7) == "live":
        assert ran.values == [["refused", PINNED_HELD]]
        assert PINNED_HELD in errors_logged(ran)
        return
    # held at once: the pinned id draws from the import on
    (started, *values), (released_soon, drawn_with), restarted = ran.values
    assert values == [7, [7], 7]
    assert released_soon and drawn_with == 7  # given back at the end, and drawing goes on as before the start
    assert restarted == [7, [7]]


LONG_HOST = "h" * 20 + "-deployment-7d9f8b6c5d-x2k4q-" + "k" * 14  # 63 characters, as a pod may be called


@pytest.mark.parametrize("dialect", ["mysql", "postgresql"])
def test_a_host_name_of_63_characters_starts(project_factory, pg_database, dialect):
    """The lease's owner names the host: shortened, with a digest of the whole name, so that it fits the
    owner column. The host name is set for the process alone, in a namespace of its own."""
    assert len(LONG_HOST) == 63
    if dialect == "postgresql":
        auth = pg_auth(pg_database())
    else:
        import pymysql

        name = f"vn_{uuid.uuid4().hex[:16]}"
        admin = pymysql.connect(host="127.0.0.1", user="root", autocommit=True)
        admin.cursor().execute(f"CREATE DATABASE `{name}`")
        auth = {"name": "Auth", "dialect": "mysql", "host": "127.0.0.1", "port": 3306, "username": "root",
                "database": name}
    project = project_factory(settings(generate_snowflake={**SNOWFLAKE},
                                       storage={"database": [auth], "redis": [], "disk": []}))
    code = textwrap.dedent("""
        import socket
        from fastapi.testclient import TestClient
        from sqlalchemy import text
        from varnolith_core.app.lifehost import Application
        from varnolith_core.services.sessiondesk import DBEngineService
        from varnolith_core.utils.serialmint import get_primary_id

        app = Application()
        app.run()
        with TestClient(app.fastapi):
            drawn = get_primary_id()
            with DBEngineService.get_auth_engine().connect() as connection:
                owner, = connection.execute(text("select owner from auth_instance_lease")).one()
        print("@@", socket.gethostname(), owner, (drawn >> 12) & 1023)
    """)
    try:
        ran = subprocess.run(["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', LONG_HOST,
                              sys.executable, "-c", code], cwd=project, capture_output=True, text=True, timeout=120)
    finally:
        if dialect == "mysql":
            admin.cursor().execute(f"DROP DATABASE IF EXISTS `{name}`")
            admin.close()
    assert ran.returncode == 0, ran.stderr
    host, owner, instance = [line for line in ran.stdout.splitlines() if line.startswith("@@ ")][0].split()[1:]
    assert host == LONG_HOST and instance == "0"
    assert len(owner) <= 64 and owner.startswith(LONG_HOST[:23] + "~")


PINNED_TAKEN = HOLD + """

async def main():
    await generate_unique_util.lease_instance()
    # another process holds the pinned id now, for 8 s
    end = int(time.time() * 1000) + 8000
    async with engine.engine.begin() as connection:
        await connection.execute(AuthInstanceLease.__table__.update().values(owner="other:1:x", expires_at=end))
    # at the next renewal: refused as lapsed at once, then, once the store is read, as held by the other
    await until(lambda: (refused() or "").startswith("generate_snowflake.instance_id"), "stopped")
    stopped = refused()
    await until(lambda: refused() is None, "taken back")  # once the other's lease ran out
    emit([stopped, (get_primary_id() >> 12) & 1023, await holders()])
    await generate_unique_util.release_instance()

""" + RUN_MAIN


@pytest.mark.parametrize("store", ["sqlite", "redis"])
def test_a_pinned_process_that_finds_its_id_in_another_s_hands_stops_drawing_until_it_is_free(run_emitting, store):
    ran = run_emitting(PINNED_TAKEN.format(held={}, store=store), leased_settings(store, pinned=7), timeout=120)
    assert ran.values == [[PINNED_HELD, 7, [7]]]
    assert errors_logged(ran) == [PINNED_HELD]


# ---- the lease table out of reach at start ------------------------------------------------------------

OUTAGE = """
import asyncio
import subprocess
import time

import httpx
from fastapi import FastAPI

from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.utils.serialmint import InstanceUnavailable, generate_unique_util, get_primary_id

app = FastAPI()
register_exception_handlers(app)


@app.post("/draw")
async def draw():
    return {{"id": get_primary_id()}}


async def main():
    started = time.monotonic()
    await generate_unique_util.lease_instance()  # the database is down: the start goes on without an id
    start = time.monotonic() - started
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
        replies = [await client.post("/draw") for _ in range(3)]
        try:
            get_primary_id()
        except InstanceUnavailable as error:
            refused = [type(error).__mro__[1].__name__, error.retry_after]
        subprocess.run({start_database!r}, check=True, capture_output=True)
        deadline = time.monotonic() + 30
        while (reply := await client.post("/draw")).status_code != 200:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.2)
    emit([start < 5, refused,
          [[r.status_code, r.headers.get("retry-after"), r.json()["code"], r.json()["message"]] for r in replies],
          (reply.json()["id"] >> 12) & 1023, generate_unique_util.instance_id])
    await generate_unique_util.release_instance()


asyncio.run(main())
"""


def own_auth(cluster):
    return {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": cluster.port,
            "username": "postgres", "database": "postgres", "async_connect_args": {"timeout": 5}}


@pytest.mark.once
@pytest.mark.parametrize("with_redis", [False, True], ids=["without-redis", "with-redis"])
def test_a_start_while_the_lease_table_is_out_of_reach_serves_and_leases_once_it_is_back(
        run_emitting, stopped_postgres, with_redis):
    """The cluster of "Auth" is down when the process leases: the start goes on (a WARNING names the
    table), a request that needs an identifier is answered 503 with Retry-After (said once at WARNING,
    no trace), and the id is leased once the database is back (an INFO line)."""
    config = settings(generate_snowflake={**SNOWFLAKE},
                      storage={"database": [own_auth(stopped_postgres)], "redis": [REDIS] if with_redis else [],
                               "disk": []})
    ran = run_emitting(OUTAGE.format(start_database=stopped_postgres.start_command()), config, timeout=120)
    (quick, refused, replies, drawn_with, instance), = ran.values
    assert quick and refused == ["RuntimeError", 5]
    assert replies == [[503, "5", 503, "暂时无法生成 ID，请稍后重试"]] * 3
    assert drawn_with == instance == 0
    warnings = ran.messages("WARNING")
    assert len(warnings) == 2, warnings
    assert "暂时无法租用实例 ID (数据源 Auth 的 auth_instance_lease 表: " in warnings[0]
    assert "暂不生成 ID，需要 ID 的请求回复 503 (Retry-After: 5): 实例 ID 尚未租到" in warnings[1]
    assert "实例 ID: 0 (租用自 数据源 Auth 的 auth_instance_lease 表)" in ran.messages("INFO")
    assert "Traceback" not in ran.stderr and not errors_logged(ran)


RESTARTED = """
import asyncio
import subprocess
import time

from varnolith_core.utils.serialmint import InstanceUnavailable, generate_unique_util, get_primary_id


def database(command):
    subprocess.run(command, check=True, capture_output=True)


async def drawing(seconds):
    \"\"\"Draws every 20 ms for `seconds`: the identifiers, and how many draws were refused.\"\"\"
    drawn, refused, ends = [], 0, time.monotonic() + seconds
    while time.monotonic() < ends:
        try:
            drawn.append(get_primary_id())
        except InstanceUnavailable:
            refused += 1
        await asyncio.sleep(0.02)
    return drawn, refused


async def main():
    await generate_unique_util.lease_instance()
    holder = generate_unique_util.instance_id
    # a short outage of the lease table (a restart of its server): drawing goes on as before
    database({stop!r})
    short, short_refused = await drawing(4)
    database({start!r})
    back, back_refused = await drawing(6)
    # a long one: drawing stops once the lease may have run out, and resumes when it is held again
    database({stop!r})
    went_down = time.monotonic()
    while True:
        try:
            short.append(get_primary_id())
        except InstanceUnavailable as error:
            lapsed = [time.monotonic() - went_down, error.retry_after]
            break
        await asyncio.sleep(0.02)
    database({start!r})
    deadline = time.monotonic() + 30
    while True:
        try:
            back.append(get_primary_id())
            break
        except InstanceUnavailable:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.1)
    # another process leasing now gets an id of its own while this one draws with its id
    newcomer = object.__new__(type(generate_unique_util))
    newcomer.__load__()
    await newcomer.lease_instance()
    theirs = [newcomer.generate_id() for _ in range(2000)]
    mine = short + back + [get_primary_id() for _ in range(2000)]
    emit([holder, short_refused, back_refused, lapsed[0] > 8, lapsed[1], generate_unique_util.instance_id,
          newcomer.instance_id, len(set(mine + theirs)) == len(mine + theirs),
          sorted({{(value >> 12) & 1023 for value in mine}}), sorted({{(value >> 12) & 1023 for value in theirs}})])
    await newcomer.release_instance()
    await generate_unique_util.release_instance()


asyncio.run(main())
"""


@pytest.mark.once
def test_a_holder_rides_out_a_restart_of_the_lease_table_s_server_and_no_identifier_repeats(run_emitting,
                                                                                          stopped_postgres):
    """The database of the lease table stops and starts again (its rows kept) while a process holds an id: a
    short stop changes nothing, a long one stops the drawing once the lease may have run out, the renewal
    holds the id again once the database is back, and a process that leases afterwards gets another id."""
    stopped_postgres.start()
    config = settings(generate_snowflake={**SNOWFLAKE, "draw_seconds_without_renewal": 15},
                      storage={"database": [own_auth(stopped_postgres)], "redis": [], "disk": []})
    ran = run_emitting(RESTARTED.format(stop=stopped_postgres.stop_command(), start=stopped_postgres.start_command()),
                       config, timeout=180)
    (holder, short_refused, back_refused, lapsed_late, retry_after, held_after, newcomer, distinct,
     mine, theirs), = ran.values
    assert (holder, short_refused, back_refused, held_after, newcomer) == (0, 0, 0, 0, 1)
    assert lapsed_late and retry_after == 5
    assert distinct and mine == [0] and theirs == [1]
    assert any("实例 ID 续租失败，稍后重试: " in message for message in ran.messages("WARNING"))
    assert any("实例 ID 续租已恢复" in message for message in ran.messages("INFO"))


STOPPED = """
import asyncio
import subprocess
import time

from varnolith_core.utils.serialmint import InstanceUnavailable, generate_unique_util, get_primary_id


async def main():
    await generate_unique_util.lease_instance()
    stopping = time.time()
    subprocess.run({stop!r}, check=True, capture_output=True)
    # draws every 20 ms until one is refused; the wall-clock time each successful draw began
    last_drawn = None
    while True:
        began = time.time()
        try:
            get_primary_id()
        except InstanceUnavailable:
            break
        last_drawn = began
        await asyncio.sleep(0.02)
    emit([generate_unique_util.instance_id, stopping * 1000, last_drawn * 1000])
    await generate_unique_util.release_instance()


asyncio.run(main())
"""


@pytest.mark.once
@pytest.mark.parametrize("draw_seconds", [8, 12])
def test_a_holder_whose_lease_table_is_gone_draws_for_the_configured_time_and_stops_before_its_lease_ends(
        run_emitting, stopped_postgres, draw_seconds):
    """The lease table's server stops for good while a process holds an id: the process goes on drawing
    for draw_seconds_without_renewal after its last renewal and then stops, 5 s before the lease that the
    table holds for it ends (no other process can have taken the id while it drew)."""
    stopped_postgres.start()
    config = settings(generate_snowflake={**SNOWFLAKE, "draw_seconds_without_renewal": draw_seconds},
                      storage={"database": [own_auth(stopped_postgres)], "redis": [], "disk": []})
    ran = run_emitting(STOPPED.format(stop=stopped_postgres.stop_command()), config, timeout=120)
    (instance, stopping, last_drawn), = ran.values
    stopped_postgres.start()
    (lease_end,), = pg_rows_of(stopped_postgres, "select expires_at from auth_instance_lease where instance_id = %s",
                               instance)
    lease = (draw_seconds + 5) * 1000
    # the lease last renewed before the stop (renewals every 5 s) lasts the configured time and 5 s more
    assert stopping - 5000 - 2000 < lease_end - lease <= stopping
    # drawing went on after the last renewal for the configured time (loosely: a loaded machine may
    # draw late), and never within the last 5 s of the lease
    assert lease_end - 5000 - 2000 < last_drawn <= lease_end - 5000
    assert any("实例 ID 续租失败，稍后重试: " in message for message in ran.messages("WARNING"))
    assert "Traceback" not in ran.stderr


def pg_rows_of(cluster, sql, *parameters):
    import psycopg2

    connection = psycopg2.connect(host="127.0.0.1", port=cluster.port, user="postgres", dbname="postgres")
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql, parameters)
            return cursor.fetchall()
    finally:
        connection.close()


SLOW_TABLES = HOLD + """

# the policy's tables are checked slower than the start waits for its lease
checks = []
check_table = PermissionEngine.check_table


async def slow_check_table(self):
    checks.append("begun")
    await asyncio.sleep(1)
    await check_table(self)
    checks.append("done")


PermissionEngine.check_table = slow_check_table


async def main():
    await generate_unique_util.lease_instance()
    began = refused()
    await until(lambda: refused() is None, "leased")
    emit([began, checks, generate_unique_util.instance_id])
    await generate_unique_util.release_instance()

""" + RUN_MAIN


@pytest.mark.parametrize("store", ["sqlite", "postgresql"])
def test_a_lease_retried_after_the_start_stopped_waiting_creates_the_tables_once(run_emitting, pg_database, store):
    """The start's wait for the lease runs out while the policy's tables are being checked: the start
    goes on without an id, the check goes on to its end, and the retries lease without checking (and
    creating) the tables again."""
    config = leased_settings(store, pg_database)
    config["generate_snowflake"]["start_wait_seconds"] = 0.2
    ran = run_emitting(SLOW_TABLES.format(held={}, store=store), config)
    (began, checks, instance), = ran.values
    assert began == "实例 ID 尚未租到 (租约存储暂时无法访问)，暂不生成 ID"
    assert (checks, instance) == (["begun", "done"], 0)
    # said once at the start, once at the draw refused meanwhile; no retry failed
    warnings = ran.messages("WARNING")
    assert len(warnings) == 2 and "0.2 秒内未答复" in warnings[0] and began in warnings[1], warnings
    assert "实例 ID: 0 (租用自 数据源 Auth 的 auth_instance_lease 表)" in ran.messages("INFO")
