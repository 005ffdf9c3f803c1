"""Native asynchronous generators: the PEP 525 protocol, hooks and FastAPI use."""

import asyncio
import collections.abc
import contextlib
import gc
import sys

import pytest

from varnolith_core import _probe as p


def run(coro):
    return asyncio.run(coro)


def test_is_an_async_generator_to_collections_abc():
    gen = p.count(1, [])
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert gen.__aiter__() is gen
    assert gen.__name__ == "count" and gen.ag_code is p.count.__code__
    assert gen.ag_running is False


def test_async_for_and_anext():
    async def main():
        items = [item async for item in p.count(3, [])]
        gen = p.count(1, [])
        first = await anext(gen)
        with pytest.raises(StopAsyncIteration):
            await anext(gen)
        assert await anext(gen, "default") == "default"
        return items, first

    assert run(main()) == ([0, 1, 2], 0)


def test_asend_reaches_the_generator():
    log = []

    async def main():
        gen = p.count(3, log)
        assert await gen.asend(None) == 0
        assert await gen.asend("a") == 1
        assert await gen.asend("b") == 2
        with pytest.raises(StopAsyncIteration):
            await gen.asend("c")

    run(main())
    assert log == [("sent", "a"), ("sent", "b"), ("sent", "c")]


@pytest.mark.parametrize("args", [(ValueError("x"),), (ValueError, ValueError("x"), None)], ids=["one", "three"])
def test_athrow_forms_reach_the_generator(args):
    log = []

    async def main():
        gen = p.hold("resource", log)
        assert await anext(gen) == "resource"
        with pytest.raises(ValueError):
            await gen.athrow(*args)

    run(main())
    assert log == ["open", ("thrown", "ValueError"), "closed"]


def test_aclose_after_a_yield_and_before_the_start():
    log = []

    async def main():
        gen = p.hold("resource", log)
        await anext(gen)
        await gen.aclose()
        await gen.aclose()  # closing again is harmless
        with pytest.raises(StopAsyncIteration):
            await anext(gen)
        await p.hold("never started", log).aclose()

    run(main())
    assert log == ["open", ("thrown", "GeneratorExit"), "closed"]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # its finaliser complains again
def test_a_generator_that_ignores_generator_exit():
    async def main():
        gen = p.stubborn()
        assert await anext(gen) == "again"
        with pytest.raises(RuntimeError, match="async generator ignored GeneratorExit"):
            await gen.aclose()

    run(main())


def test_as_asynccontextmanager_the_body_exception_reaches_the_generator():
    log = []
    manager = contextlib.asynccontextmanager(p.hold)

    async def main():
        async with manager("resource", log) as value:
            assert value == "resource"
        with pytest.raises(KeyError):
            async with manager("again", log):
                raise KeyError("body")

    run(main())
    assert log == ["open", "resumed", "closed", "open", ("thrown", "KeyError"), "closed"]


def test_hooks_are_taken_at_the_first_iteration():
    seen = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda gen: seen.append(("first", gen.__name__)),
                           finalizer=lambda gen: seen.append(("final", gen.__name__)))
    try:
        gen = p.count(5, [])
        assert seen == []
        step = gen.__anext__()
        assert seen == [("first", "count")]
        with pytest.raises(StopIteration):  # the first value needs no event loop: sleep(0) yields None
            while True:
                step.send(None)
        del step, gen
        gc.collect()
        assert seen == [("first", "count"), ("final", "count")]
    finally:
        sys.set_asyncgen_hooks(*old)


def test_an_abandoned_generator_is_finalised_by_the_event_loop():
    log = []

    async def main():
        gen = p.hold("resource", log)
        await anext(gen)
        del gen
        gc.collect()
        for _ in range(5):
            await asyncio.sleep(0)
        return list(log)

    assert run(main()) == ["open", ("thrown", "GeneratorExit"), "closed"]


def test_asyncio_run_shuts_down_open_generators():
    log = []

    async def main():
        main.gen = p.hold("resource", log)  # kept alive past the end of main
        await anext(main.gen)

    run(main())
    assert log == ["open", ("thrown", "GeneratorExit"), "closed"]


def test_awaitables_are_single_use():
    async def main():
        gen = p.count(2, [])
        step = gen.asend(None)
        assert await step == 0
        with pytest.raises(RuntimeError, match="cannot reuse already awaited"):
            await step
        await gen.aclose()

    run(main())


def test_cancelled_while_awaiting_inside_the_generator():
    log = []

    async def main():
        gen = p.hold(None, log)
        await anext(gen)
        task = asyncio.ensure_future(anext(gen))
        await asyncio.sleep(0)  # the task resumed the generator, which now awaits in its cleanup
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert log == ["open", "resumed"]  # the cancellation left the cleanup at its await
