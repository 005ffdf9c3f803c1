"""RunningConfig, and what the package root offers without loading the settings."""

import json

import pytest

import varnolith_core
from varnolith_core.config.runtimeknobs import RunningConfig


class FailingTruth:
    def __bool__(self):
        raise RuntimeError("no truth")


SCHEMA_OPERATIONS = ["get_sqlmodel_schema", "get_controller_schema"]


class TestSchemaNames:
    @pytest.mark.parametrize("operation", SCHEMA_OPERATIONS)
    @pytest.mark.parametrize("value", [None, "", 0, [], False])
    def test_false_values_mean_the_default_schema(self, operation, value):
        assert getattr(RunningConfig, operation)(value) is None

    @pytest.mark.parametrize("operation", SCHEMA_OPERATIONS)
    @pytest.mark.parametrize("value", ["public", "auth_portal", " ", ["x"]])
    def test_a_set_schema_is_returned_itself(self, operation, value):
        assert getattr(RunningConfig, operation)(value) is value
        assert getattr(RunningConfig, operation)(schema_name=value) is value

    @pytest.mark.parametrize("operation", SCHEMA_OPERATIONS)
    def test_the_arguments_own_truth_test_may_fail(self, operation):
        with pytest.raises(RuntimeError, match="no truth"):
            getattr(RunningConfig, operation)(FailingTruth())

    @pytest.mark.parametrize("operation", SCHEMA_OPERATIONS)
    @pytest.mark.parametrize("args", [(), ("a", "b")])
    def test_exactly_one_argument(self, operation, args):
        with pytest.raises(TypeError):
            getattr(RunningConfig, operation)(*args)


class TestEngineName:
    @pytest.mark.parametrize("schema_name", [None, "", "auth", FailingTruth()])
    def test_the_engine_name_whatever_the_schema(self, schema_name):
        engine = "Auth"
        assert RunningConfig.get_engine_name(engine, schema_name) is engine
        assert RunningConfig.get_engine_name(schema_name=schema_name, engine_name=engine) is engine

    @pytest.mark.parametrize(
        "args, kwargs",
        [(("Auth",), {}), ((), {"engine_name": "Auth"}), (("Auth", None, None), {}), (("Auth", None), {"x": 1})],
    )
    def test_both_arguments_are_required(self, args, kwargs):
        with pytest.raises(TypeError):
            RunningConfig.get_engine_name(*args, **kwargs)


class TestNamespace:
    def test_three_class_level_operations(self):
        operations = {name for name, value in vars(RunningConfig).items() if isinstance(value, classmethod)}
        assert operations == {"get_sqlmodel_schema", "get_controller_schema", "get_engine_name"}


class TestPackageRoot:
    def test_offers_running_config(self):
        assert varnolith_core.RunningConfig is RunningConfig
        assert {"RunningConfig", "get_primary_id"} <= set(dir(varnolith_core))

    def test_other_names_are_missing(self):
        with pytest.raises(AttributeError, match="has no attribute 'nothing_here'"):
            varnolith_core.nothing_here
        with pytest.raises(ImportError):
            from varnolith_core import nothing_here  # noqa: F401

    def test_modules_that_need_no_settings_do_not_load_them(self, run_python, project_factory):
        folder = project_factory()
        (folder / "config" / "settingsload.yaml").unlink()  # loading would fail
        ran = run_python(
            """
            import json, sys
            loaded = lambda: "varnolith_core.config.settingsload" in sys.modules
            steps = []
            import varnolith_core
            steps.append(loaded())
            import varnolith_core.exception
            steps.append(loaded())
            from varnolith_core.utils.pathkit import CoreUtil
            steps.append(loaded())
            from varnolith_core import RunningConfig
            steps.append([loaded(), RunningConfig.get_engine_name("Auth", None)])
            try:
                from varnolith_core import get_primary_id
            except FileNotFoundError:
                steps.append("settings needed")
            print(json.dumps(steps))
            """,
            cwd=folder,
        ).check()
        assert json.loads(ran.stdout) == [False, False, False, [False, "Auth"], "settings needed"]
