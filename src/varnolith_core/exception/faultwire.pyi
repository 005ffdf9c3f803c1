from __future__ import annotations
from asyncio.exceptions import CancelledError
from asyncio.tasks import current_task
from builtins import ConnectionError
from builtins import Exception
from builtins import OSError
from builtins import TimeoutError
import collections.abc
from fastapi.applications import FastAPI
from fastapi.exception_handlers import http_exception_handler
from fastapi.exceptions import HTTPException
from fastapi.exceptions import RequestValidationError
from functools import partial
from inspect import isawaitable
from pydantic_core._pydantic_core import ValidationError
from sqlalchemy.exc import DBAPIError
from sqlalchemy.exc import IntegrityError
from sqlalchemy.exc import TimeoutError as PoolTimeout
from starlette import exceptions as _starlette_exceptions
from starlette.requests import Request
from starlette import status
import typing
from varnolith_core.exception.complaintext import format_pydantic_validation_error
from varnolith_core.exception.complaintext import format_request_validation_error
from varnolith_core.exception.faultkinds import AuthException
from varnolith_core.exception.faultkinds import LoginThrottledException
from varnolith_core.exception.faultkinds import VarnolithException
import varnolith_core.logger.logging_
from varnolith_core.utils.replykit import ResponseUtil
from varnolith_core.utils.serialmint import InstanceUnavailable

async def _answer_failures(app: ASGIApp, scope, receive, send) -> None:
    ...

def _documented(app: FastAPI) -> dict[str, typing.Any]:
    ...

def _driver_code(exc: Exception) -> int | str | None:
    ...

def _no_matching_host(driver: BaseException) -> bool:
    ...

async def _noting_start(started: list, send, message) -> None:
    ...

def _outage_source(exc: BaseException) -> str | None:
    ...

def register_exception_handlers(app: FastAPI) -> None:
    ...
ASGIApp: typing.Any
logging: varnolith_core.logger.logging_._Logger
