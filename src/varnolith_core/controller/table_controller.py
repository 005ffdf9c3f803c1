"""The generic table controller: the create, read, update, delete and query routes
of one table, declared on an `AuthRouter` from the table's model classes.

Every route checks the bearer token and the permission (the router's object, the
route's action), takes a session of the table's data source from the router and
answers with the success envelope; failures reach the error handlers. The routes
are tagged with the table's key, and each documents its reply: the envelope
carrying its data model, or the error envelope with the codes it can answer.

The controller also records which table class each query route serves, with the
permission that route asks for and the class it answers with: the children of a
tree query come only from such a class, shown as its route shows them.
"""

from dataclasses import dataclass
from typing import Dict, List, Optional, Type

from fastapi import Depends
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.schemas.response import QueryReply, envelope_replies, replies
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.keyledger import idempotency_key
from varnolith_core.utils.replykit import ResponseUtil

# route: (method, default path, default permission action)
ROUTES = {
    "create": ("post", "/create", "create"),
    "read": ("get", "/{primary_id}", "read"),
    "update": ("put", "/{primary_id}", "update"),
    "delete": ("delete", "/{primary_id}", "delete"),
    "query": ("post", "/query", "query"),
}

# The codes every route can answer: no or a bad token, no permission, a request
# that fails validation, a failure of the server.
CHECKED = (401, 403, 422, 500)
# route: the codes it answers besides: a missing row (404), a duplicate or a row
# still referenced (409)
FAILURES = {"create": (409,), "read": (404,), "update": (404, 409), "delete": (404, 409), "query": ()}


@dataclass(frozen=True)
class TableQueryRoute:
    """A query route of a table class: the permission it checks and the class it answers with."""

    auth_obj: str
    auth_act: str
    response_class: Type


class AuthController:
    """Declares the routes of one table; never instantiated.

    A generated controller module is one call::

        Book_Router = AuthController.create(db_config_name="Library", schema_name="library", table_name="book",
                                            model_class=Book, create_schema=BookCreate,
                                            update_schema=BookUpdate, response_schema=BookResponse)

    `create` returns an AuthRouter with `POST /create`, `GET`, `PUT` and `DELETE /{primary_id}` and
    `POST /query` under the prefix `/<schema>/<table>`, each checking the token and the permission on
    the object `<schema>.<table>` with the action create, read, update, delete or query; the role
    `<schema>.<table>` holds all five, and the default administrators' roles inherit it. A
    `RouterConfig(enabled=False)` as `create_router`, `read_router`, `update_router`, `delete_router`
    or `query_router` leaves that route out; `path` and `auth_act` change it. The query route answers
    a QueryRequest (see the README's query language). `create` raises ValueError when a create or
    update route is enabled without its model (`create_schema`, `update_schema`).
    """

    # table class -> its query routes, in the order they were declared
    query_routes: Dict[Type, List[TableQueryRoute]] = {}

    @classmethod
    def query_routes_of(cls, model_class: Type) -> List[TableQueryRoute]:
        """The query routes that serve `model_class`, in the order they were declared."""
        return list(cls.query_routes.get(model_class, ()))

    @classmethod
    def create(
        cls,
        *,
        db_config_name: str,
        table_name: str,
        model_class: Type,
        schema_name: Optional[str] = None,
        create_schema: Optional[Type] = None,
        update_schema: Optional[Type] = None,
        response_schema: Optional[Type] = None,
        prefix: Optional[str] = None,
        tags: Optional[List[str]] = None,
        default_role: Optional[str] = None,
        auth_obj: Optional[str] = None,
        create_router: Optional[RouterConfig] = None,
        read_router: Optional[RouterConfig] = None,
        update_router: Optional[RouterConfig] = None,
        delete_router: Optional[RouterConfig] = None,
        query_router: Optional[RouterConfig] = None,
    ) -> AuthRouter:
        """The table's router. Its prefix defaults to "/<schema>/<table>" ("/<table>"
        without schema); the table's key "<schema>.<table>" ("<table>") is the
        default role that is granted its permissions and the object they are on."""
        table_key = f"{schema_name}.{table_name}" if schema_name else table_name
        router = AuthRouter(
            default_role=table_key if default_role is None else default_role,
            auth_obj=table_key if auth_obj is None else auth_obj,
            db_config_name=db_config_name,
            prefix=("/" + table_key.replace(".", "/")) if prefix is None else prefix,
            tags=[table_key] if tags is None else tags,
        )
        response_class = response_schema or model_class
        configs = {"create": create_router, "read": read_router, "update": update_router,
                   "delete": delete_router, "query": query_router}

        data_models = {"create": response_class, "read": response_class, "update": response_class, "delete": bool}

        def declare(route: str, *, body=model_class):
            """The decorator of an enabled route, or None when its configuration switches it off."""
            config = configs[route] or RouterConfig()
            if not config.enabled:
                return None
            if body is None:
                raise ValueError(f"{table_key}: the {route} route is enabled but has no model to read its body")
            method, path, auth_act = ROUTES[route]
            codes = CHECKED + FAILURES[route]
            documented = replies(QueryReply, *codes) if route == "query" else envelope_replies(data_models[route], *codes)
            decorate = getattr(router, method)(config.path or path, auth_act=config.auth_act or auth_act,
                                               name=f"{table_key}.{route}", responses=documented)
            if route == "query":
                served = TableQueryRoute(router.auth_obj, config.auth_act or auth_act, response_class)
                routes = cls.query_routes.setdefault(model_class, [])
                if served not in routes:
                    routes.append(served)
            return decorate

        session = Depends(router.get_async_session)

        if decorate := declare("create", body=create_schema):
            @decorate
            async def create_row(data: create_schema, db: AsyncSession = session,
                                 _key: Optional[str] = Depends(idempotency_key)):
                # a client's Idempotency-Key makes the create safe to retry: its reply is stored with the row
                row = await DataService.create(db, model_class=model_class, create_model=data,
                                               response_class=response_class)
                return ResponseUtil.success(data=row)

        if decorate := declare("read"):
            @decorate
            async def read_row(primary_id: int, db: AsyncSession = session):
                row = await DataService.read(db, primary_id, model_class=model_class, response_class=response_class)
                return ResponseUtil.success(data=row)

        if decorate := declare("update", body=update_schema):
            @decorate
            async def update_row(primary_id: int, data: update_schema, db: AsyncSession = session):
                row = await DataService.update(db, primary_id, model_class=model_class, update_model=data,
                                               response_class=response_class)
                return ResponseUtil.success(data=row)

        if decorate := declare("delete"):
            @decorate
            async def delete_row(primary_id: int, db: AsyncSession = session):
                return ResponseUtil.success(data=await DataService.delete(db, primary_id, model_class=model_class))

        if decorate := declare("query"):
            @decorate
            async def query_rows(query: QueryRequest, db: AsyncSession = session):
                rows = await DataService.query(db, query, model_class=model_class, response_class=response_class)
                return ResponseUtil.success(data=rows)

        return router
