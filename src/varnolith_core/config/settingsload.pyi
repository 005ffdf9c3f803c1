from __future__ import annotations
import typing
from varnolith_core.config.loader import ConfigLoader
import varnolith_core.config.schemas.settingsload
from varnolith_core.config.schemas.settingsload import AppConfigSetting
from varnolith_core.config.schemas.settingsload import unknown_keys

class AppConfigLoader:
    """
    The settings: config/settingsload.yaml of the project root (the first folder,
    from the working directory upwards, with pyproject.toml, README.md,
    requirements.txt, setup.py or .git), the mapping under its root key
    SmartKelvor. They are read once per process, when the package first needs
    them, and offered as varnolith_core.config.settingsload.AppConfig, what
    AppConfigLoader.load_config() answers. The keys of the section that no setting
    has are kept in AppConfigLoader._unknown_keys, as (dotted path, the known key
    most likely meant or None); the application's start-up report names them.
    """
    _config_instance: typing.ClassVar[varnolith_core.config.schemas.settingsload.AppConfigSetting]
    _unknown_keys: typing.ClassVar[list] = list()

    @classmethod
    def _validate_config(cls, config: AppConfigSetting) -> None:
        ...

    @classmethod
    def load_config(cls) -> AppConfigSetting:
        """
        The settings, read on the first call and kept: an AppConfigSetting. Raises ValueError when the file has no SmartKelvor section, and pydantic's ValidationError when a setting is invalid.
        """
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
