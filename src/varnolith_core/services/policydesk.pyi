from __future__ import annotations
import typing
import varnolith_core.config.schemas.settingsload
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.exception.faultkinds import PermissionException
import varnolith_core.logger.logging_

class PermissionService:
    """
    基于角色的访问控制服务：初始化或载入规则，校验用户的角色与权限
    
    Roles and permissions on the process's policy (Casbin, its rules in the table
    auth_rule of "Auth"). The methods take plain names and add the policy's
    prefixes themselves: users are "user::<name>", roles "role::<name>", so pass
    "reader", never "role::reader".
    
        permission = PermissionService()
        await permission.add_role_for_user(user="north_reader", role="reader")
        await permission.add_permission(role="reader", obj="library.book", act="read")
        await permission.add_role_for_role(parent_role="librarian", child_role="library.book")
    
    initialize(permission_rules) seeds the policy at start-up (Application does
    it). A change is stored at once and honoured by every process of the database
    within a second or two. has_role and has_permission answer True or raise
    PermissionException (code 403).
    """

    def __init__(self) -> None:
        ...

    async def _add_grouping_policy(self, *, p_obj: str, c_obj: str) -> None:
        ...

    async def add_permission(self, *, role: str, obj: str, act: str) -> None:
        """
        Grants the role the action act on the object obj (the rule p, role::<role>, obj, act).
        """

    async def add_role_for_role(self, *, parent_role: str, child_role: str) -> None:
        """
        Lets parent_role inherit every permission of child_role (the rule g, role::<parent_role>, role::<child_role>).
        """

    async def add_role_for_user(self, *, user: str, role: str) -> None:
        """
        Gives the user the role (the rule g, user::<user>, role::<role>).
        """

    def has_permission(self, user: str, obj: str, act: str) -> bool:
        """
        True when one of the user's roles may do act on obj; else raises PermissionException (code 403).
        """

    async def has_role(self, user: str, role: str) -> bool:
        """
        True when the user holds the role, directly or through another role; else raises PermissionException (code 403).
        """

    async def initialize(self, permission_rules: dict[str, dict[str, list[str]]]) -> None:
        """
        At start-up: stores the rules that the routes declare (permission_rules: role -> object -> actions) and the default administrators' assignments where they are missing, when auth.rebuild_auth_rule is true, and loads the policy.
        """

    async def save_policy(self) -> None:
        ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
logging: varnolith_core.logger.logging_._Logger
