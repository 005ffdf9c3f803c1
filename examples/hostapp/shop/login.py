"""Login: the password form of the bearer-token scheme, answered with a token."""

from fastapi import Depends
from fastapi.security import OAuth2PasswordRequestForm
from pydantic import BaseModel
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
from varnolith_core.schemas.response import replies
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService

login_router = AuthRouter(prefix="/auth", tags=["auth"])


class Token(BaseModel):
    access_token: str
    token_type: str


# a token, or the error envelope: 401 a wrong name or password, 422 a form it cannot read
@login_router.post("/token", auth=False, responses=replies(Token, 401, 422, 500))
async def token(form: OAuth2PasswordRequestForm = Depends(),
                db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
    access_token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=form.username,
                                                                       pass_word=form.password))
    return {"access_token": access_token, "token_type": "bearer"}
