"""Native runtime against the same code written in Python, in one run.

    python bench/runtime_bench.py

Prints, for each case, the best time per call of the native and the Python
form and their ratio (native / Python; at most 1.0 is the goal).
"""

import asyncio
import timeit

from varnolith_core import _probe as native


def typed(s: str, i: int, d: dict, b: bytes, o=None, n=None):
    if type(s) is not str:
        raise TypeError("Argument 's' has incorrect type (expected str, got %.200s)" % type(s).__name__)
    if type(i) is not int:
        raise TypeError("Argument 'i' has incorrect type (expected int, got %.200s)" % type(i).__name__)
    if type(d) is not dict:
        raise TypeError("Argument 'd' has incorrect type (expected dict, got %.200s)" % type(d).__name__)
    if type(b) is not bytes:
        raise TypeError("Argument 'b' has incorrect type (expected bytes, got %.200s)" % type(b).__name__)
    if o is not None and type(o) is not str:
        raise TypeError("Argument 'o' has incorrect type (expected str, got %.200s)" % type(o).__name__)
    if n is not None and type(n) is not str:
        raise TypeError("Argument 'n' has incorrect type (expected str, got %.200s)" % type(n).__name__)
    return (s, i, d, b, o, n)


async def leaf():
    return 1


async def await_value(awaitable):
    value = await awaitable
    return value


def drive(coro):
    """One coroutine run to its end without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


async def awaited_in_turn(await_fn, n):
    for _ in range(n):
        await await_fn(leaf())


def drive_awaited_in_turn(await_fn, n):
    """n coroutines awaited one after the other by a Python coroutine, as a task awaits them."""
    return drive(awaited_in_turn(await_fn, n))


async def loop_round(await_fn, n):
    await asyncio.gather(*(await_fn(asyncio.sleep(0)) for _ in range(n)))


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


CASES = [
    ("call with exact-type checks (4 args + 1 keyword)",
     lambda: native.typed("s", 1, {}, b"", n="n"), lambda: typed("s", 1, {}, b"", n="n"), 200_000),
    ("coroutine awaiting a Python coroutine, driven by send",
     lambda: drive(native.await_value(leaf())), lambda: drive(await_value(leaf())), 100_000),
    ("1000 coroutines awaiting a Python coroutine, awaited in turn",
     lambda: drive_awaited_in_turn(native.await_value, 1000),
     lambda: drive_awaited_in_turn(await_value, 1000), 100),
    ("1000 coroutines awaiting asyncio.sleep(0) under asyncio.run",
     lambda: asyncio.run(loop_round(native.await_value, 1000)),
     lambda: asyncio.run(loop_round(await_value, 1000)), 5),
]


def main():
    print(f"{'case':58} {'native':>10} {'python':>10} {'ratio':>6}")
    for name, native_call, python_call, number in CASES:
        n = best(native_call, number)
        p = best(python_call, number)
        print(f"{name:58} {n * 1e9:8.0f}ns {p * 1e9:8.0f}ns {n / p:6.2f}")


if __name__ == "__main__":
    main()
