from __future__ import annotations
import contextlib
import abc
from abc import ABC
from anyio import to_thread
from builtins import BrokenPipeError
from builtins import ConnectionAbortedError
from builtins import ConnectionResetError
from builtins import OSError
from builtins import TimeoutError
from builtins import print
from builtins import reversed
from contextlib import asynccontextmanager
from fastapi.applications import FastAPI
from fastapi.routing import APIRouter
from functools import partial
from pathlib import Path
from sqlalchemy.exc import DBAPIError
from sqlalchemy.exc import IntegrityError
from sqlalchemy.inspection import inspect
from sqlalchemy.orm.decl_api import registry
from sqlalchemy.sql._elements_constructors import text
from starlette.responses import JSONResponse
import typing
from unicodedata import east_asian_width
from varnolith_core.app.callerscope import UserInfo
from varnolith_core.app.callerscope import bind_user_info
from varnolith_core.app.callerscope import restore_user_info
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.config.schemas.routers import RouterConfigSetting
import varnolith_core.config.schemas.settingsload
from varnolith_core.config.settingsload import AppConfigLoader
from varnolith_core.engine.folderpool import DiskEngine
from varnolith_core.engine.kvpool import RedisEngine
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultwire import _driver_code
from varnolith_core.exception.faultwire import _no_matching_host
from varnolith_core.exception.faultwire import register_exception_handlers
import varnolith_core.logger.logging_
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager
from varnolith_core.tools.rowfence import RowSecurity
from varnolith_core.tools.schemasync import DatabaseChecker
from varnolith_core.tools.typeprobe import ClassScanner
from varnolith_core.utils.pathkit import CoreUtil
import varnolith_core.utils.serialmint

class StartupError(RuntimeError):
    """
    启动无法继续：原因已在一行 ERROR 日志中说明
    
    A start that cannot go on: a data source that does not exist, refuses the login or cannot be reached, or Auth tables missing outside development. Its text is the ERROR line that said why.
    """

class Application(abc.ABC):
    """
    应用核心类：初始化并管理 Web 应用的整个生命周期，包括环境初始化、数据库检查、路由加载、中间件配置、异常处理以及服务的启动与停止
    
    The application host. Subclass it, build one instance per process and serve
    its FastAPI application:
    
        class LibraryApplication(Application):
            async def _service_persistence(self):   # optional: runs at every start, after the policy
                ...
    
        application = LibraryApplication()
        application.run()          # the engines, the routes of the packages under routers:, the error handlers
        api = application.fastapi  # uvicorn app:api, or TestClient(api)
    
    run() builds `fastapi`, imports every module of each enabled package under the
    settings' `routers:` (and of varnolith_core) and mounts every AuthRouter at
    their module level, and registers the error handlers. Each start of its
    lifespan (`with TestClient(api)` too) leases the instance id, creates missing
    tables and the default administrators when `environment.model` is `dev`,
    seeds or loads the access policy, then calls `_service_persistence`.
    startup(func) and shutdown(func) register callbacks, also as decorators.
    
    run(), or a start of the lifespan, ends with an error that says why when the settings name no data
    source "Auth", a data source's driver is not installed (naming the extra to
    install), the host ships no config/casbin/model.conf, or, outside
    development, the Auth tables are missing. Before anything else the lifespan
    connects once to every enabled database and to every enabled Redis but the
    shared one: a database that does not exist, a login refused or a server that
    cannot be reached ends the start with a StartupError, after one ERROR line
    that names the data source and the settings to check; its traceback is logged
    at DEBUG only. A refusal that ends by itself (a server starting up or shutting
    down, too many connections, connections not allowed for now) and "Auth" that
    cannot be reached are waited for, up to 30 s, said once at WARNING.
    
    The routes at webapp.health_live_path and webapp.health_ready_path answer
    liveness and readiness (200 or 503, the reasons in the body), without a token
    and outside the OpenAPI document.
    """
    fastapi: FastAPI
    __abstractmethods__: typing.ClassVar[frozenset]
    _abc_impl: typing.ClassVar[typing.Any]

    @staticmethod
    def _init_engine() -> None:
        ...

    def _lifespan(self, app: FastAPI) -> contextlib.AbstractAsyncContextManager[None]:
        ...

    @staticmethod
    async def _lifespan_check_admin_user() -> None:
        """
        开发环境：创建缺少的默认管理员账户
        """

    @staticmethod
    async def _lifespan_check_auth_tables() -> None:
        """
        非开发环境：确认 Auth 数据源的数据表都已存在，否则结束启动并列出缺少的表
        """

    @staticmethod
    async def _lifespan_check_database() -> None:
        """
        开发环境：为全部注册表创建缺少的数据表
        """

    @staticmethod
    async def _lifespan_check_row_security() -> None:
        """
        行级安全 (auth.tenant.row_security)：确认数据源的角色受策略约束；非开发环境确认每张租户表（及以主键连到租户表的表）都有策略
        """

    @staticmethod
    async def _lifespan_check_sources() -> None:
        """
        每个启用的数据库与（共用的除外）Redis 各连接一次：数据库不存在、拒绝登录或无法连接时，以一行 ERROR 说明数据源与要检查的设置，并结束启动
        """

    @staticmethod
    async def _lifespan_check_tenant_indexes() -> None:
        """
        警告一次：由表路由提供查询、按租户隔离却没有以 tenant_id 开头的索引的数据表
        """

    @staticmethod
    async def _lifespan_instance_id() -> None:
        """
        租用本进程的实例 ID（未在 generate_snowflake.instance_id 中固定时）
        """

    @staticmethod
    def _reload_engine() -> None:
        """
        取回上一个 lifespan 关闭时释放的异步数据库引擎，使同一进程可再次启动
        """

    @staticmethod
    def _router_override_tags(router, new_tags) -> None:
        ...

    @staticmethod
    async def _unload_engine() -> None:
        ...

    @classmethod
    def _init_environment(cls) -> None:
        ...

    @classmethod
    def _init_print_banner(cls) -> None:
        ...

    @classmethod
    async def _service_permission(cls) -> None:
        ...

    async def _service_persistence(self) -> None:
        """
        持久化服务的扩展点，子类可重写
        """

    def __init__(self) -> None:
        ...

    async def _event_shutdown(self) -> None:
        ...

    def _event_startup(self) -> None:
        ...

    def _init_exception(self) -> None:
        ...

    def _init_fastapi(self) -> FastAPI:
        ...

    def _init_health(self) -> None:
        """
        挂载健康检查路由 (webapp.health_live_path 与 webapp.health_ready_path)：无需令牌，不在 OpenAPI 文档中
        """

    def _init_router(self) -> None:
        ...

    async def _lifespan_services(self) -> None:
        ...

    async def _lifespan_start(self) -> None:
        """
        lifespan 的启动步骤（启动期间收到 SIGINT/SIGTERM 时取消，不再继续启动）
        """

    def _router_load(self, controllers) -> None:
        ...

    def run(self) -> None:
        """
        创建 FastAPI 应用，执行启动回调，加载引擎、路由与全局异常处理
        
        Builds self.fastapi: calls the start-up callbacks, mounts the AuthRouters of the route packages under routers: and registers the error handlers. Call it once, before serving.
        """

    def shutdown(self, func: typing.Callable) -> typing.Callable:
        """
        注册关闭回调（可作装饰器），按注册的逆序调用
        
        Registers func(app), called when the lifespan ends, the last registered first; returns func.
        """

    def startup(self, func: typing.Callable) -> typing.Callable:
        """
        注册启动回调（可作装饰器），回调接收 FastAPI 应用
        
        Registers func(app), called by run() with the FastAPI application; returns func.
        """

async def _health_live() -> JSONResponse:
    ...

async def _health_ready() -> JSONResponse:
    ...

async def _lifespan_quietly(handle, scope, receive, send) -> None:
    ...

async def _send_start_failure_quietly(send, message) -> None:
    ...

def database_failure_line(name: str, entry: typing.Any, engine: typing.Any, failure: BaseException) -> str:
    ...

async def reach_database(engine: typing.Any) -> None:
    """
    Opens one connection of the engine and gives it back, within the start's limit.
    """
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
generate_unique_util: varnolith_core.utils.serialmint.GenerateUniqueIDUtil
logging: varnolith_core.logger.logging_._Logger
