"""Python twins of probe forms of varnolith_core._probe: the same behaviour
written as Python coroutines and asynchronous generators, for the tests that
hold a native form against Python's own."""

import asyncio


async def await_logged(awaitable, log):
    log.append("waiting")
    try:
        await awaitable
    except BaseException as error:
        log.append(("interrupted", type(error).__name__))
        raise
    log.append("done")


async def hold(resource, log):
    log.append("open")
    try:
        yield resource
        log.append("resumed")
    except BaseException as error:
        log.append(("thrown", type(error).__name__))
        log.append("closed")
        raise
    await asyncio.sleep(0)
    log.append("closed")
