"""The product routes. Each one checks the bearer token and the permission
"product" / read or write; the role "shop" gets those permissions, and the
administrators' role inherits it when the policy is seeded at start-up.

Each route documents its reply: the envelope carrying its data, or the error
envelope with the codes it can answer (401 token, 403 permission, 404 no such
product, 409 a duplicate, 422 a request the route refuses, 500 a failure of
the server)."""

from fastapi import Depends
from sqlmodel.ext.asyncio.session import AsyncSession

from shop.product import Product, ProductCreate, ProductResponse
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.schemas.response import QueryReply, envelope_replies, replies
from varnolith_core.services.crudhub import DataService
from varnolith_core.utils.replykit import ResponseUtil

product_router = AuthRouter(default_role="shop", auth_obj="product", db_config_name="Shop",
                            prefix="/product", tags=["product"])


@product_router.post("/create", auth_act="write",
                     responses=envelope_replies(ProductResponse, 401, 403, 409, 422, 500))
async def create_product(product: ProductCreate, db: AsyncSession = Depends(product_router.get_async_session)):
    row = await DataService.create(db, model_class=Product, create_model=product, response_class=ProductResponse)
    return ResponseUtil.success(data=row)


@product_router.get("/{product_id}", auth_act="read",
                    responses=envelope_replies(ProductResponse, 401, 403, 404, 422, 500))
async def read_product(product_id: int, db: AsyncSession = Depends(product_router.get_async_session)):
    row = await DataService.read(db, product_id, model_class=Product, response_class=ProductResponse)
    return ResponseUtil.success(data=row)


@product_router.post("/query", auth_act="read", responses=replies(QueryReply, 401, 403, 422, 500))
async def query_products(query: QueryRequest, db: AsyncSession = Depends(product_router.get_async_session)):
    rows = await DataService.query(db, query, model_class=Product, response_class=ProductResponse)
    return ResponseUtil.success(data=rows)
