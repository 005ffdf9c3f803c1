from __future__ import annotations
import _thread
import casbin.async_enforcer  # type: ignore[import-untyped]
from casbin.async_enforcer import AsyncEnforcer  # type: ignore[import-untyped]
from casbin_async_sqlalchemy_adapter.adapter import Adapter as SQLAlchemyAdapter  # type: ignore[import-untyped]
from sqlalchemy.exc import DBAPIError
from sqlalchemy.exc import IntegrityError
from sqlalchemy.inspection import inspect
from sqlalchemy.sql._dml_constructors import delete
from sqlalchemy.sql._dml_constructors import insert
from sqlalchemy.sql._dml_constructors import update
from sqlalchemy.sql._elements_constructors import text
from sqlalchemy.sql._selectable_constructors import select
import typing
import varnolith_core.config.schemas.settingsload
from varnolith_core.engine.kvpool import RedisEngine
import varnolith_core.logger.logging_
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRuleDeclared
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRuleVersion
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.utils.pathkit import CoreUtil

class CachedAsyncEnforcer(casbin.async_enforcer.AsyncEnforcer):
    """
    Casbin 异步执行器：按 (主体, 对象, 操作) 记住判定，策略、角色或模型一有变化即全部忘记
    """

    def __init__(self, *args, **kwargs) -> None:
        ...

    async def _add_policies(self, sec, ptype, rules):
        ...

    async def _add_policy(self, sec, ptype, rule):
        ...

    def _initialize(self, *args, **kwargs):
        ...

    async def _remove_filtered_policy(self, sec, ptype, field_index, *field_values):
        ...

    async def _remove_filtered_policy_returns_effects(self, sec, ptype, field_index, *field_values):
        ...

    async def _remove_policies(self, sec, ptype, rules):
        ...

    async def _remove_policy(self, sec, ptype, rule):
        ...

    async def _update_filtered_policies(self, *args, **kwargs):
        ...

    async def _update_policies(self, *args, **kwargs):
        ...

    async def _update_policy(self, *args, **kwargs):
        ...

    def add_function(self, *args, **kwargs):
        ...

    async def add_grouping_policies(self, *args, **kwargs):
        ...

    async def add_grouping_policy(self, *args, **kwargs):
        ...

    def add_named_domain_link_condition_func(self, *args, **kwargs):
        ...

    def add_named_domain_matching_func(self, *args, **kwargs):
        ...

    async def add_named_grouping_policies(self, *args, **kwargs):
        ...

    async def add_named_grouping_policy(self, *args, **kwargs):
        ...

    def add_named_link_condition_func(self, *args, **kwargs):
        ...

    def add_named_matching_func(self, *args, **kwargs):
        ...

    async def add_named_policies(self, *args, **kwargs):
        ...

    async def add_named_policy(self, *args, **kwargs):
        ...

    async def add_permission_for_user(self, *args, **kwargs):
        ...

    async def add_policies(self, *args, **kwargs):
        ...

    async def add_policy(self, *args, **kwargs):
        ...

    async def add_role_for_user(self, *args, **kwargs):
        ...

    async def add_role_for_user_in_domain(self, *args, **kwargs):
        ...

    def build_role_links(self, *args, **kwargs):
        ...

    def clear_policy(self, *args, **kwargs):
        ...

    async def delete_permission(self, *args, **kwargs):
        ...

    async def delete_permission_for_user(self, *args, **kwargs):
        ...

    async def delete_permissions_for_user(self, *args, **kwargs):
        ...

    async def delete_role(self, *args, **kwargs):
        ...

    async def delete_role_for_user(self, *args, **kwargs):
        ...

    async def delete_roles_for_user(self, *args, **kwargs):
        ...

    async def delete_roles_for_user_in_domain(self, *args, **kwargs):
        ...

    async def delete_user(self, *args, **kwargs):
        ...

    def enable_auto_build_role_links(self, *args, **kwargs):
        ...

    def enable_auto_notify_watcher(self, *args, **kwargs):
        ...

    def enable_auto_save(self, *args, **kwargs):
        ...

    def enable_enforce(self, *args, **kwargs):
        ...

    def enforce(self, *rvals):
        ...

    def init_rm_map(self, *args, **kwargs):
        ...

    def init_with_adapter(self, *args, **kwargs):
        ...

    def init_with_file(self, *args, **kwargs):
        ...

    def init_with_model_and_adapter(self, *args, **kwargs):
        ...

    async def load_filtered_policy(self, *args, **kwargs):
        ...

    async def load_increment_filtered_policy(self, *args, **kwargs):
        ...

    def load_model(self, *args, **kwargs):
        ...

    async def load_policy(self, *args, **kwargs):
        ...

    async def remove_filtered_grouping_policy(self, *args, **kwargs):
        ...

    async def remove_filtered_named_grouping_policy(self, *args, **kwargs):
        ...

    async def remove_filtered_named_policy(self, *args, **kwargs):
        ...

    async def remove_filtered_policy(self, *args, **kwargs):
        ...

    async def remove_grouping_policies(self, *args, **kwargs):
        ...

    async def remove_grouping_policy(self, *args, **kwargs):
        ...

    async def remove_named_grouping_policies(self, *args, **kwargs):
        ...

    async def remove_named_grouping_policy(self, *args, **kwargs):
        ...

    async def remove_named_policies(self, *args, **kwargs):
        ...

    async def remove_named_policy(self, *args, **kwargs):
        ...

    async def remove_policies(self, *args, **kwargs):
        ...

    async def remove_policy(self, *args, **kwargs):
        ...

    async def save_policy(self, *args, **kwargs):
        ...

    def set_adapter(self, *args, **kwargs):
        ...

    def set_effector(self, *args, **kwargs):
        ...

    async def set_field_index(self, *args, **kwargs):
        ...

    def set_model(self, *args, **kwargs):
        ...

    def set_named_domain_link_condition_func_params(self, *args, **kwargs):
        ...

    def set_named_link_condition_func_params(self, *args, **kwargs):
        ...

    def set_named_role_manager(self, *args, **kwargs):
        ...

    def set_role_manager(self, *args, **kwargs):
        ...

    def set_watcher(self, *args, **kwargs):
        ...

    async def update_filtered_named_policies(self, *args, **kwargs):
        ...

    async def update_filtered_policies(self, *args, **kwargs):
        ...

    async def update_named_policies(self, *args, **kwargs):
        ...

    async def update_named_policy(self, *args, **kwargs):
        ...

    async def update_policies(self, *args, **kwargs):
        ...

    async def update_policy(self, *args, **kwargs):
        ...

class PolicyWatcher:
    """
    策略变更的通知者：每次保存的变更之后，让使用同一数据库的其他进程重新载入规则
    """

    def __init__(self, engine) -> None:
        ...

    def close(self) -> None:
        ...

    def set_update_callback(self, callback) -> None:
        ...

    async def update(self) -> None:
        ...

class PermissionEngine:
    """
    访问控制引擎：全局唯一的 casbin 异步执行器，规则保存在 Auth 数据源的规则表中
    """
    _instance = None
    _lock: typing.ClassVar[_thread.LockType]

    def __new__(cls) -> typing.Self:
        ...

    async def _check_table_exists(self) -> bool:
        ...

    async def _follow_policy(self) -> None:
        ...

    def _load(self) -> None:
        ...

    async def announce_change(self) -> None:
        ...

    async def check_table(self) -> None:
        """
        创建缺少的策略数据表（规则、版本、声明的规则、实例 ID 租约），已存的规则不变
        """

    def get_async_enforcer(self) -> AsyncEnforcer:
        ...

    async def merge_duplicates(self) -> int:
        """
        把重复保存的规则合并为一行；返回移除的行数
        """

    async def reload_policy(self) -> None:
        """
        载入已存的规则，并记住其版本
        """

    async def start_watching(self) -> None:
        """
        在事件循环上跟随其他进程保存的策略变更（lifespan 期间）
        """

    async def stop_watching(self) -> None:
        ...

    async def store_change(self, ptype, added: list, removed: list, filter=None) -> tuple:
        """
        在增长策略版本的同一事务中保存执行器的一次变更：补上 added 中尚未保存的规则，删除 removed 或 filter (field_index, values) 所指规则的每一行；返回 (新增, 移除)
        """

    async def store_declared(self, declared: list, prune: bool) -> tuple:
        """
        在持有策略版本行的一个事务中写入声明的规则：补上缺少的，prune 时移除不再声明的；返回 (新增, 移除)
        """

    def store_namespace(self) -> str:
        """
        规则存储（数据库、schema、表）的标识，各进程相同
        """
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
RULE_FIELDS: tuple = ('ptype', 'v0', 'v1', 'v2', 'v3', 'v4', 'v5')
logging: varnolith_core.logger.logging_._Logger
