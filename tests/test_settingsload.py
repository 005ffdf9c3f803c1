"""Loading the configuration once per process, and its failures at import time."""

import json
import logging as std_logging
from types import SimpleNamespace

import pytest

from conftest import DEFAULT_SETTINGS, settings
from varnolith_core.config import settingsload
from varnolith_core.config.schemas.settingsload import AppConfigSetting

# Imports the configuration module in a fresh interpreter and reports, as JSON,
# how the import ended and every line written through the root logger.
IMPORT_AND_REPORT = """
import json, logging

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])

logging.getLogger().addHandler(Keep())
try:
    from varnolith_core.config import settingsload
except BaseException as exc:
    outcome = {"raised": type(exc).__module__ + "." + type(exc).__qualname__, "text": str(exc)}
else:
    outcome = {
        "raised": None,
        "same": settingsload.AppConfig is settingsload.AppConfigLoader._config_instance
        and settingsload.AppConfigLoader.load_config() is settingsload.AppConfig,
        "host": settingsload.AppConfig.webapp.host,
    }
outcome["log"] = records
print(json.dumps(outcome, ensure_ascii=False))
"""


def import_settings(run_python, config=None, **kwargs):
    ran = run_python(IMPORT_AND_REPORT, config, **kwargs).check()
    return json.loads(ran.stdout)


def failure_line(text):
    return [["root", "ERROR", "Failed to load config: " + text]]


class TestImportInThisProcess:
    def test_appconfig_is_the_cached_settings_object(self):
        assert isinstance(settingsload.AppConfig, AppConfigSetting)
        assert settingsload.AppConfigLoader._config_instance is settingsload.AppConfig
        assert settingsload.AppConfig.webapp.name == DEFAULT_SETTINGS["webapp"]["name"]

    def test_later_loads_return_the_same_object_without_reading_the_file(self, monkeypatch):
        class ExplodingLoader:
            @staticmethod
            def open():
                raise AssertionError("the configuration file was read again")

        monkeypatch.setattr(settingsload, "ConfigLoader", ExplodingLoader)
        assert settingsload.AppConfigLoader.load_config() is settingsload.AppConfig
        assert settingsload.AppConfigLoader.load_config() is settingsload.AppConfig

    def test_the_module_logs_through_the_standard_logging_module(self):
        assert settingsload.logging is std_logging


@pytest.fixture
def empty_loader(monkeypatch):
    """AppConfigLoader in its empty state, reading what `serve` gives it."""
    monkeypatch.setattr(settingsload.AppConfigLoader, "_config_instance", None)
    calls = []

    def serve(content):
        class FakeLoader:
            @staticmethod
            def open():
                calls.append(content)
                if isinstance(content, BaseException):
                    raise content
                return content

        monkeypatch.setattr(settingsload, "ConfigLoader", FakeLoader)
        return calls

    return serve


def root_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]


class TestLoadConfig:
    def test_first_build_is_stored_on_the_class_and_kept(self, empty_loader):
        calls = empty_loader({"SmartKelvor": settings()})
        first = settingsload.AppConfigLoader.load_config()
        assert isinstance(first, AppConfigSetting)
        assert settingsload.AppConfigLoader._config_instance is first
        assert settingsload.AppConfigLoader.load_config() is first
        assert len(calls) == 1

    def test_the_object_is_stored_on_the_class_the_call_came_through(self, empty_loader):
        empty_loader({"SmartKelvor": settings()})

        class Sub(settingsload.AppConfigLoader):
            _config_instance = None

        built = Sub.load_config()
        assert Sub._config_instance is built
        assert settingsload.AppConfigLoader._config_instance is None

    def test_a_failing_check_leaves_the_stored_object_and_is_logged(self, empty_loader, caplog):
        empty_loader({"SmartKelvor": settings(environment={"model": "prod", "is_prod": True}, webapp=None)})
        with caplog.at_level(std_logging.WARNING), pytest.raises(AttributeError) as raised:
            settingsload.AppConfigLoader.load_config()
        stored = settingsload.AppConfigLoader._config_instance
        assert isinstance(stored, AppConfigSetting) and stored.webapp is None
        assert root_lines(caplog) == [("ERROR", "Failed to load config: " + str(raised.value))]

    def test_the_loader_error_is_re_raised_as_the_same_object(self, empty_loader, caplog):
        error = OSError(13, "Permission denied")
        empty_loader(error)
        with caplog.at_level(std_logging.WARNING), pytest.raises(OSError) as raised:
            settingsload.AppConfigLoader.load_config()
        assert raised.value is error
        assert root_lines(caplog) == [("ERROR", "Failed to load config: [Errno 13] Permission denied")]
        assert settingsload.AppConfigLoader._config_instance is None

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
    def test_interrupts_pass_without_a_log_line(self, empty_loader, caplog, error):
        empty_loader(error)
        with caplog.at_level(std_logging.DEBUG), pytest.raises(type(error)):
            settingsload.AppConfigLoader.load_config()
        assert root_lines(caplog) == []

    def test_an_empty_section_is_present_and_fails_later(self, empty_loader, caplog):
        # The section test is a membership test: an empty mapping passes it,
        # builds a model without sections and fails in the host check.
        empty_loader({"SmartKelvor": {}})
        with caplog.at_level(std_logging.WARNING), pytest.raises(AttributeError):
            settingsload.AppConfigLoader.load_config()
        assert root_lines(caplog) == [("ERROR", "Failed to load config: 'NoneType' object has no attribute 'is_prod'")]


class TestValidateConfig:
    @pytest.mark.parametrize(
        "is_prod, host, warned",
        [
            (True, "0.0.0.0", True),
            (1, "0.0.0.0", True),
            (True, "127.0.0.1", False),
            (True, "0.0.0.0 ", False),
            (False, "0.0.0.0", False),
            (None, "0.0.0.0", False),
        ],
    )
    def test_production_host_warning(self, caplog, is_prod, host, warned):
        config = SimpleNamespace(environment=SimpleNamespace(is_prod=is_prod), webapp=SimpleNamespace(host=host))
        with caplog.at_level(std_logging.DEBUG):
            assert settingsload.AppConfigLoader._validate_config(config) is None
        expected = [("WARNING", "Production environment is using default host 0.0.0.0")] if warned else []
        assert root_lines(caplog) == expected

    def test_the_host_is_read_only_in_production(self, caplog):
        config = SimpleNamespace(environment=SimpleNamespace(is_prod=False))  # no webapp at all
        with caplog.at_level(std_logging.DEBUG):
            settingsload.AppConfigLoader._validate_config(config)
        assert root_lines(caplog) == []


class TestImportInAFreshInterpreter:
    def test_a_good_file_loads_once_and_logs_nothing(self, run_python):
        outcome = import_settings(run_python, settings())
        assert outcome == {"raised": None, "same": True, "host": "127.0.0.1", "log": []}

    @pytest.mark.parametrize(
        "raw_yaml, raised, text",
        [
            ("Other:\n  model: dev\n", "builtins.ValueError", "Config file missing 'SmartKelvor' section"),
            ("- other\n", "builtins.ValueError", "Config file missing 'SmartKelvor' section"),
            ("- SmartKelvor\n", "builtins.TypeError", "list indices must be integers or slices, not str"),
            ("", "builtins.TypeError", "argument of type 'NoneType' is not iterable"),
            ("SmartKelvor:\n", "builtins.TypeError", "argument after ** must be a mapping, not NoneType"),
            ("SmartKelvor: [1, 2]\n", "builtins.TypeError", "argument after ** must be a mapping, not list"),
            ("SmartKelvor: {1: 2}\n", "builtins.TypeError", "keywords must be strings"),
            ("SmartKelvor: [unclosed\n", "yaml.parser.ParserError", "expected ',' or ']'"),
            ("SmartKelvor:\n  a: 1\n b: 2\n", "yaml.parser.ParserError", "expected <block end>"),
        ],
        ids=["no-section", "list-file", "list-file-naming-section", "empty-file", "empty-section", "list-section", "bad-keys",
             "unclosed-yaml", "bad-indent"],
    )
    def test_a_broken_file_fails_the_import_after_one_log_line(self, run_python, raw_yaml, raised, text):
        outcome = import_settings(run_python, raw_yaml=raw_yaml)
        assert outcome["raised"] == raised
        assert text in outcome["text"]
        assert outcome["log"] == failure_line(outcome["text"])

    def test_a_missing_file_fails_with_the_loader_error(self, run_python, project_factory):
        folder = project_factory()
        (folder / "config" / "settingsload.yaml").unlink()
        outcome = import_settings(run_python, cwd=folder)
        assert outcome["raised"] == "builtins.FileNotFoundError"
        assert "settingsload.yaml" in outcome["text"]
        assert outcome["log"] == failure_line(outcome["text"])

    @pytest.mark.parametrize(
        "sections, field",
        [
            ({"webapp": {"port": "eighty"}}, "webapp.port"),
            ({"storage": {"database": [{"dialect": "sqlite"}]}}, "storage.database.0.name"),
            ({"auth": {"token_jwt_expire_minutes": 30, "default_admin_password": "x"}}, "auth.token_jwt_secret_key"),
            ({"auth": {"token_jwt_secret_key": "k"}}, "auth.default_admin_password"),
            ({"routers": [{"enabled": True}]}, "routers.0.name"),
        ],
        ids=["bad-port", "nameless-source", "no-jwt-key", "no-admin-password", "nameless-router"],
    )
    def test_an_invalid_setting_fails_with_the_model_error(self, run_python, sections, field):
        outcome = import_settings(run_python, settings(**sections))
        assert outcome["raised"] == "pydantic_core._pydantic_core.ValidationError"
        assert field in outcome["text"]
        assert outcome["log"] == failure_line(outcome["text"])

    def test_setting_values_never_reach_the_log_line(self, run_python):
        secret = "s3cr3t-pw"
        url = f"postgresql://admin:{secret}@db.example/prod"
        ran = run_python(
            IMPORT_AND_REPORT,
            settings(
                storage={"database": [{"name": "Pg", "url": url, "port": url, "password": [secret]}]},
                auth={"token_jwt_secret_key": [secret], "default_admin_password": {secret: 1}},
            ),
        ).check()
        outcome = json.loads(ran.stdout)
        assert outcome["raised"] == "pydantic_core._pydantic_core.ValidationError"
        assert outcome["log"] == failure_line(outcome["text"])
        assert "storage.database.0.port" in outcome["text"]
        assert secret not in ran.stdout and secret not in ran.stderr

    def test_without_host_logging_set_up_the_line_reaches_standard_error(self, run_python):
        ran = run_python("import varnolith_core.config.settingsload", raw_yaml="Other: 1\n")
        assert ran.returncode == 1
        assert "ERROR:root:Failed to load config: Config file missing 'SmartKelvor' section\n" in ran.stderr
        assert ran.stderr.rstrip().endswith("ValueError: Config file missing 'SmartKelvor' section")

    def test_a_failed_configuration_fails_every_module_that_reads_it(self, run_python):
        ran = run_python(
            """
            import importlib
            for name in ("varnolith_core.logger.logging_", "varnolith_core.utils.replykit",
                         "varnolith_core.utils.serialmint"):
                try:
                    importlib.import_module(name)
                except ValueError as exc:
                    print(name, exc)
            """,
            raw_yaml="Other: 1\n",
        ).check()
        assert ran.stdout.splitlines() == [
            f"varnolith_core.{name} Config file missing 'SmartKelvor' section"
            for name in ("logger.logging_", "utils.replykit", "utils.serialmint")
        ]

    @pytest.mark.parametrize(
        "environment, host, warned",
        [
            ({"model": "prod"}, "0.0.0.0", True),
            ({"model": "dev", "is_prod": True}, "0.0.0.0", True),
            ({"model": "prod"}, "127.0.0.1", False),
            ({"model": "prod", "is_prod": False}, "0.0.0.0", False),
            ({"model": "dev"}, "0.0.0.0", False),
        ],
    )
    def test_production_host_warning_at_import(self, run_python, environment, host, warned):
        outcome = import_settings(run_python, settings(environment=environment, webapp={"host": host}))
        assert outcome["raised"] is None and outcome["host"] == host
        expected = [["root", "WARNING", "Production environment is using default host 0.0.0.0"]]
        assert outcome["log"] == (expected if warned else [])

    def test_production_without_a_webapp_section_fails_the_import(self, run_python):
        outcome = import_settings(run_python, settings(environment={"model": "prod"}, webapp=None))
        assert outcome["raised"] == "builtins.AttributeError"
        assert outcome["log"] == failure_line("'NoneType' object has no attribute 'host'")
