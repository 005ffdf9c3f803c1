"""Unique identifiers: the shared generator, its source and the package root's offer."""

import enum
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import yaml

import varnolith_core
from conftest import DEFAULT_SETTINGS, settings
from varnolith_core.utils import serialmint
from varnolith_core.utils.base.snowflake import SnowflakeGenerator
from varnolith_core.utils.serialmint import GenerateUniqueIDUtil, get_primary_id, get_primary_str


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
            settings(generate_snowflake={"instance_id": 7, "epoch_time": 1704067200000}),
        ).check()
        assert ran.stdout.split() == ["1000", "True"]
