"""Recursion through native calls, native awaits and native asynchronous
generators ends in RecursionError, as it does in Python, and the interpreter
goes on: each case runs in a fresh interpreter, since the fault is a crash."""

import textwrap

import pytest

DEEP = 100_000

# What each form computes at depth n: n, counted down through n native levels.
FORMS = {
    "calls": "p.descend({n})",
    "awaits": "asyncio.run(p.descend_async({n}))",
    "async generators": "asyncio.run(first(p.descend_gen({n})))",
}

# Where the forms run: the main thread, or a thread whose C stack is small.
THREADS = {
    "main thread": "run()",
    "thread with a 1 MiB stack": (
        "threading.stack_size(1024 * 1024)\n"
        "worker = threading.Thread(target=run)\n"
        "worker.start()\n"
        "worker.join()"
    ),
}


@pytest.mark.parametrize("thread", THREADS)
@pytest.mark.parametrize("form", FORMS)
def test_deep_native_recursion_raises_recursion_error(form, thread, run_python):
    code = textwrap.dedent(
        """
        import asyncio, threading
        from varnolith_core import _probe as p

        async def first(gen):
            return await anext(gen)

        def run():
            for _ in range(3):
                try:
                    {deep}
                except RecursionError:
                    print("RecursionError")
            print({shallow})

        """
    ).format(deep=FORMS[form].format(n=DEEP), shallow=FORMS[form].format(n=50)) + THREADS[thread]
    ran = run_python(code).check()
    # the same error each time, and the depth counted back to zero after it
    assert ran.stdout.split() == ["RecursionError"] * 3 + ["50"]
