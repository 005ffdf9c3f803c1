"""A route written by hand beside the generated ones: a loan's status changed by its
value or by its label, {"status": 2} or {"status_label": "returned"}.

It is declared on an AuthRouter with the object and the role of the generated
routes of the table loan (library.loan), so the permission library.loan / update
that lets a user change a loan through PUT /library/loan/{id} lets them do this too.
"""

from typing import Optional

from fastapi import Depends, Response
from pydantic import BaseModel
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.exception.faultkinds import raise_request_validation_error
from varnolith_core.services.choicedesk import EnumService
from varnolith_core.services.crudhub import DataService
from varnolith_core.utils.replykit import ResponseUtil

from library import get_engine_name
from library.generate.entity_table.loan import Loan, LoanResponse
from library.loan_status import LoanStatus

loan_router = AuthRouter(default_role="library.loan", auth_obj="library.loan", db_config_name=get_engine_name(),
                         prefix="/library/loan", tags=["library.loan"])


class StatusChange(BaseModel):
    status: Optional[int] = None
    status_label: Optional[str] = None


class LoanWithLabel(LoanResponse):
    status_label: str


@loan_router.post("/{loan_id}/status", auth_act="update")
async def change_status(loan_id: int, change: StatusChange,
                        db: AsyncSession = Depends(loan_router.get_async_session)) -> Response:
    data = change.model_dump()
    try:
        EnumService.resolve_field(data, "status", LoanStatus)  # the label, or the value, checked
    except ValueError as error:
        raise_request_validation_error(loc_type="status", msg=str(error))
    if data["status"] is None:
        raise_request_validation_error(loc_type="status", msg="status 或 status_label 必须设置")
    # read and written in the signed-in user's tenant: a loan of another tenant is refused
    row = await DataService.update(db, loan_id, model_class=Loan, update_model={"status": data["status"]},
                                   response_class=LoanResponse)
    return ResponseUtil.success(data=LoanWithLabel(**row.model_dump(), status_label=LoanStatus(data["status"]).label))
