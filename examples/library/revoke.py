"""Taking back what setup_users.py granted: a permission of a role, a role of a user.

Call them in an application that has started (as setup_users.setup is called), for
example from a route of an administrator. They go through the policy enforcer,
which stores the change in the rule table and tells the other processes of the
deployment, which follow it within a second or two.

The enforcer takes the policy's own names: "user::<name>" and "role::<name>"
(PermissionService adds these prefixes itself; the enforcer does not).
"""

from varnolith_core.engine.policycore import PermissionEngine


async def revoke_permission(role: str, obj: str, act: str) -> bool:
    """Takes the permission (obj, act) back from role; True when the role held it."""
    enforcer = PermissionEngine().get_async_enforcer()
    # the enforcer's library declares no types: its answer is named a bool here
    removed: bool = await enforcer.remove_policy(f"role::{role}", obj, act)
    return removed


async def revoke_role(user: str, role: str) -> bool:
    """Takes role back from user; True when the user held it."""
    enforcer = PermissionEngine().get_async_enforcer()
    removed: bool = await enforcer.delete_role_for_user(f"user::{user}", f"role::{role}")
    return removed
