"""Reads the project's configuration file."""

from pathlib import Path
from typing import Any

import yaml

CONFIG_FILE_NAME = "settingsload.yaml"


class ConfigLoader:
    """Opens ``settingsload.yaml`` in the project's ``config`` folder."""

    @staticmethod
    def path() -> Path:
        from varnolith_core.utils.pathkit import CoreUtil

        return CoreUtil.get_config_path() / CONFIG_FILE_NAME

    @classmethod
    def open(cls) -> Any:
        """The parsed file: a mapping, or whatever the YAML document holds."""
        with cls.path().open("r", encoding="utf-8") as stream:
            return yaml.safe_load(stream)
