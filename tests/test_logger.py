"""The shared package logger: its one-time configuration and its line shapes."""

import enum
import json
import logging as std_logging
import sys
from types import SimpleNamespace

import pytest

from conftest import settings
from varnolith_core.logger import logging_

FORMAT = "%(name)s:%(levelname)-7s: %(message)s"
LINE = "-" * 60
WATCHED = ("SmartKelvor", "casbin", "chromadb")


@pytest.fixture
def std_loggers():
    """The standard loggers this module touches, put back as they were afterwards."""
    saved = {}
    for name in WATCHED:
        logger = std_logging.getLogger(name)
        saved[name] = (list(logger.handlers), logger.level, logger.propagate)
    yield {name: std_logging.getLogger(name) for name in WATCHED}
    for name, (handlers, level, propagate) in saved.items():
        logger = std_logging.getLogger(name)
        logger.handlers[:] = handlers
        logger.setLevel(level)
        logger.propagate = propagate


@pytest.fixture
def new_logger(monkeypatch, std_loggers):
    """A fresh _Logger over given settings, on a "SmartKelvor" logger the host left bare."""

    def make(model="dev", level="DEBUG", *, config=None):
        if config is None:
            config = SimpleNamespace(environment=SimpleNamespace(model=model, logging_level=level))
        monkeypatch.setattr(logging_, "AppConfig", config)
        std = std_loggers["SmartKelvor"]
        std.handlers.clear()
        std.setLevel(std_logging.NOTSET)
        return logging_._Logger()

    return make


class Records(std_logging.Handler):
    def __init__(self):
        super().__init__(std_logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def write_everything(log):
    log.debug("debug %s", "merged")
    log.info("plain")
    log.warning("disk full")
    log.error("disk full")
    log.critical("disk full")
    log.info_line()
    log.debug_line()


DEV_DEBUG = [
    "SmartKelvor:DEBUG  : debug merged",
    "SmartKelvor:INFO   : plain",
    "SmartKelvor:WARNING: ❗disk full ❗",
    "SmartKelvor:ERROR  : ❌ disk full ❌",
    "SmartKelvor:CRITICAL: ❌ disk full ❌",
    "SmartKelvor:INFO   : " + LINE,
    "SmartKelvor:DEBUG  : " + LINE,
]
PROD_INFO = [
    "SmartKelvor:INFO   : plain",
    "SmartKelvor:WARNING: [WARN] disk full",
    "SmartKelvor:ERROR  : [ERROR] disk full",
    "SmartKelvor:CRITICAL: [ERROR] disk full",
    "SmartKelvor:INFO   : " + LINE,
]


class TestModule:
    def test_levels_the_settings_may_name(self):
        assert issubclass(logging_.LoggingLevel, enum.Enum)
        assert [(m.name, m.value) for m in logging_.LoggingLevel] == [
            ("DEBUG", 10), ("INFO", 20), ("WARNING", 30), ("ERROR", 40)]
        assert logging_.LoggingLevel.__doc__ == "日志级别枚举"

    def test_one_shared_object_and_the_standard_module_under_a_private_name(self):
        assert isinstance(logging_.logging, logging_._Logger)
        assert logging_._logging is std_logging
        assert logging_._Logger.__doc__ == "自定义日志系统，不影响标准 logging 模块的其他日志"
        assert logging_._Logger.line_length == 60
        assert logging_.logging.logger is std_logging.getLogger("SmartKelvor")

    def test_state_before_and_after_the_first_write(self, run_python):
        ran = run_python(
            """
            import json, logging, sys
            from varnolith_core.logger.logging_ import logging as log
            std = logging.getLogger("SmartKelvor")
            before = [std.propagate, len(std.handlers), log._initialized, log._use_emoji]
            log.debug("filtered out at INFO")
            handler = std.handlers[0]
            after = [len(std.handlers), type(handler).__name__, handler.stream is sys.stderr, handler.level,
                     handler.formatter._fmt, handler.formatter.datefmt, std.level, log._initialized, log._use_emoji]
            log.info("again")
            print(json.dumps([before, after, std.handlers == [handler]]))
            """,
            settings(environment={"model": "dev", "logging_level": "info"}),
        ).check()
        before, after, same_handler = json.loads(ran.stdout)
        assert before == [False, 0, False, False]
        assert after == [1, "StreamHandler", True, 10, FORMAT, None, 20, True, True]
        assert same_handler
        assert ran.stderr == "SmartKelvor:INFO   : again\n"

    @pytest.mark.parametrize(
        "environment, expected",
        [
            ({"model": "dev", "logging_level": "DEBUG"}, DEV_DEBUG),
            ({"model": "prod", "logging_level": "INFO"}, PROD_INFO),
        ],
        ids=["dev", "prod"],
    )
    def test_lines_on_standard_error_from_the_configured_settings(self, run_python, environment, expected):
        ran = run_python(
            """
            from varnolith_core.logger.logging_ import logging
            logging.debug("debug %s", "merged")
            logging.info("plain")
            logging.warning("disk full")
            logging.error("disk full")
            logging.critical("disk full")
            logging.info_line()
            logging.debug_line()
            """,
            settings(environment=environment),
        ).check()
        assert ran.stderr.splitlines() == expected
        assert ran.stdout == ""


class TestLineShapes:
    @pytest.mark.parametrize(
        "model, level, expected",
        [
            ("dev", "DEBUG", DEV_DEBUG),
            ("prod", "INFO", PROD_INFO),
            ("Dev", "INFO", PROD_INFO),
            ("test", "warning", PROD_INFO[1:4]),
            ("dev", "error", DEV_DEBUG[3:5]),
        ],
    )
    def test_marks_and_levels(self, new_logger, capsys, model, level, expected):
        write_everything(new_logger(model, level))
        captured = capsys.readouterr()
        assert captured.err.splitlines() == expected
        assert captured.out == ""

    def test_marks_come_before_the_arguments_are_merged(self, new_logger, capsys):
        log = new_logger("dev", "DEBUG")
        log.warning("rate %d%% on %s", 5, "disk")
        log.error("%s", "done")
        log.info("%s items", 3)
        assert capsys.readouterr().err.splitlines() == [
            "SmartKelvor:WARNING: ❗rate 5% on disk ❗",
            "SmartKelvor:ERROR  : ❌ done ❌",
            "SmartKelvor:INFO   : 3 items",
        ]

    def test_error_with_exc_info_writes_the_traceback(self, new_logger, capsys):
        log = new_logger("prod", "INFO")
        try:
            raise ValueError("boom")
        except ValueError:
            log.error("failed on %s", "db", exc_info=True)
        lines = capsys.readouterr().err.splitlines()
        assert lines[0] == "SmartKelvor:ERROR  : [ERROR] failed on db"
        assert lines[1] == "Traceback (most recent call last):"
        assert lines[-1] == "ValueError: boom"

    def test_keyword_arguments_reach_the_standard_logger(self, new_logger, std_loggers):
        log = new_logger("prod", "DEBUG")
        log.debug("warm up")
        records = Records()
        std_loggers["SmartKelvor"].addHandler(records)
        log.warning("tagged", extra={"tag": "t1"})
        log.info("tagged too", extra={"tag": "t2"})
        assert [(r.getMessage(), r.tag) for r in records.records] == [("[WARN] tagged", "t1"), ("tagged too", "t2")]

    def test_debug_and_info_hand_over_the_message_object(self, new_logger, std_loggers):
        class Counted:
            renders = 0

            def __str__(self):
                Counted.renders += 1
                return "counted"

        log = new_logger("dev", "INFO")
        log.info("warm up")
        records = Records()
        std_loggers["SmartKelvor"].addHandler(records)
        message = Counted()
        log.debug(message)  # filtered out: never rendered
        assert Counted.renders == 0
        log.info(message)
        assert records.records[-1].msg is message
        log.warning(message)
        assert records.records[-1].msg == "❗counted ❗"

    def test_a_non_text_message_is_marked_by_its_text(self, new_logger, capsys):
        log = new_logger("prod", "INFO")
        log.warning(ValueError("no space"))
        log.critical(404)
        assert capsys.readouterr().err.splitlines() == [
            "SmartKelvor:WARNING: [WARN] no space",
            "SmartKelvor:CRITICAL: [ERROR] 404",
        ]

    def test_a_message_that_cannot_become_text_fails_and_writes_nothing(self, new_logger, capsys):
        class Unprintable:
            def __str__(self):
                raise RuntimeError("no text")

        log = new_logger("prod", "INFO")
        log.info("warm up")
        capsys.readouterr()
        with pytest.raises(RuntimeError, match="no text"):
            log.error(Unprintable())
        assert capsys.readouterr().err == ""

    def test_separator_lines(self, new_logger, capsys):
        log = new_logger("prod", "INFO")
        log.debug_line()
        log.info_line()
        log.line_length = 5
        log.info_line()
        assert capsys.readouterr().err.splitlines() == ["SmartKelvor:INFO   : " + LINE, "SmartKelvor:INFO   : -----"]


class TestFormatMessage:
    @pytest.mark.parametrize(
        "is_error, with_emoji, without_emoji",
        [
            (True, "❌ disk full ❌", "[ERROR] disk full"),
            ("yes", "❌ disk full ❌", "[ERROR] disk full"),
            (1, "❌ disk full ❌", "[ERROR] disk full"),
            (None, "❗disk full ❗", "[WARN] disk full"),
            (False, "disk full", "disk full"),
            (0, "disk full", "disk full"),
            ("", "disk full", "disk full"),
        ],
    )
    def test_marks(self, is_error, with_emoji, without_emoji):
        log = logging_._Logger()
        log._use_emoji = True
        assert log._format_message("disk full", is_error) == with_emoji
        log._use_emoji = False
        assert log._format_message("disk full", is_error=is_error) == without_emoji

    def test_unmarked_by_default_and_marks_are_single_characters(self):
        log = logging_._Logger()
        log._use_emoji = True
        assert log._format_message(3.5) == "3.5"
        assert log._format_message("x", None) == "\u2757x \u2757"
        assert log._format_message("x", True) == "\u274c x \u274c"


class TestConfiguration:
    @pytest.mark.parametrize(
        "name, value",
        [("debug", 10), ("DEBUG", 10), ("DeBuG", 10), ("info", 20), ("Warning", 30), ("ERROR", 40)],
    )
    def test_level_names_in_any_letter_case(self, new_logger, std_loggers, capsys, name, value):
        log = new_logger("dev", name)
        log.debug("x")
        assert [std_loggers[n].level for n in WATCHED] == [value, value, value]
        assert log._use_emoji is True
        assert "fallback" not in capsys.readouterr().err

    @pytest.mark.parametrize(
        "level, reason",
        [
            ("critical", "'CRITICAL'"),
            ("verbose", "'VERBOSE'"),
            (" debug", "' DEBUG'"),
            ("debug ", "'DEBUG '"),
            (10, "'int' object has no attribute 'upper'"),
            (None, "'NoneType' object has no attribute 'upper'"),
        ],
    )
    def test_an_unknown_level_falls_back_to_info_with_a_warning(self, new_logger, std_loggers, capsys, level, reason):
        log = new_logger("dev", level)
        log.warning("disk full")
        log.debug("hidden")
        # The warning goes out before the handler exists: the bare last-resort line.
        assert capsys.readouterr().err.splitlines() == [
            "Logger config error, fallback to INFO: " + reason,
            "SmartKelvor:WARNING: [WARN] disk full",
        ]
        assert [std_loggers[n].level for n in WATCHED] == [20, 20, 20]
        assert log._use_emoji is False and log._initialized is True
        assert len(std_loggers["SmartKelvor"].handlers) == 1

    @pytest.mark.parametrize(
        "config, reason",
        [
            (SimpleNamespace(), "'types.SimpleNamespace' object has no attribute 'environment'"),
            (SimpleNamespace(environment=None), "'NoneType' object has no attribute 'model'"),
            (SimpleNamespace(environment=SimpleNamespace(model="dev")),
             "'types.SimpleNamespace' object has no attribute 'logging_level'"),
        ],
    )
    def test_missing_settings_fall_back_as_well(self, new_logger, std_loggers, capsys, config, reason):
        log = new_logger(config=config)
        log.info("up")
        assert capsys.readouterr().err.splitlines() == [
            "Logger config error, fallback to INFO: " + reason,
            "SmartKelvor:INFO   : up",
        ]
        assert std_loggers["SmartKelvor"].level == 20

    def test_the_fallback_warning_reaches_the_hosts_handler_which_is_then_replaced(self, new_logger, std_loggers):
        log = new_logger("dev", "critical")
        host_handler = Records()
        std = std_loggers["SmartKelvor"]
        std.addHandler(host_handler)
        std.addHandler(std_logging.NullHandler())
        log.info("up")
        assert [r.getMessage() for r in host_handler.records] == ["Logger config error, fallback to INFO: 'CRITICAL'"]
        assert len(std.handlers) == 1 and isinstance(std.handlers[0], std_logging.StreamHandler)
        assert std.handlers[0] is not host_handler

    def test_configured_once_with_one_handler(self, new_logger, std_loggers, monkeypatch, capsys):
        log = new_logger("dev", "INFO")
        log.debug("filtered out, but configures")
        std = std_loggers["SmartKelvor"]
        assert log._initialized is True and len(std.handlers) == 1
        handler = std.handlers[0]
        assert handler.stream is sys.stderr and handler.level == std_logging.DEBUG
        assert handler.formatter._fmt == FORMAT and handler.formatter.datefmt is None
        assert std.propagate is False

        class Unreadable:
            def __getattr__(self, name):
                raise AssertionError("settings read again")

        monkeypatch.setattr(logging_, "AppConfig", Unreadable())
        log.info("one")
        log.warning("two")
        assert std.handlers == [handler]
        assert capsys.readouterr().err.splitlines() == ["SmartKelvor:INFO   : one", "SmartKelvor:WARNING: ❗two ❗"]

    def test_the_third_party_loggers_get_only_a_level(self, new_logger, std_loggers):
        before = {n: (list(std_loggers[n].handlers), std_loggers[n].propagate) for n in ("casbin", "chromadb")}
        new_logger("prod", "error").info("x")
        for name in ("casbin", "chromadb"):
            assert std_loggers[name].level == 40
            assert (std_loggers[name].handlers, std_loggers[name].propagate) == before[name]

    def test_a_run_that_fails_while_attaching_is_tried_again(self, new_logger, std_loggers, monkeypatch, capsys):
        log = new_logger("prod", "INFO")
        with monkeypatch.context() as patch:
            def refuse(level_value):
                raise RuntimeError("cannot set level")

            patch.setattr(logging_._Logger, "_suppress_third_party_logs", staticmethod(refuse))
            with pytest.raises(RuntimeError, match="cannot set level"):
                log.warning("lost")
            assert log._initialized is False
        log.warning("kept")
        assert log._initialized is True
        assert len(std_loggers["SmartKelvor"].handlers) == 1
        assert capsys.readouterr().err.splitlines() == ["SmartKelvor:WARNING: [WARN] kept"]


class TestSuppressThirdPartyLogs:
    def test_sets_both_levels(self, std_loggers):
        logging_._Logger._suppress_third_party_logs(35)
        assert std_loggers["casbin"].level == 35 and std_loggers["chromadb"].level == 35
        logging_._Logger._suppress_third_party_logs(level_value=10)
        assert std_loggers["casbin"].level == 10 and std_loggers["chromadb"].level == 10

    @pytest.mark.parametrize(
        "value",
        [True, 10.0, "DEBUG", None, enum.IntEnum("Level", {"DEBUG": 10}).DEBUG],
    )
    def test_only_an_exact_int_is_accepted(self, std_loggers, value):
        std_loggers["casbin"].setLevel(5)
        std_loggers["chromadb"].setLevel(5)
        with pytest.raises(TypeError) as raised:
            logging_._Logger._suppress_third_party_logs(value)
        assert str(raised.value) == (
            f"Argument 'level_value' has incorrect type (expected int, got {type(value).__name__})")
        assert std_loggers["casbin"].level == 5 and std_loggers["chromadb"].level == 5
