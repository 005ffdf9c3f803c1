"""What one request costs the framework and the hand-written endpoint, without an
HTTP server: the requests of bench/fullstack.py (a page of 20 rows with its
COUNT, a read by key; `--cases page-nested` the page whose reply nests each
row's parts) driven straight through each side's ASGI application.

    python bench/request_cost.py                       # time per request, both engines
    python bench/request_cost.py --callgrind           # instructions per request (valgrind)
    python bench/request_cost.py --profile framework   # cProfile of the framework's requests
    python bench/request_cost.py --cases update --sides framework   # a write, which the hand side lacks
    python bench/request_cost.py --callgrind --cache-sim --concurrency 8   # as wrk's 8 connections load a server

Both sides run on the data and project of bench/fullstack.py (its users, rules
and table on one data source; the hand side with one shared session and its
decisions kept). Each measurement runs in a fresh interpreter: the side's
application started through its lifespan, warmed up, then N requests in turn.
`--callgrind` counts the instructions of a run of N and of 2N requests under
valgrind and gives their difference over N: start-up and warm-up drop out, and
the count does not move with the load of the machine as times do.

`--concurrency C` keeps C requests in flight at once, as C connections of wrk
do. `--cache-sim` has callgrind simulate the caches as well, with a last level
of 1 MiB (about what one core has to itself), and gives the estimated cycles
per request (instructions + 10 x first-level misses + 100 x last-level misses
+ 15 x mispredicted branches): two sides that execute as many instructions
can still differ in how much memory they touch, which a served run pays for
and an instruction count does not show.
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fullstack  # noqa: E402

CASES = {"page": ("POST", "/bench/item/query", fullstack.PAGE_QUERY),
         "read": ("GET", f"/bench/item/{fullstack.FIRST_ID + fullstack.ROWS // 2}", None),
         # the page with a reply class that nests each row's parts
         "page-nested": ("POST", "/bench/nested/query", fullstack.PAGE_QUERY),
         # a write (the framework's side only): the row read, changed, flushed and committed
         "update": ("PUT", f"/bench/item/{fullstack.FIRST_ID + fullstack.ROWS // 2}",
                    {"name": "item changed", "note": "changed"})}


# ---- in the measured interpreter ---------------------------------------------------------------

def application(side: str):
    if side == "framework":
        import frameworkapp
        return frameworkapp.api
    import plainapps
    return getattr(plainapps, side)


async def call(app, method: str, path: str, body, bearer: str, state: dict) -> bytes:
    payload = b"" if body is None else json.dumps(body).encode()
    headers = [(b"host", b"bench"), (b"authorization", f"Bearer {bearer}".encode())]
    if body is not None:
        headers += [(b"content-type", b"application/json"), (b"content-length", str(len(payload)).encode())]
    scope = {"type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
             "method": method, "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"",
             "root_path": "", "headers": headers, "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000),
             "state": dict(state)}
    sent, done = [], asyncio.Event()

    async def receive():
        if not sent:
            sent.append(True)
            return {"type": "http.request", "body": payload, "more_body": False}
        await done.wait()
        return {"type": "http.disconnect"}

    reply = []

    async def send(message):
        if message["type"] == "http.response.body":
            reply.append(message.get("body", b""))
            if not message.get("more_body"):
                done.set()

    await app(scope, receive, send)
    return b"".join(reply)


async def serve(side: str, case: str, warm: int, requests: int, bearer: str, profile: str,
                concurrency: int = 1) -> float:
    app = application(side)
    method, path, body = CASES[case]
    state = {}

    async def load(count: int) -> None:
        """`count` requests, `concurrency` of them in flight at once."""
        async def one_after_another(n: int) -> None:
            for _ in range(n):
                await call(app, method, path, body, bearer, state)

        shares = [count // concurrency + (i < count % concurrency) for i in range(concurrency)]
        await asyncio.gather(*(one_after_another(n) for n in shares))

    async with app.router.lifespan_context(app) as lifespan_state:
        state.update(lifespan_state or {})
        first = json.loads(await call(app, method, path, body, bearer, state))
        if not first.get("success"):
            raise RuntimeError(f"{side} {case}: {first}")
        await load(warm)
        profiler = None
        if profile:
            import cProfile
            profiler = cProfile.Profile()
            profiler.enable()
        started = time.perf_counter()
        await load(requests)
        elapsed = time.perf_counter() - started
        if profiler:
            profiler.disable()
            profiler.dump_stats(profile)
    return elapsed / requests


def child(args) -> None:
    os.chdir(args.folder)
    sys.path.insert(0, args.folder)
    per_request = asyncio.run(serve(args.side, args.case, args.warm, args.requests, args.bearer, args.profile_out,
                                    args.concurrency))
    print(json.dumps({"us": per_request * 1e6}))


# ---- the driver ----------------------------------------------------------------------------------

def environment(folder: Path, engine) -> dict:
    return dict(os.environ, BENCH_ASYNC_URL=engine.async_url, BENCH_SECRET=fullstack.SECRET,
                BENCH_TENANT=str(fullstack.TENANT), BENCH_PROJECT=str(folder), PYTHONPATH=str(folder),
                BENCH_POOL_SIZE="0", BENCH_HAND="shared")


def measure(folder: Path, env: dict, side: str, case: str, requests: int, bearer: str, warm: int,
            wrapper=(), profile_out: str = "", concurrency: int = 1) -> float:
    command = list(wrapper) + [sys.executable, __file__, "--child", "--folder", str(folder), "--side", side,
                               "--case", case, "--requests", str(requests), "--warm", str(warm), "--bearer", bearer,
                               "--concurrency", str(concurrency)]
    if profile_out:
        command += ["--profile-out", profile_out]
    out = subprocess.run(command, env=env, capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(f"{side} {case} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])["us"]


# cachegrind's usual estimate of cycles from its simulated events
CYCLES = {"Ir": 1, "I1mr": 10, "D1mr": 10, "D1mw": 10, "ILmr": 100, "DLmr": 100, "DLmw": 100, "Bcm": 15, "Bim": 15}
LAST_LEVEL = "--LL=1048576,16,64"


def instructions(folder: Path, env: dict, side: str, case: str, requests: int, bearer: str,
                 concurrency: int = 1, cache_sim: bool = False) -> dict:
    """Callgrind's events per request: a run of 2N requests less a run of N, over N
    ({"Ir": instructions, ...}; with `cache_sim` the cache and branch events too, and "cycles")."""
    runs = []
    # the same hash seed in both runs: the start-up of the two runs then does the same work
    env = dict(env, PYTHONHASHSEED="0")
    wrapper = ["valgrind", "--tool=callgrind"]
    if cache_sim:
        wrapper += ["--cache-sim=yes", "--branch-sim=yes", LAST_LEVEL]
    for n in (requests, 2 * requests):
        out_file = folder / f"callgrind.{side}.{case}.{n}"
        measure(folder, env, side, case, n, bearer, warm=20, concurrency=concurrency,
                wrapper=wrapper + [f"--callgrind-out-file={out_file}"])
        with open(out_file) as f:
            lines = f.read().splitlines()
        names = next(line for line in lines if line.startswith("events:")).split()[1:]
        totals = [line for line in lines if line.startswith("totals:") or line.startswith("summary:")]
        runs.append(dict(zip(names, map(int, totals[-1].split()[1:]))))
    events = {name: (runs[1][name] - runs[0][name]) / requests for name in runs[0]}
    if cache_sim:
        events["cycles"] = sum(weight * events.get(name, 0) for name, weight in CYCLES.items())
    return events


def instruction_text(kind: str, case: str, counts: dict) -> str:
    def line(label: str, key: str) -> str:
        values = {side: events[key] for side, events in counts.items()}
        text = ", ".join(f"{side} {value / 1e6:.3f} M" for side, value in values.items())
        if len(values) == 2 and values.get("hand"):
            text += f", ratio {values['framework'] / values['hand']:.3f}"
        return f"{kind:10} {case:5} {label}/request: {text}"

    lines = [line("instructions", "Ir")]
    if "cycles" in next(iter(counts.values())):
        lines.append(line("last-level misses", "LLm"))
        lines.append(line("estimated cycles", "cycles"))
    return "\n".join(lines)


def prepare(kind: str, folder: Path):
    engine = fullstack.Engine(kind, folder)
    fullstack.make_project(folder, engine.sync_url, engine.async_url, 0)
    env = environment(folder, engine)
    # The framework's first start creates the tables, the administrator and the policy.
    subprocess.run([sys.executable, "-c", "import asyncio, frameworkapp as f\n"
                    "async def go():\n    async with f.api.router.lifespan_context(f.api): pass\n"
                    "asyncio.run(go())"], cwd=folder, env=env, check=True, capture_output=True)
    engine.fill()
    return engine, env


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engines", default="sqlite,postgresql")
    parser.add_argument("--cases", default="page,read")
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3, help="interpreters per side and case, taking turns")
    parser.add_argument("--callgrind", action="store_true", help="count instructions instead of timing")
    parser.add_argument("--sides", default="framework,hand")
    parser.add_argument("--concurrency", type=int, default=1, help="requests in flight at once")
    parser.add_argument("--cache-sim", action="store_true",
                        help="with --callgrind: simulate the caches too and estimate the cycles")
    parser.add_argument("--profile", default="", help="a side to profile with cProfile; the stats are printed")
    parser.add_argument("--sort", default="tottime")
    parser.add_argument("--profile-lines", type=int, default=40, help="lines of the profile printed")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--side", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--warm", type=int, default=50, help=argparse.SUPPRESS)
    parser.add_argument("--bearer", help=argparse.SUPPRESS)
    parser.add_argument("--profile-out", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    for kind in args.engines.split(","):
        folder = Path(tempfile.mkdtemp(prefix=f"request-cost-{kind}-"))
        engine = None
        try:
            engine, env = prepare(kind, folder)
            bearer = fullstack.token(engine)
            for case in args.cases.split(","):
                if args.profile:
                    import pstats
                    out = str(folder / "profile.out")
                    measure(folder, env, args.profile, case, args.requests, bearer, 50, profile_out=out,
                            concurrency=args.concurrency)
                    print(f"== {kind} {case} {args.profile}: cProfile of {args.requests} requests")
                    pstats.Stats(out).sort_stats(args.sort).print_stats(args.profile_lines)
                    continue
                if args.callgrind:
                    counts = {side: instructions(folder, env, side, case, args.requests, bearer, args.concurrency,
                                                 args.cache_sim)
                              for side in args.sides.split(",")}
                    for events in counts.values():
                        if args.cache_sim:
                            events["LLm"] = events["ILmr"] + events["DLmr"] + events["DLmw"]
                    print(instruction_text(kind, case, counts))
                    continue
                times = {side: [] for side in args.sides.split(",")}
                for _ in range(args.runs):
                    for side in times:
                        times[side].append(measure(folder, env, side, case, args.requests, bearer, 50,
                                                   concurrency=args.concurrency))
                medians = {side: statistics.median(spent) for side, spent in times.items()}
                print(f"{kind:10} {case:5} µs/request (median of {args.runs}): " +
                      ", ".join(f"{side} {spent:.0f}" for side, spent in medians.items()) +
                      (f", ratio {medians['framework'] / medians['hand']:.3f}" if len(medians) == 2 else ""))
        finally:
            if engine is not None:
                engine.drop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
