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


# ---- the README's code -------------------------------------------------------------------------

import ast
import re
import symtable
import builtins

from conftest import REPO

README = (REPO / "README.md").read_text(encoding="utf-8")
EXAMPLE = REPO / "examples" / "library"
FENCE = re.compile(r"^```(\w+)\n(.*?)^```\n", re.S | re.M)


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end > 0 else None]


def python_snippets():
    return [code for lang, code in FENCE.findall(README) if lang == "python"]


def unbound_names(code):
    """The names a snippet uses without defining or importing them (or a builtin)."""
    top = symtable.symtable(code, "snippet", "exec")
    defined = {symbol.get_name() for symbol in top.get_symbols() if symbol.is_assigned() or symbol.is_imported()}
    used, tables = set(), [top]
    while tables:
        table = tables.pop()
        tables.extend(table.get_children())
        for symbol in table.get_symbols():
            if symbol.is_referenced() and (symbol.is_global() or table is top) and not symbol.is_assigned():
                used.add(symbol.get_name())
    return sorted(used - defined - set(dir(builtins)) - {"__file__", "__name__"})


def test_every_python_snippet_of_the_readme_carries_the_imports_of_the_names_it_uses():
    snippets = python_snippets()
    assert len(snippets) >= 9
    assert [(code.splitlines()[0], unbound_names(code)) for code in snippets
            if unbound_names(code)] == []


def guide_blocks():
    """(the file the text before it names, language, code) of each block of the guide but shell and text."""
    guide = section("Build a service")
    blocks, end = [], 0
    for match in FENCE.finditer(guide):
        lang, code = match.groups()
        before = guide[end:match.start()]
        end = match.end()
        if lang in ("sh", "text", "http"):
            continue
        named = [path for path in re.findall(r"`([\w./-]+\.(?:py|yaml|sql|toml))`", before) if (EXAMPLE / path).is_file()]
        blocks.append((named[-1] if named else None, lang, code))
    return blocks


def test_each_file_the_guide_shows_is_the_example_file_it_names():
    blocks = guide_blocks()
    assert [code.splitlines()[0] for path, _, code in blocks if path is None] == []
    shown = {path for path, _, _ in blocks}
    for path, lang, code in blocks:
        text = (EXAMPLE / path).read_text(encoding="utf-8")
        assert code == text or code in text, path
    # every file of the project that is not generated, its tests' fixtures included
    assert {"pyproject.toml", "library.sql", "config/settingsload.yaml", "generate.py", "app.py", "setup_users.py",
            "revoke.py", "library/login.py", "library/loans.py", "library/loan_status.py",
            "tests/conftest.py"} <= shown
    # the tests not shown are copied
    assert "copy it and `tests/test_generate.py` from\n`examples/library/tests`" in section("Build a service")


def test_the_guide_generate_script_defines_generate_and_runs_it_only_as_a_script():
    tree = ast.parse((EXAMPLE / "generate.py").read_text(encoding="utf-8"))
    functions = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    calls_at_top = [ast.unparse(node) for node in tree.body if isinstance(node, ast.Expr)
                    and not isinstance(node.value, ast.Constant)]
    main = [node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "__name__ == '__main__'"]
    assert ("generate" in functions, calls_at_top, len(main)) == (True, [], 1)
    assert "generate(" in ast.unparse(main[0])


ASKED = ["Application", "AuthRouter", "AuthService", "DBEngineService", "PermissionService", "DataService",
         "TenantManager", "LabelEnum", "EnumService", "ResponseUtil", "RedisEngine", "AuthUser", "AuthRegister",
         "AuthLogin", "AuthUserResponse", "raise_request_validation_error", "PermissionEngine", "AuthController",
         "GeneratorConfig", "GeneratorService", "QueryRequest"]


def test_the_table_of_names_says_where_each_public_name_lives():
    rows = re.findall(r"^\| (`.*?) \| `(varnolith_core[\w.]*)` \|$", section("Where the names live"), re.M)
    places = {name: module for names, module in rows for name in re.findall(r"`(\w+)`", names)}
    assert [name for name in ASKED if name not in places] == []
    wrong = [(name, module) for name, module in places.items()
             if not hasattr(importlib.import_module(module), name)]
    assert wrong == []
    # every name the guide's code imports from the package is in the table, where the code takes it from
    imported = {(alias.name, node.module) for code in python_snippets() for node in ast.walk(ast.parse(code))
                if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("varnolith_core.")
                for alias in node.names}
    assert sorted((name, module) for name, module in imported if places.get(name) != module) == []
