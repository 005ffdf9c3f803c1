"""Routes of the administrators: taking back a permission of a role, or a role of a user,
through the functions of revoke.py, and clearing the wait of an account after failed sign-ins.

    POST /admin/revoke/permission   {"role": "reader", "obj": "library.author", "act": "query"}
    POST /admin/revoke/role         {"user": "north_reader", "role": "reader"}
    POST /admin/login-wait/clear    {"user": "north_reader"}

Each revocation answers {"revoked": true} when the role or the user held what it names, and
{"revoked": false} when there was nothing to take back; the clearing answers {"cleared": true}
when failed sign-ins of the account were counted. Only a user who holds the role
"admin" (auth_role names the role as the policy's settings do, without "role::"),
directly or through another role, may call them; anyone else is refused with code 403.
"""

from fastapi.responses import Response
from pydantic import BaseModel

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.services.loginward import AuthService
from varnolith_core.utils.replykit import ResponseUtil

from revoke import revoke_permission, revoke_role

admin_router = AuthRouter(prefix="/admin", tags=["admin"])


class PermissionRevocation(BaseModel):
    role: str
    obj: str
    act: str


class RoleRevocation(BaseModel):
    user: str
    role: str


class LoginWaitClearing(BaseModel):
    user: str


@admin_router.post("/revoke/permission", auth_role="admin")
async def take_back_permission(revocation: PermissionRevocation) -> Response:
    revoked = await revoke_permission(revocation.role, revocation.obj, revocation.act)
    return ResponseUtil.success(data={"revoked": revoked})


@admin_router.post("/revoke/role", auth_role="admin")
async def take_back_role(revocation: RoleRevocation) -> Response:
    revoked = await revoke_role(revocation.user, revocation.role)
    return ResponseUtil.success(data={"revoked": revoked})


@admin_router.post("/login-wait/clear", auth_role="admin")
async def clear_login_wait(clearing: LoginWaitClearing) -> Response:
    # after failed sign-ins the account's sign-ins wait (429); this ends the wait in every process
    cleared = await AuthService.clear_login_wait(clearing.user)
    return ResponseUtil.success(data={"cleared": cleared})
