"""Type variables of the table model classes and their companions."""

from typing import TypeVar

from pydantic import BaseModel
from sqlmodel import SQLModel

SQLModelDB = TypeVar("SQLModelDB", bound=SQLModel)
SQLModelCreate = TypeVar("SQLModelCreate", bound=BaseModel)
SQLModelUpdate = TypeVar("SQLModelUpdate", bound=BaseModel)
SQLModelResponse = TypeVar("SQLModelResponse", bound=BaseModel)
