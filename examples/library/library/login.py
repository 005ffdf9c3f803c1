"""Sign-in: the password form of the bearer-token scheme (POST /auth/token), and the
signed-in user (GET /auth/me) as the user's row holds it: the user_id, which the token
does not carry, and the tenant_id that the requests act in."""

from fastapi import Depends, Response
from fastapi.security import OAuth2PasswordRequestForm
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthUserResponse
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.utils.replykit import ResponseUtil

login_router = AuthRouter(prefix="/auth", tags=["auth"])


@login_router.post("/token", auth=False)
async def token(form: OAuth2PasswordRequestForm = Depends(),
                db: AsyncSession = Depends(DBEngineService.get_auth_async_session)) -> dict[str, str]:
    access_token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=form.username,
                                                                       pass_word=form.password))
    return {"access_token": access_token, "token_type": "bearer"}


# Only the token check: any signed-in user may ask who they are.
@login_router.get("/me")
async def me(user: AuthUserResponse = Depends(AuthService.get_current_user)) -> Response:
    return ResponseUtil.success(data=user)
