"""Native coroutines under asyncio: awaiting, results, errors, cancellation."""

import asyncio
import collections.abc
import contextvars
import gc
import traceback
import warnings

import pytest

from varnolith_core import _probe as p


def run(coro):
    return asyncio.run(coro)


async def python_value(value):
    await asyncio.sleep(0)
    return value


class Awaitable:
    """An object with __await__, as some libraries hand out."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.value


def test_is_a_coroutine_to_asyncio_and_collections_abc():
    coro = p.add_later(1, 2)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
        assert coro.__name__ == "add_later" and coro.__qualname__ == "add_later"
        assert coro.cr_code is p.add_later.__code__
        assert coro.cr_running is False and coro.cr_await is None
    finally:
        coro.close()


@pytest.mark.parametrize("make_awaitable, expected", [
    (lambda: python_value("coroutine"), "coroutine"),
    (lambda: asyncio.ensure_future(python_value("task")), "task"),
    (lambda: Awaitable("await protocol"), "await protocol"),
    (lambda: p.add_later(40, 2), 42),
])
def test_awaits_any_awaitable(make_awaitable, expected):
    async def main():
        return await p.await_value(make_awaitable())

    assert run(main()) == expected


def test_awaits_a_future_resolved_later():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "later")
        return await p.await_value(future)

    assert run(main()) == "later"


def test_runs_under_create_task_and_gather():
    async def main():
        task = asyncio.create_task(p.add_later(1, 1))
        gathered = await asyncio.gather(p.add_later(2, 2), p.nested_native(1), p.await_all([python_value(7)]))
        return await task, gathered

    assert run(main()) == (2, [4, 20, [7]])


def test_exception_is_the_same_object_with_its_traceback():
    raised = ValueError("boom")

    async def fails():
        await asyncio.sleep(0)
        raise raised

    async def main():
        with pytest.raises(ValueError) as caught:
            await p.await_value(fails())
        return caught.value

    exc = run(main())
    assert exc is raised
    frames = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    assert "fails" in frames


def test_reraise_keeps_the_object():
    raised = KeyError("k")

    async def fails():
        raise raised

    async def main():
        with pytest.raises(KeyError) as caught:
            await p.reraise(fails())
        return caught.value

    assert run(main()) is raised


def test_context_and_cause_can_be_set():
    context, cause = LookupError("first"), OSError("root")

    async def main():
        with pytest.raises(RuntimeError) as with_context:
            await p.raise_with_context(RuntimeError("second"), context)
        with pytest.raises(RuntimeError) as with_cause:
            await p.raise_from(RuntimeError("third"), cause)
        return with_context.value, with_cause.value

    second, third = run(main())
    assert second.__context__ is context
    assert third.__cause__ is cause and third.__suppress_context__


def test_catching_ordinary_exceptions_only():
    async def fails():
        raise ZeroDivisionError("x")

    async def main():
        caught = await p.catch_ordinary(fails())
        value = await p.catch_ordinary(python_value(5))
        # cancellation is not of the ordinary family: it goes through
        task = asyncio.create_task(p.catch_ordinary(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return caught, value, task.cancelled()

    caught, value, cancelled = run(main())
    assert caught[0] == "caught" and isinstance(caught[1], ZeroDivisionError)
    assert value == ("value", 5)
    assert cancelled


def test_cancellation_arrives_at_the_native_await():
    log = []

    async def main():
        task = asyncio.create_task(p.await_logged(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert log == ["waiting", ("interrupted", "CancelledError")]


def test_wait_for_timeout_cancels_the_native_coroutine():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(p.await_logged(asyncio.sleep(10), log), 0.01)

    run(main())
    assert log == ["waiting", ("interrupted", "CancelledError")]


def test_context_variable_set_natively_is_seen_by_the_task():
    var = contextvars.ContextVar("probe_var", default="unset")

    async def main():
        await p.set_var(var, "set natively")
        return var.get()

    assert run(main()) == "set natively"
    assert var.get() == "unset"  # another context


class Manager:
    def __init__(self, suppress):
        self.suppress = suppress
        self.exit_args = None

    async def __aenter__(self):
        await asyncio.sleep(0)
        return "value"

    async def __aexit__(self, *exc_info):
        await asyncio.sleep(0)
        self.exit_args = exc_info
        return self.suppress


@pytest.mark.parametrize("suppress", [True, False])
def test_async_with_honours_suppression(suppress):
    manager, log, error = Manager(suppress), [], ValueError("inside")

    async def main():
        await p.use_manager(manager, error, log)

    if suppress:
        run(main())
        assert log == [("inside", "value"), "after"]
    else:
        with pytest.raises(ValueError) as caught:
            run(main())
        assert caught.value is error
        assert log == [("inside", "value")]
    assert manager.exit_args[0] is ValueError and manager.exit_args[1] is error


def test_async_with_clean_exit():
    manager, log = Manager(False), []
    run(p.use_manager(manager, None, log))
    assert manager.exit_args == (None, None, None)
    assert log == [("inside", "value"), "after"]


def test_async_with_refuses_a_non_manager():
    with pytest.raises(TypeError, match="asynchronous context manager protocol"):
        run(p.use_manager(object(), None, []))


# ---- the coroutine protocol by hand ---------------------------------------------

def test_send_passes_yielded_futures_up_and_returns_by_stop_iteration():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        coro = p.await_value(future)
        yielded = coro.send(None)
        assert yielded is future  # handed up unchanged
        assert coro.cr_await is not None
        future.set_result("done")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "done"
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
    finally:
        loop.close()


@pytest.mark.parametrize("form", ["instance", "class", "three arguments"])
def test_throw_forms(form):
    loop = asyncio.new_event_loop()
    try:
        coro = p.catch_ordinary(loop.create_future())
        coro.send(None)
        error = KeyError("thrown")
        args = {"instance": (error,), "class": (KeyError,), "three arguments": (KeyError, error, None)}[form]
        with pytest.raises(StopIteration) as stop:
            coro.throw(*args)
        kind, value = stop.value.value
        assert kind == "caught" and isinstance(value, KeyError)
    finally:
        loop.close()


def test_close_raises_generator_exit_inside_and_closes_the_awaited():
    log = []
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()

        async def inner():
            try:
                await future
            finally:
                log.append("inner closed")

        coro = p.await_logged(inner(), log)
        assert coro.send(None) is future
        assert coro.close() is None
        # the awaited coroutine is closed first, then GeneratorExit is raised at the native await
        assert log == ["waiting", "inner closed", ("interrupted", "GeneratorExit")]
        assert coro.close() is None  # closing twice is harmless
    finally:
        loop.close()


def test_throw_into_unstarted_coroutine_raises_and_closes_it():
    coro = p.add_later(1, 2)
    with pytest.raises(ValueError):
        coro.throw(ValueError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_send_non_none_to_unstarted_coroutine():
    coro = p.add_later(1, 2)
    with pytest.raises(TypeError, match="just-started coroutine"):
        coro.send(1)
    coro.close()


def test_a_coroutine_never_awaited_warns():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        p.add_later(1, 2)
        gc.collect()
    assert any("coroutine 'add_later' was never awaited" in str(w.message) for w in seen)
