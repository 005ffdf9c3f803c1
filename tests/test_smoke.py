def test_settings_come_from_the_test_project():
    from varnolith_core.config.settingsload import AppConfig

    assert AppConfig.webapp.name == "varnolith tests"


def test_fresh_interpreter_reads_its_own_project(run_python):
    from conftest import settings

    ran = run_python(
        "from varnolith_core.config.settingsload import AppConfig; print(AppConfig.webapp.name)",
        settings(webapp={"name": "other", "host": "127.0.0.1"}),
    ).check()
    assert ran.stdout.strip() == "other"
