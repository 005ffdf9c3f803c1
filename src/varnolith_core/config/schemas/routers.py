"""Settings of one route package to scan."""

from typing import List

from pydantic import BaseModel, ConfigDict


class RouterConfigSetting(BaseModel):
    model_config = ConfigDict(hide_input_in_errors=True)

    name: str
    enabled: bool = True
    prefix: str = ""
    tags: List[str] = []
