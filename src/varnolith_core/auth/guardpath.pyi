from __future__ import annotations
from starlette.types import Receive
from starlette.types import Scope
from starlette.types import Send
from typing import AsyncGenerator
from typing import Tuple
from fastapi.param_functions import Depends
import fastapi.routing
from fastapi.routing import APIRoute
from fastapi.routing import APIRouter
from fastapi.routing import _EffectiveRouteContext
from fastapi.routing import _IncludedRouter
from fastapi.routing import _get_fastapi_scope
from fastapi.routing import _update_scope
from fastapi.telemetry._api import _route_selected
from sqlmodel.ext.asyncio.session import AsyncSession
from starlette._utils import get_route_path
from starlette.requests import Request
from starlette.routing import Match
import typing
from varnolith_core.auth.rowpolicy import AuthDataRule
from varnolith_core.engine import replicaroute
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import ServiceErrorException
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.services.sessiondesk import give_back_connection

class AuthRouter(fastapi.routing.APIRouter):
    """
    权限路由：声明路由时附加令牌、角色与权限校验，记录数据规则与角色权限表
    
    A FastAPI APIRouter whose routes check the bearer token, and a role or a
    permission where they say so:
    
        loan_router = AuthRouter(default_role="library.loan", auth_obj="library.loan",
                                 db_config_name="Library", prefix="/library/loan", tags=["library.loan"])
    
        @loan_router.post("/{loan_id}/status", auth_act="update")
        async def change_status(loan_id: int, db: AsyncSession = Depends(loan_router.get_async_session)):
            ...
    
    AuthRouter(default_role=None, auth_role=None, auth_obj=None, auth_act=None,
    db_config_name=None, **APIRouter arguments): `default_role` is the role that
    is granted, when the policy is seeded, the permission each route declares
    (the object `auth_obj`, the route's action); `db_config_name` is the data
    source of the sessions of get_async_session (on "Auth", the session of the
    token check itself).
    
    Every route declaration (get, post, put, patch, delete, head, options, trace,
    api_route) takes FastAPI's arguments and: auth=False for a route without the
    token check; auth_act to check the permission on the router's auth_obj;
    auth_role to check that the user holds that role (auth_role and auth_obj
    given to a route replace the router's, for it and the routes declared after
    it). A failed check is answered with code 401 (no, a wrong or an expired
    token) or 403 (no permission). Application.run() mounts every AuthRouter at
    module level of the route packages under routers:.
    """
    default_role: str | None
    auth_role: str | None
    auth_obj: str | None
    auth_act: str | None
    db_config: str | None
    data_rules: list[typing.Any]
    permission_rules: typing.ClassVar[dict] = {}

    def __init__(self, default_role: str | None=None, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, db_config_name: str | None=None, *args, **kwargs) -> None:
        ...

    async def _permission_checker(self, request: Request, permission_service=..., user=...) -> bool:
        ...

    async def _role_checker(self, request: Request, permission_service=..., user=...) -> bool:
        ...

    def add_rowpolicy(self, path: str, **kwargs) -> None:
        ...

    def api_route(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        """
        APIRouter.api_route with the checks: the token unless auth=False, the role auth_role, the permission (auth_obj, auth_act); the permission is recorded for the router's default_role.
        """

    def delete(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def get(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def get_async_session(self) -> AsyncGenerator[AsyncSession, None]:
        """
        A dependency: one AsyncSession of the router's data source (db_config_name) per request, closed when the request ends and its work rolled back unless the route committed it. Raises ServiceErrorException when the router names no data source.
        """

    def get_read_only_session(self) -> AsyncGenerator[AsyncSession, None]:
        """
        A dependency: like get_async_session, for a route that only reads: on a data source with replicas every statement runs on a replica that has replayed the user's last write (else on the primary), in a read-only transaction.
        """

    async def handle(self, scope: Scope, receive: Receive, send: Send) -> None:
        ...

    def head(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def matches(self, scope: Scope) -> 'Tuple[Match, Scope]':
        ...

    def options(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def patch(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def post(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def put(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

    def trace(self, path: str, *, auth: bool=True, auth_role: str | None=None, auth_obj: str | None=None, auth_act: str | None=None, **kwargs) -> typing.Callable[[DecoratedCallable], DecoratedCallable]:
        ...

def get_data_rule_from_request(*, request: Request, data_rules: list[AuthDataRule]) -> AuthDataRule | None:
    ...
DecoratedCallable = typing.TypeVar('DecoratedCallable', bound=typing.Callable[..., typing.Any])
_FASTAPI_EFFECTIVE_ROUTE_CONTEXT_KEY: str = 'effective_route_context'
_FASTAPI_INCLUDED_ROUTER_KEY: str = 'included_router'
_FASTAPI_SCOPE_KEY: str = 'fastapi'
