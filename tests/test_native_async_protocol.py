"""Native coroutines and asynchronous generators driven by their send/throw methods, as
asyncio's tasks and an event loop at shutdown drive them, compared with Python's own."""

import asyncio

import pytest

from probe_twins import hold as python_hold
from varnolith_core import _probe


async def python_add_later(x, y):
    await asyncio.sleep(0)
    return x + y


async def python_count(n, log):
    for i in range(n):
        await asyncio.sleep(0)
        yield i


@pytest.mark.parametrize("make", [
    lambda: _probe.add_later(1, 2),
    lambda: python_add_later(1, 2),
    lambda: _probe.count(2, []).__anext__(),
    lambda: python_count(2, []).__anext__(),
])
def test_send_method_passes_on_what_the_awaitable_yields(make):
    async def main():
        awaitable = make()
        first = awaitable.send(None)  # asyncio.sleep(0) yields None to the loop
        with pytest.raises(StopIteration) as stop:
            awaitable.send(None)
        return first, stop.value.value

    first, result = asyncio.run(main())
    assert first is None
    assert result in (3, 0)


@pytest.mark.parametrize("hold", [_probe.hold, python_hold])
def test_throw_into_an_aclose_that_never_ran_goes_into_the_generator(hold):
    log = []

    async def main():
        generator = hold("resource", log)
        await generator.__anext__()
        closing = generator.aclose()
        with pytest.raises(asyncio.CancelledError):
            closing.throw(asyncio.CancelledError())

    asyncio.run(main())
    assert log == ["open", ("thrown", "CancelledError"), "closed"]


@pytest.mark.parametrize("hold", [_probe.hold, python_hold])
def test_a_generator_dropped_as_the_loop_ends_is_closed_without_an_error(hold, caplog):
    log = []

    async def main():
        generator = hold("resource", log)
        await generator.__anext__()  # then dropped with main's frame

    asyncio.run(main())
    assert log[0] == "open" and log[-1] == "closed"
    assert not [r for r in caplog.records if r.levelname == "ERROR"]
