"""Native coroutines and asynchronous generators as the garbage collector and
finalisers see them, side by side with the same Python forms: revived by a
finaliser or a hook, and caught in reference cycles through a suspended frame.
Where a fault would abort the interpreter (a debug build checks the object
protocol), the case runs in a fresh one."""

import asyncio
import gc
import textwrap
import weakref
from pathlib import Path

import probe_twins
import pytest

from varnolith_core import _probe

FORMS = {"native": _probe, "python": probe_twins}
KINDS = list(FORMS)
TESTS = Path(__file__).resolve().parent


def run_forms(run_python, kind, body):
    """Runs `body` in a fresh interpreter, with `forms` the probe forms of `kind`."""
    code = textwrap.dedent(
        f"""
        import asyncio, sys
        sys.path.insert(0, {str(TESTS)!r})
        import probe_twins
        from varnolith_core import _probe
        forms = _probe if {kind!r} == "native" else probe_twins
        """
    ) + textwrap.dedent(body)
    return run_python(code).check()


# ---- a finaliser that revives the object ------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_early_break_from_an_async_generator_under_asyncio_run(kind, run_python):
    # asyncio's finaliser hook revives the dropped generator to schedule its aclose()
    ran = run_forms(run_python, kind, """
        log = []

        async def main():
            async for item in forms.hold("resource", log):
                assert item == "resource"
                break
            await asyncio.sleep(0)
            await asyncio.sleep(0)

        asyncio.run(main())
        print(log)
    """)
    assert ran.stdout.strip() == "['open', ('thrown', 'GeneratorExit'), 'closed']"


@pytest.mark.parametrize("kind", KINDS)
def test_an_async_generator_revived_by_its_finaliser_stays_tracked(kind, run_python):
    ran = run_forms(run_python, kind, """
        import gc, weakref

        kept = []
        sys.set_asyncgen_hooks(firstiter=None, finalizer=kept.append)
        log = []
        gen = forms.hold("resource", log)
        try:
            gen.__anext__().send(None)
        except StopIteration as stop:
            assert stop.value == "resource"
        del gen
        (revived,) = kept
        print(gc.is_tracked(revived))

        # a cycle through the revived generator is collected
        kept.clear()
        log.append(revived)
        gone = weakref.ref(revived)
        del revived, log
        gc.collect()
        print(gone() is None)
    """)
    assert ran.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_coroutine_never_awaited_kept_by_the_unraisable_hook(kind, run_python):
    ran = run_forms(run_python, kind, """
        import gc, warnings

        warnings.simplefilter("error", RuntimeWarning)
        kept = []
        sys.unraisablehook = lambda unraisable: kept.append((unraisable.exc_type, unraisable.object))
        coro = forms.await_logged(None, [])
        name = coro.__qualname__
        del coro
        ((exc_type, revived),) = kept
        print(exc_type.__name__, revived.__qualname__ == name, gc.is_tracked(revived))
        del kept, revived
        gc.collect()
        print("alive")
    """)
    assert ran.stdout.split() == ["RuntimeWarning", "True", "True", "alive"]


# ---- cycles through a suspended frame ------------------------------------------------


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


@pytest.mark.parametrize("kind", KINDS)
def test_a_coroutine_suspended_on_a_future_in_a_cycle_is_collected(kind, loop):
    futures, gone = [], []
    for _ in range(100):
        future = loop.create_future()
        futures.append(future)
        log = []
        coro = FORMS[kind].await_logged(future, log)
        log.append(coro)  # the coroutine holds the list that holds it
        assert coro.send(None) is future
        gone.append(weakref.ref(coro))
        del coro, log
    gc.collect()
    assert [ref() for ref in gone] == [None] * 100


@pytest.mark.parametrize("kind", KINDS)
def test_an_async_generator_suspended_at_a_yield_in_a_cycle_is_collected(kind):
    log = []
    gen = FORMS[kind].hold("resource", log)
    with pytest.raises(StopIteration):
        gen.__anext__().send(None)
    record = log[:]
    log.append(gen)
    gone = weakref.ref(gen)
    del gen, log
    gc.collect()
    assert gone() is None
    assert record == ["open"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_task_waiting_on_a_forgotten_future_is_collected(kind, loop):
    # Task -> coroutine -> future -> the task's wake-up callback -> Task
    async def start():
        task = asyncio.ensure_future(FORMS[kind].await_logged(loop.create_future(), []))
        await asyncio.sleep(0)
        return weakref.ref(task)

    gone = loop.run_until_complete(start())
    gc.collect()
    assert gone() is None
