"""A thread that is inside native frames when the interpreter finalises.

Before Python 3.14, a thread that wants the GIL back once the interpreter is finalising is ended with
pthread_exit, whose forced unwind runs through every frame of its C stack. Here a daemon thread blocks
(the GIL released) under native coroutine and function frames while the main thread leaves the
interpreter; the thread wakes during or after finalisation. The process must exit as a plain script
does: status 0, nothing on standard error.
"""

import pytest

from varnolith_core import _probe

PROLOGUE = """
import asyncio
import sys
import threading
import time

from varnolith_core import _probe

inside = threading.Event()


def block():
    inside.set()
    time.sleep(0.2)  # the GIL is released; the main thread begins to finalise meanwhile


class Lingering:
    # let go with the modules, once the interpreter finalises: the thread wakes before the process
    # is gone
    def __del__(self, sleep=time.sleep):
        sleep(0.6)


sys.modules["lingering"] = type(sys)("lingering")
sys.modules["lingering"].value = Lingering()


async def blocking():
    block()


class Blocking:
    def __await__(self):
        block()
        return (yield from ())


class BlockingError(Exception):
    def __init__(self):
        block()


class Manager:
    async def __aenter__(self):
        return "value"

    async def __aexit__(self, *exc):
        block()


def run(step):
    threading.Thread(target=step, daemon=True).start()
    inside.wait()

"""

# What the daemon thread runs, and where it is when it blocks.
CASES = {
    # a native coroutine awaiting a Python coroutine (the runtime's inline first step)
    "python coroutine": "run(lambda: _probe.await_value(blocking()).send(None))",
    # an awaitable with __await__ (the general first step)
    "__await__": "run(lambda: _probe.await_value(Blocking()).send(None))",
    # native coroutines awaiting each other
    "nested native": "run(lambda: _probe.await_value(_probe.await_value(_probe.await_value(blocking()))).send(None))",
    # under an event loop, as a task of a loop that runs in a thread
    "event loop": "run(lambda: asyncio.run(_probe.catch_ordinary(_probe.await_value(blocking()))))",
    # Python code called through pybind11 from a native coroutine's body, inside its catch-all handler
    "handler in the body": "run(lambda: _probe.use_manager(Manager(), BlockingError, []).send(None))",
    # the exit of an asynchronous context manager
    "async with exit": (
        "def step():\n"
        "    coro = _probe.use_manager(Manager(), None, [])\n"
        "    coro.send(None)\n"
        "run(step)"
    ),
    # a native function calling back into Python through pybind11
    "native function": "run(lambda: _probe.call_catching_ordinary(block))",
    # an asynchronous generator's step (it awaits asyncio.sleep before each value)
    "async generator": (
        "asyncio.sleep = lambda delay: blocking()\n"
        "run(lambda: _probe.count(1, []).asend(None).send(None))"
    ),
}


# Where the thread blocks in Python code that pybind11 called, the unwinding runs the destructors of
# pybind11's own frames (the arguments of the call) before it reaches a frame of the runtime: each a
# Py_DECREF without the GIL, which a build that checks the GIL at reference counts refuses at once.
THROUGH_PYBIND11 = {"handler in the body", "native function"}


@pytest.mark.parametrize("case", [
    pytest.param(code, id=name, marks=pytest.mark.skipif(
        name in THROUGH_PYBIND11 and _probe.checks_gil_at_refcounts,
        reason="pybind11 checks the GIL at the reference counts its frames let go of while unwinding"))
    for name, code in CASES.items()])
def test_a_thread_blocked_in_native_frames_at_exit_lets_the_process_exit(run_python, case):
    ran = run_python(PROLOGUE + case + "\n", timeout=30)
    assert (ran.returncode, ran.stderr) == (0, ""), ran.stderr
