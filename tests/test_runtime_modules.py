"""Module imports made on first use (vn::module::import_on_use), seen from a fresh interpreter."""

import json
import subprocess
import sys
import textwrap

import pytest

# Each step runs in order; the answer is which of the two deferred modules are loaded after each.
STEPS = {
    "loaded": "pass",
    "used by a native function": "assert _probe.deferred_tabnanny() == 'tabnanny'",
    "read as an attribute": "assert _probe.netrc is sys.modules['netrc']",
    "read by from-import": "from varnolith_core._probe import netrc as w; assert w is sys.modules['netrc']",
    "read by a name of a str subclass": "assert getattr(_probe, type('Name', (str,), {})('netrc')) is sys.modules['netrc']",
    "bound once imported": "assert _probe.tabnanny is _probe.tabnanny and 'tabnanny' in vars(_probe)",
}


def after_each(*steps):
    code = textwrap.dedent("""
        import json, sys
        from varnolith_core import _probe
        seen = []
        for step in json.loads(sys.argv[1]):
            exec(step)
            seen.append(sorted(name for name in ("tabnanny", "netrc") if name in sys.modules))
        print(json.dumps(seen))
    """)
    ran = subprocess.run([sys.executable, "-c", code, json.dumps([STEPS[s] for s in steps])],
                         capture_output=True, text=True, check=True)
    return json.loads(ran.stdout)


@pytest.mark.parametrize("steps, expected", [
    (["loaded"], [[]]),
    (["loaded", "used by a native function"], [[], ["tabnanny"]]),
    (["read as an attribute"], [["netrc"]]),
    (["read by from-import"], [["netrc"]]),
    (["read by a name of a str subclass"], [["netrc"]]),
    (["used by a native function", "bound once imported", "read as an attribute"],
     [["tabnanny"], ["tabnanny"], ["netrc", "tabnanny"]]),
])
def test_a_deferred_import_happens_at_its_first_use(steps, expected):
    assert after_each(*steps) == expected


def test_other_missing_attributes_fail_as_for_any_module():
    from varnolith_core import _probe

    with pytest.raises(AttributeError) as caught:
        _probe.no_such_name
    assert str(caught.value) == "module 'varnolith_core._probe' has no attribute 'no_such_name'"
    assert not hasattr(_probe, "netrc_")
    # introspection tools pass names of their own str subclasses
    assert not hasattr(_probe, type("Name", (str,), {})("netrc_"))


def test_names_known_at_compile_time_are_one_interned_str_each():
    from varnolith_core import _probe

    first, again, other = _probe.interned_names()
    assert (first, other) == ("probe_name", "名前")
    assert first is again is sys.intern("probe_name")
    assert other is sys.intern("名前")
    assert all(a is b for a, b in zip(_probe.interned_names(), (first, again, other)))


def test_an_import_at_run_time_answers_as_the_import_statement():
    """What sys.modules holds is taken from there, a stand-in as well; a name blocked there with None is
    refused; anything else is imported, each name by its text (not by where the text lies)."""
    import types

    from varnolith_core import _probe

    assert _probe.import_module("json") is sys.modules["json"]
    stand_in = types.ModuleType("vn_probe_stand_in")
    sys.modules["vn_probe_stand_in"] = stand_in
    try:
        assert _probe.import_module("vn_probe_stand_in") is stand_in
        sys.modules["vn_probe_stand_in"] = None
        with pytest.raises(ModuleNotFoundError, match="vn_probe_stand_in"):
            _probe.import_module("vn_probe_stand_in")
    finally:
        del sys.modules["vn_probe_stand_in"]
    with pytest.raises(ModuleNotFoundError, match="vn_probe_stand_in"):
        _probe.import_module("vn_probe_stand_in")
    sys.modules.pop("colorsys", None)
    assert _probe.import_module("colorsys") is sys.modules["colorsys"]
    assert [_probe.import_module(name).__name__ for name in ("json", "colorsys", "json.decoder")] == \
        ["json", "colorsys", "json.decoder"]


def test_a_run_time_import_calls_an_import_function_put_in_the_builtins():
    """A program that watches imports through builtins.__import__ sees those of the native modules too,
    modules already imported among them, as it sees those of import statements."""
    import builtins

    from varnolith_core import _probe

    seen, real = [], builtins.__import__

    def watching(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)

    builtins.__import__ = watching
    try:
        assert _probe.import_module("json") is sys.modules["json"]
    finally:
        builtins.__import__ = real
    assert seen == ["json"]
    assert _probe.import_module("json") is sys.modules["json"] and seen == ["json"]
