"""A settings key that the framework does not know is named at start, at WARNING, with the key most
likely meant where one is close, instead of being dropped without a word."""

import copy

import pytest

from conftest import DEFAULT_SETTINGS

REPORT = """
    from varnolith_core.app.lifehost import Application
    from varnolith_core.config.settingsload import AppConfig

    Application()
    emit(AppConfig.auth.tenant.row_security)
"""

UNKNOWN = "settingsload.yaml 中的设置 {} 不是已知的设置，已忽略"
MEANT = UNKNOWN + "；是否应为 {}？"


def with_changes(change):
    config = copy.deepcopy(DEFAULT_SETTINGS)
    change(config)
    return config


# case -> (change of the default settings, the warnings expected)
CASES = {
    "typo at the top level": (
        lambda c: c.update(generate_snowflak={"instance_id": 2}),
        [MEANT.format("generate_snowflak", "generate_snowflake")]),
    "typo in a nested section": (
        lambda c: c["auth"]["tenant"].update(row_securty=True),
        [MEANT.format("auth.tenant.row_securty", "auth.tenant.row_security")]),
    "key in the wrong section": (
        lambda c: c["auth"].update(row_security=True),
        [MEANT.format("auth.row_security", "auth.tenant.row_security")]),
    "section's key at the top level": (
        lambda c: c.update(epoch_time=1),
        [MEANT.format("epoch_time", "generate_snowflake.epoch_time")]),
    "typo in an entry of a list": (
        lambda c: c["storage"]["database"][1].update(pasword="secret"),
        [MEANT.format("storage.database[1].pasword", "storage.database[1].password")]),
    "unknown with no near match": (
        lambda c: c["webapp"].update(frobnication_level=3),
        [UNKNOWN.format("webapp.frobnication_level")]),
    "several, in the file's order": (
        lambda c: (c["environment"].update(modle="dev"), c.update(routerz=[])),
        [MEANT.format("environment.modle", "environment.model"), MEANT.format("routerz", "routers")]),
    # a driver's arguments are the driver's: not the framework's to know
    "free mapping": (lambda c: c["storage"]["database"][0].update(connect_args={"timout": 5}), []),
    "nothing unknown": (lambda c: None, []),
}


@pytest.mark.parametrize("name", CASES)
def test_an_unknown_settings_key_is_named_at_start(run_emitting, name):
    change, expected = CASES[name]
    ran = run_emitting(REPORT, with_changes(change))
    assert [message.removeprefix("❗").removesuffix(" ❗") for message in ran.messages("WARNING")] == expected
    assert ran.values == [False]  # nothing unknown is read as if it were the key meant


def test_the_key_meant_is_read_when_spelt_right(run_emitting):
    ran = run_emitting(REPORT, with_changes(lambda c: c["auth"]["tenant"].update(row_security=True)))
    assert ran.messages("WARNING") == [] and ran.values == [True]
