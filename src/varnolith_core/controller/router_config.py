"""The settings of one generated route of a table controller."""

from typing import Optional

from pydantic import BaseModel


class RouterConfig(BaseModel):
    """One route of `AuthController.create`: whether it is declared, and the path
    and permission action it is declared with (None: the controller's default)."""

    enabled: bool = True
    path: Optional[str] = None
    auth_act: Optional[str] = None
