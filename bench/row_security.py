"""What PostgreSQL's row-level security (auth.tenant.row_security) costs a served
request: the framework's table route with the setting on against the same
route with it off, on the data and requests of bench/fullstack.py.

    python bench/row_security.py                 # 5 rounds of 3 s per measurement
    python bench/row_security.py --short         # 2 rounds of 1 s, for iteration
    python bench/row_security.py --cases read --connections 8 --rounds 9
    python bench/row_security.py --cpu 2         # both servers on CPU 2, wrk on CPU 0
    python bench/row_security.py --alike         # both sides off: what the measurement itself scatters

One PostgreSQL database (127.0.0.1:5432) is created for the run, owned by a
role of its own that is neither a superuser nor BYPASSRLS, and dropped at its
end. Two uvicorn servers (one worker each) of the same framework application
answer the same requests:

- on: the setting on, connecting as that role, which the policies bind: each
  transaction carries the tenant, each statement is checked against the
  context it carries, and PostgreSQL tests the policy on the rows it reads;
- off: the setting off, connecting as postgres, whom no policy binds: the
  framework's tenant criteria alone, as a deployment without the setting has.

Both read the same rows; before loading, their replies are checked to be the
same JSON value. wrk loads each at 1 and 8 connections, the two interleaved
within every round. The table gives per case the median requests/s of each,
and the ratio of on's time per request to off's as min/median/max over the
rounds, with the CPU time per request of on's server and its ratio to off's
(from /proc; it does not count the database's own work).
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import textwrap
from pathlib import Path

os.environ["BENCH_ROW_SECURITY"] = "1"  # the database owned by the bench's role, before fullstack reads it
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fullstack  # noqa: E402

SIDES = ("on", "off")


def make_side(folder: Path, engine: fullstack.Engine, side: str, on: bool, pool_size: int) -> None:
    """A project of the framework: with the setting on as the bench's role, or off as postgres."""
    fullstack.ROW_SECURITY = on
    if on:
        sync_url, async_url = engine.sync_url, engine.async_url
    else:
        base = f"postgres@127.0.0.1:5432/{engine.database}"
        sync_url, async_url = f"postgresql+psycopg2://{base}", f"postgresql+asyncpg://{base}"
    fullstack.make_project(folder, sync_url, async_url, 0, pool_size)
    fullstack.ROW_SECURITY = True
    if side == "off":  # two servers of one database each hold an instance id of their own
        settings = folder / "config" / "settingsload.yaml"
        settings.write_text(settings.read_text().replace("instance_id: 1,", "instance_id: 2,"))


def bench(args, results: dict) -> None:
    root = Path(tempfile.mkdtemp(prefix="row-security-"))
    engine = fullstack.Engine("postgresql", root, args.pool_size)
    servers = {}
    try:
        folders = {side: root / side for side in SIDES}
        for side, folder in folders.items():
            folder.mkdir()
            make_side(folder, engine, side, side == "on" and not args.alike, args.pool_size)
        # the setting's side creates the tables, their policies, the administrator and the rules first
        servers["on"] = fullstack.Server("framework", folders["on"], engine)
        servers["on"].wait()
        engine.fill()
        # then both serve from processes started alike, on the database as it now is (the first start's
        # creating and seeding would otherwise stay in its process's heap)
        servers.pop("on").stop()
        for side in SIDES:
            servers[side] = fullstack.Server("framework", folders[side], engine)
            servers[side].wait()
        if args.cpu is not None:
            # both servers on one CPU, wrk (this process's children) on another: the two sides, measured
            # in turn, run on the same core, whatever else the machine's other cores carry
            for server in servers.values():
                os.sched_setaffinity(server.process.pid, {args.cpu})
            os.sched_setaffinity(0, {args.wrk_cpu})
        bearer = fullstack.token(engine)
        cases = {fullstack.CASES[name][0]: fullstack.CASES[name][1:] for name in args.cases}
        for case, (path, body) in cases.items():
            replies = {side: fullstack.request(server.url + path, bearer, body) for side, server in servers.items()}
            if json.loads(replies["on"]) != json.loads(replies["off"]):
                raise RuntimeError(f"{case}: the two sides answer differently:\n{replies['on'][:600]!r}\n"
                                   f"{replies['off'][:600]!r}")
        scripts = {case: fullstack.wrk_script(root, f"case{n}", bearer, body)
                   for n, (case, (_, body)) in enumerate(cases.items())}
        for case, (path, _) in cases.items():  # warm-up
            for server in servers.values():
                fullstack.run_wrk(server.url + path, scripts[case], 8, 1)
        for round_ in range(args.rounds):
            for case, (path, _) in cases.items():
                for connections in args.connections:
                    for side in (SIDES if round_ % 2 == 0 else SIDES[::-1]):
                        outcome = fullstack.load(servers[side], servers[side].url + path, scripts[case],
                                                 connections, args.duration)
                        results.setdefault((case, connections), {}).setdefault(side, []).append(outcome)
            print(f"  round {round_ + 1}/{args.rounds} done", file=sys.stderr)
    finally:
        for server in servers.values():
            server.stop()
        if args.keep:
            print(f"  kept {root} and the database {engine.database}", file=sys.stderr)
        else:
            engine.drop()
            shutil.rmtree(root, ignore_errors=True)


def table(results: dict) -> str:
    lines = ["| case | conns | on req/s (p50/p99 ms) | off req/s (p50/p99 ms) | on/off time min/med/max | "
             "on CPU ms/req / CPU on/off |",
             "|---|---|---|---|---|---|"]
    for (case, connections), sides in results.items():
        cells = [f"{statistics.median(r['rps'] for r in sides[side]):.0f} "
                 f"({statistics.median(r['p50'] for r in sides[side]):.2f}/"
                 f"{statistics.median(r['p99'] for r in sides[side]):.2f})" for side in SIDES]
        lines.append(f"| {case} | {connections} | " + " | ".join(cells) +
                     f" | {fullstack.ratio_text(sides['on'], sides['off'])}"
                     f" | {fullstack.cpu_text(sides['on'], sides['off'])} |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--short", action="store_true", help="2 rounds of 1 s")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=3, help="seconds per measurement")
    parser.add_argument("--connections", default="1,8")
    parser.add_argument("--cases", default="page,read", help=f"of {', '.join(fullstack.CASES)}")
    parser.add_argument("--pool-size", type=int, default=0,
                        help="connections each server keeps pooled (0: SQLAlchemy's default, 5)")
    parser.add_argument("--keep", action="store_true", help="keep the project folders and the database")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin both servers to this CPU (and wrk to --wrk-cpu), so that neither side gets a "
                             "faster or quieter core than the other")
    parser.add_argument("--wrk-cpu", type=int, default=0)
    parser.add_argument("--alike", action="store_true",
                        help="both sides with the setting off, as postgres: the ratios then show what the "
                             "measurement scatters by itself")
    args = parser.parse_args()
    args.cases = [name.strip() for name in args.cases.split(",") if name.strip()]
    unknown = [name for name in args.cases if name not in fullstack.CASES]
    if unknown or not args.cases:
        parser.error(f"--cases: unknown {', '.join(unknown) or 'none given'}; choose from {', '.join(fullstack.CASES)}")
    if args.short:
        args.rounds, args.duration = 2, 1
    args.connections = [int(c) for c in args.connections.split(",")]
    fullstack.ensure_wrk()
    results = {}
    bench(args, results)
    print(textwrap.dedent(f"""\
        PostgreSQL, row security {"off and off (--alike)" if args.alike else "on and off"}; rounds: {args.rounds} x {args.duration:g} s
        ratios are on's time per request over off's (1.00 = as fast)
        """))
    print(table(results))


if __name__ == "__main__":
    main()
