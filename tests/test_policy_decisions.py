"""The policy enforcer keeps its decisions until the policy changes."""

import asyncio

import pytest
from casbin import AsyncEnforcer, persist
from casbin.persist.adapters.asyncio import AsyncAdapter

from conftest import MODEL_CONF
from varnolith_core.engine.policycore import CachedAsyncEnforcer

STORED = [
    "p, role::reader, doc, read",
    "p, role::writer, doc, write",
    "g, user::amy, role::reader",
    "g, role::writer, role::reader",
]


class LinesAdapter(AsyncAdapter):
    """A store of policy lines in memory; `lines` may change between loads."""

    def __init__(self, lines):
        self.lines = list(lines)

    async def load_policy(self, model):
        for line in self.lines:
            persist.load_policy_line(line, model)

    async def save_policy(self, model):
        return True

    async def add_policy(self, sec, ptype, rule):
        return True

    async def remove_policy(self, sec, ptype, rule):
        return True

    async def remove_filtered_policy(self, sec, ptype, field_index, *field_values):
        return True


@pytest.fixture
def enforcer(tmp_path):
    model = tmp_path / "model.conf"
    model.write_text(MODEL_CONF, encoding="utf-8")
    enforcer = CachedAsyncEnforcer(str(model), LinesAdapter(STORED))
    enforcer.enable_auto_save(False)
    asyncio.run(enforcer.load_policy())
    return enforcer


def run(step):
    result = step()
    if asyncio.iscoroutine(result):
        return asyncio.run(result)
    return result


def stored_elsewhere(enforcer):
    enforcer.adapter.lines = ["p, user::amy, doc, read"]
    return enforcer.load_policy()


# (request, what the policy first decides, the change, what it decides after the change)
CHANGES = [
    (("user::amy", "doc", "read"), True, lambda e: e.remove_policy("role::reader", "doc", "read"), False),
    (("user::amy", "doc", "read"), True, lambda e: e.delete_role_for_user("user::amy", "role::reader"), False),
    (("user::amy", "doc", "read"), True, lambda e: e.remove_grouping_policy("user::amy", "role::reader"), False),
    (("user::amy", "doc", "read"), True, lambda e: e.delete_user("user::amy"), False),
    (("user::amy", "doc", "read"), True,
     lambda e: e.update_policy(["role::reader", "doc", "read"], ["role::reader", "doc", "print"]), False),
    (("user::amy", "doc", "read"), True, lambda e: e.remove_filtered_policy(0, "role::reader"), False),
    (("user::amy", "doc", "read"), True, lambda e: e.clear_policy(), False),
    (("user::amy", "doc", "write"), False, lambda e: e.add_policy("role::reader", "doc", "write"), True),
    (("user::amy", "doc", "write"), False, lambda e: e.add_role_for_user("user::amy", "role::writer"), True),
    (("user::bob", "doc", "read"), False, lambda e: e.add_grouping_policy("user::bob", "role::writer"), True),
    (("user::bob", "doc", "read"), False, lambda e: e.add_policies([("user::bob", "doc", "read")]), True),
    (("user::bob", "doc", "read"), False, lambda e: e.enable_enforce(False), True),
    (("user::bob", "doc", "read"), False, stored_elsewhere, False),
    (("user::amy", "doc", "write"), False, stored_elsewhere, False),
    (("user::amy", "doc", "read"), True, stored_elsewhere, True),
    (("user::amy", "doc", "read"), True, lambda e: e.delete_role("role::reader"), False),
]


@pytest.mark.parametrize("request_, before, change, after", CHANGES)
def test_a_change_of_the_policy_changes_the_decision_at_once(enforcer, request_, before, change, after):
    assert enforcer.enforce(*request_) is before
    assert enforcer.enforce(*request_) is before  # now from the kept decisions
    run(lambda: change(enforcer))
    assert enforcer.enforce(*request_) is after


def test_loading_a_store_that_changed_replaces_the_decisions(enforcer):
    assert enforcer.enforce("user::amy", "doc", "read") is True
    enforcer.adapter.lines = ["p, user::amy, doc, write"]
    asyncio.run(enforcer.load_policy())
    assert (enforcer.enforce("user::amy", "doc", "read"), enforcer.enforce("user::amy", "doc", "write")) == (False, True)


def test_the_matcher_runs_once_per_request_until_a_change(enforcer, monkeypatch):
    evaluated = []
    real = enforcer.enforce_ex

    def counting(*rvals):
        evaluated.append(rvals)
        return real(*rvals)

    monkeypatch.setattr(enforcer, "enforce_ex", counting)
    for _ in range(3):
        enforcer.enforce("user::amy", "doc", "read")
        enforcer.enforce("user::amy", "doc", "write")
    assert len(evaluated) == 2
    asyncio.run(enforcer.add_policy("role::reader", "doc", "print"))
    enforcer.enforce("user::amy", "doc", "read")
    assert len(evaluated) == 3


def test_requests_of_other_values_are_decided_every_time(enforcer, monkeypatch):
    class Subject(str):
        pass

    evaluated = []
    real = enforcer.enforce_ex
    monkeypatch.setattr(enforcer, "enforce_ex", lambda *rvals: evaluated.append(rvals) or real(*rvals))
    for _ in range(2):
        assert enforcer.enforce(Subject("user::amy"), "doc", "read") is True
    assert len(evaluated) == 2


def test_a_change_that_fails_still_forgets(enforcer):
    class Unreachable(LinesAdapter):
        async def load_policy(self, model):
            raise OSError("store unreachable")

    assert enforcer.enforce("user::amy", "doc", "read") is True
    enforcer.get_model().remove_policy("p", "p", ["role::reader", "doc", "read"])  # behind the enforcer's back
    assert enforcer.enforce("user::amy", "doc", "read") is True
    enforcer.adapter = Unreachable([])
    with pytest.raises(OSError):
        asyncio.run(enforcer.load_policy())
    assert enforcer.enforce("user::amy", "doc", "read") is False


def test_it_is_the_casbin_enforcer_with_the_same_answers(enforcer, tmp_path):
    plain = AsyncEnforcer(str(tmp_path / "model.conf"), LinesAdapter(STORED))
    asyncio.run(plain.load_policy())
    assert isinstance(enforcer, AsyncEnforcer)
    requests = [(user, "doc", act) for user in ("user::amy", "user::bob", "role::writer") for act in ("read", "write")]
    assert [enforcer.enforce(*r) for r in requests * 2] == [plain.enforce(*r) for r in requests * 2]


def test_a_decision_made_while_the_policy_changed_is_not_kept(enforcer, monkeypatch):
    """As when another thread changes the policy while a request is being decided."""
    real = enforcer.enforce_ex

    def changed_meanwhile(*rvals):
        decided = real(*rvals)
        enforcer.clear_policy()
        return decided

    monkeypatch.setattr(enforcer, "enforce_ex", changed_meanwhile)
    assert enforcer.enforce("user::amy", "doc", "read") is True
    monkeypatch.undo()
    assert enforcer.enforce("user::amy", "doc", "read") is False
