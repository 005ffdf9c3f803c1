"""The library's users, in two tenants (two branches), their roles, and the permissions
of those roles, made with the framework's own services.

    python setup_users.py        (from this folder)

It starts the application without serving it (in development that creates the
missing tables and the default administrator, and seeds the policy), adds the
users that are missing, each with a random password that it prints once, and
grants the roles. Running it again changes nothing.

A tenant is a number: the tenant_id of a user, stamped on every row the user
writes and compared with the tenant_id of every row the user reads.

The policy speaks of subjects "user::<name>" and "role::<name>"; the
PermissionService methods add those prefixes themselves, so they take plain
user and role names.
"""

import asyncio
import secrets

from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.portal_auth.entity_table.auth_user import AuthRegister, AuthUser, AuthUserResponse
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager

NORTH, SOUTH = 1, 2  # the tenants; the default administrator is in tenant 1 (auth.tenant.default_tenant_id)

# user name, tenant, roles
USERS = [
    ("north_librarian", NORTH, ["librarian"]),
    ("north_reader", NORTH, ["reader"]),
    ("south_librarian", SOUTH, ["librarian"]),
]

# The table routes declare one role per table, named like the permission object
# "<schema>.<table>", which holds every action on that table.
TABLES = ["library.author", "library.book", "library.loan"]


async def create_users(db: AsyncSession) -> dict[str, str]:
    """Adds the users of USERS that are missing; answers {user name: password} of those it added."""
    passwords: dict[str, str] = {}
    for user_name, tenant_id, _ in USERS:
        TenantManager.disable()  # user names are unique across tenants: look in all of them
        found = await DataService.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == user_name)
        # the look across tenants ends its transaction: with row security a transaction keeps the
        # tenant (or the bypass) it began with, and the create below acts in the user's tenant
        await db.rollback()
        if found:
            continue
        password = secrets.token_urlsafe(12)
        # acting in the user's tenant: the row gets that tenant_id, and create_by "setup_users"
        TenantManager.set(user_name="setup_users", tenant_id=tenant_id)
        user = AuthRegister(user_name=user_name, pass_word=AuthService.hash_password(password), tenant_id=tenant_id)
        await DataService.create(db, model_class=AuthUser, create_model=user, response_class=AuthUserResponse)
        passwords[user_name] = password
    return passwords


async def grant_roles() -> None:
    permissions = PermissionService()
    # A librarian holds the roles of the three tables: every action on them.
    for table in TABLES:
        await permissions.add_role_for_role(parent_role="librarian", child_role=table)
    # A reader may read and query the books and the authors, and nothing else.
    for table in ["library.book", "library.author"]:
        for action in ["read", "query"]:
            await permissions.add_permission(role="reader", obj=table, act=action)
    for user_name, _, roles in USERS:
        for role in roles:
            await permissions.add_role_for_user(user=user_name, role=role)


async def setup() -> dict[str, str]:
    """Users and roles, in an application that has started; answers the new users' passwords."""
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        passwords = await create_users(db)
    await grant_roles()
    return passwords


async def main() -> None:
    from app import api

    async with api.router.lifespan_context(api):
        for user_name, password in (await setup()).items():
            print(f"{user_name}: {password}")


if __name__ == "__main__":
    asyncio.run(main())
