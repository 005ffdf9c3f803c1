"""help() of each public class a host calls says how to use it: its documentation names the calls
a host makes (in an example or in words), and each of those calls carries a documentation text of
its own."""

import importlib
import pydoc

import pytest

# (module, class, the calls its documentation names, each with a documentation text of its own)
PUBLIC = [
    ("varnolith_core.app.lifehost", "Application", ["run", "startup", "shutdown", "_service_persistence"]),
    ("varnolith_core.auth.guardpath", "AuthRouter", ["get_async_session", "api_route"]),
    ("varnolith_core.controller.table_controller", "AuthController", ["create"]),
    ("varnolith_core.services.loginward", "AuthService",
     ["login", "get_current_user", "hash_password", "verify_password", "token_encode", "token_decode",
      "modify_password"]),
    ("varnolith_core.services.policydesk", "PermissionService",
     ["add_role_for_user", "add_permission", "add_role_for_role", "has_role", "has_permission", "initialize"]),
    ("varnolith_core.services.crudhub", "DataService", ["create", "read", "update", "delete", "query"]),
    ("varnolith_core.enum.namedchoice", "LabelEnum", ["from_label", "labels"]),
    ("varnolith_core.services.choicedesk", "EnumService", ["resolve_field"]),
    ("varnolith_core.tools.realmguard", "TenantManager", ["set"]),
    ("varnolith_core.services.sessiondesk", "DBEngineService", ["get_async_session", "get_auth_async_session"]),
    ("varnolith_core.services.scaffolder", "GeneratorService", ["generator_all", "generator_schema"]),
    ("varnolith_core.generate.config", "GeneratorConfig", []),
    ("varnolith_core.config.settingsload", "AppConfigLoader", ["load_config"]),
]

# what the documentation of a class says besides the names of its calls
SAYS = {
    "Application": ["routers:", "fastapi", "model.conf"],
    "AuthRouter": ["auth=False", "auth_act", "auth_role", "default_role", "401", "403"],
    "AuthController": ["RouterConfig(enabled=False)", "<schema>.<table>", "ValueError"],
    "AuthService": ["LoginException", "AuthException", "401"],
    "PermissionService": ["user::", "role::", "PermissionException", "403"],
    "DataService": ["tenant", "DataNotFoundException", "404", "409", "422"],
    "LabelEnum": ["label", "description", "ValueError"],
    "TenantManager": ["tenant_id", "auth.tenant.enabled", "403"],
    "GeneratorService": ["templates/", "__init__.py", "GenerationRefused"],
    "GeneratorConfig": ["sqlpool_name", "output_path", "src/varnolith_generate", "default_schema_name"],
    "AppConfigLoader": ["settingsload.yaml", "SmartKelvor", "AppConfig"],
}


@pytest.mark.parametrize("module, name, calls", PUBLIC, ids=[name for _, name, _ in PUBLIC])
def test_help_says_how_to_use_the_class(module, name, calls):
    cls = getattr(importlib.import_module(module), name)
    doc = cls.__doc__ or ""
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    missing = [word for word in [*calls, *SAYS.get(name, [])] if word not in doc]
    undocumented = [call for call in calls if not (getattr(cls, call).__doc__ or "").strip()]
    assert (missing, undocumented) == ([], [])
    # help() shows the text
    assert [line for line in doc.splitlines() if line.strip() not in shown] == []
