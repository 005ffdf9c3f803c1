"""Pages of one tenant's table as it grows: the `page` format (offset, with and without its
total) against the `cursor` format, served by a table route of the framework.

    python bench/pagescale.py                          # 10,000, 100,000 and 1,000,000 rows
    python bench/pagescale.py --sizes 10000,100000 --engines postgresql --duration 2

Each engine gets its own data (fullstack.py's: a SQLite file, or a PostgreSQL database created
for the run and dropped at its end). For each size the table holds that many rows of the user's
tenant and a tenth as many of another tenant, interleaved, with the index a tenant's pages need
(`tenant_id`, `create_at`, `item_id`), and the same for the nullable `update_at` (NULL in one row
in ten, three rows to a value); PostgreSQL fills it with generate_series, SQLite with a recursive
SELECT. One uvicorn server (one worker) serves the framework's query route (token,
user row, permission check, tenant filter, the reply class); wrk loads it with one connection.

The request is a page of 20 rows under a condition (`price >= 100`, which nine rows in ten
pass), newest first (`create_at`, NOT NULL), or last updated first (`update_at`, nullable: on
PostgreSQL its NULLs come first). The cases:

- first page: `page` 1 with its total, and without (`"total": false`); `cursor` without a cursor;
- middle page: the `page` in the middle of the tenant's rows (offset), with and without its
  total; the `cursor` page at the same place, by either order, its cursor reached by walking
  there with pages of 1,000 rows of the same query;
- deep page: the same, nine tenths into the tenant's rows (without the total).

The table gives requests/s per case and size, and for the cursor pages the ratio of the time
per request at each size to that at the smallest.
"""

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fullstack  # noqa: E402 - the project, the databases, the server and wrk of the full-stack bench
from fullstack import SECRET, SETTINGS, TENANT, Engine, Server, ensure_wrk, request, run_wrk, token, wrk_script  # noqa: E402

OTHER_TENANT = 2
SIZE = 20
CONDITION = {"type": "and", "conditions": [{"field": "price", "op": ">=", "val": 100}]}
ORDER = {"orderby": [{"field": "create_at", "order": "desc"}]}
NULLABLE_ORDER = {"orderby": [{"field": "update_at", "order": "desc"}]}
DEPTHS = {"middle": 0.5, "deep": 0.9}  # of the tenant's rows under the condition
PATH = "/bench/scale/query"

ROUTES = '''\
from datetime import datetime
from typing import Optional

from sqlalchemy import BigInteger, Index
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from varnolith_core.controller.table_controller import AuthController
from varnolith_core.schemas.response import BaseResponse

bench_registry = registry()
bench_registry.engine_name = "Auth"


class BenchModel(SQLModel, registry=bench_registry):
    pass


class ScaleItem(BenchModel, table=True):
    __tablename__ = "scale_item"
    # a tenant's pages: its rows by the order columns, then the key
    __table_args__ = (Index("ix_scale_item_tenant_created", "tenant_id", "create_at", "item_id"),
                      Index("ix_scale_item_tenant_updated", "tenant_id", "update_at", "item_id"))

    item_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = Field(max_length=64)
    price: int = 0
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_at: datetime
    update_at: Optional[datetime] = None


class ScaleItemResponse(BaseResponse):
    item_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str
    price: int
    create_at: datetime
    update_at: Optional[datetime] = None


scale_router = AuthController.create(db_config_name="Auth", schema_name="bench", table_name="scale",
                                     model_class=ScaleItem, create_schema=ScaleItem, update_schema=ScaleItem,
                                     response_schema=ScaleItemResponse)
'''

FRAMEWORK_APP = fullstack.FRAMEWORK_APP


def make_project(folder: Path, engine: Engine) -> None:
    (folder / "config" / "casbin").mkdir(parents=True)
    (folder / "benchroutes").mkdir()
    (folder / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
    shutil.copy(fullstack.REPO / "config" / "casbin" / "model.conf", folder / "config" / "casbin" / "model.conf")
    sources = f'      - {{name: Auth, url: "{engine.sync_url}", async_url: "{engine.async_url}"}}\n'
    (folder / "config" / "settingsload.yaml").write_text(
        SETTINGS.format(data_sources=sources, secret=SECRET, tenant=TENANT, row_security=""))
    (folder / "benchroutes" / "__init__.py").write_text(ROUTES)
    (folder / "frameworkapp.py").write_text(FRAMEWORK_APP)


def fill(engine: Engine, rows: int) -> None:
    """`rows` rows of the tenant and a tenth as many of another, interleaved; one a minute, newest last."""
    from sqlalchemy import create_engine, text

    total = rows + rows // 10
    # every eleventh row is the other tenant's; price 0..999 (nine rows in ten pass price >= 100)
    if engine.kind == "postgresql":
        fill_sql = text(
            "INSERT INTO scale_item (item_id, name, price, tenant_id, create_at, update_at) "
            "SELECT n, 'item ' || n, (n * 7) % 1000, CASE WHEN n % 11 = 10 THEN :other ELSE :tenant END, "
            "TIMESTAMP '2020-01-01' + n * INTERVAL '1 minute', "
            "CASE WHEN n % 10 = 3 THEN NULL ELSE TIMESTAMP '2021-01-01' + (n / 3) * INTERVAL '1 minute' END "
            "FROM generate_series(1, :total) AS n")
    else:
        fill_sql = text(
            "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < :total) "
            "INSERT INTO scale_item (item_id, name, price, tenant_id, create_at, update_at) "
            "SELECT n, 'item ' || n, (n * 7) % 1000, CASE WHEN n % 11 = 10 THEN :other ELSE :tenant END, "
            "datetime('2020-01-01', '+' || n || ' minutes') || '.000000', "
            "CASE WHEN n % 10 = 3 THEN NULL ELSE datetime('2021-01-01', '+' || (n / 3) || ' minutes') || '.000000' END "
            "FROM s")
    made = create_engine(engine.fill_url)
    with made.begin() as connection:
        connection.execute(text("DELETE FROM scale_item"))
        connection.execute(fill_sql, {"total": total, "tenant": TENANT, "other": OTHER_TENANT})
    with made.connect() as connection:
        connection.execution_options(isolation_level="AUTOCOMMIT").execute(
            text("VACUUM ANALYZE scale_item" if engine.kind == "postgresql" else "ANALYZE"))
    made.dispose()


def post(server: Server, bearer: str, body: dict) -> dict:
    reply = json.loads(request(server.url + PATH, bearer, body))
    if not reply.get("success"):
        raise RuntimeError(f"the request failed: {body} -> {str(reply)[:500]}")
    return reply["data"]


def walk_cursors(server: Server, bearer: str, rows: int, order: dict) -> dict:
    """The cursors of the pages at DEPTHS of the tenant's rows under the condition, in `order`: a walk
    there with pages of 1,000 rows of the same query."""
    under = int(rows * 0.9)  # rows of the tenant under the condition
    cursors, cursor, seen = {}, None, 0
    for name, depth in sorted(DEPTHS.items(), key=lambda item: item[1]):
        while seen + 1000 <= int(under * depth):
            data = post(server, bearer, {"format": "cursor", "size": 1000, "cursor": cursor, **CONDITION, **order})
            seen += len(data["rows"])
            cursor = data["next_cursor"]
        cursors[name] = cursor
    return cursors


def cases(rows: int, cursors: dict, nullable: dict) -> dict:
    """The cases at `rows` rows; `cursors` and `nullable` the cursors of walk_cursors by each order."""
    page = {"format": "page", "size": SIZE, **CONDITION, **ORDER}
    at = {name: max(1, int(int(rows * 0.9) * depth) // SIZE) for name, depth in DEPTHS.items()}
    cursor = {"format": "cursor", "size": SIZE, **CONDITION}
    return {
        "first: page + total": {**page, "page": 1},
        "first: page, no total": {**page, "page": 1, "total": False},
        "first: cursor": {**cursor, **ORDER},
        "first: cursor, nullable": {**cursor, **NULLABLE_ORDER},
        "middle: page + total": {**page, "page": at["middle"]},
        "middle: page, no total": {**page, "page": at["middle"], "total": False},
        "middle: cursor": {**cursor, **ORDER, "cursor": cursors.get("middle")},
        "middle: cursor, nullable": {**cursor, **NULLABLE_ORDER, "cursor": nullable.get("middle")},
        "deep: page, no total": {**page, "page": at["deep"], "total": False},
        "deep: cursor": {**cursor, **ORDER, "cursor": cursors.get("deep")},
        "deep: cursor, nullable": {**cursor, **NULLABLE_ORDER, "cursor": nullable.get("deep")},
    }


def bench_engine(kind: str, args, results: dict) -> None:
    folder = Path(tempfile.mkdtemp(prefix=f"pagescale-{kind}-"))
    engine = Engine(kind, folder)
    server = None
    try:
        make_project(folder, engine)
        server = Server("framework", folder, engine)  # creates the table, the administrator and the policy
        server.wait()
        bearer = token(engine)
        for rows in args.sizes:
            started = time.monotonic()
            fill(engine, rows)
            print(f"  {kind}: {rows:,} rows filled in {time.monotonic() - started:.1f} s", file=sys.stderr)
            asked = cases(rows, walk_cursors(server, bearer, rows, ORDER), walk_cursors(server, bearer, rows, NULLABLE_ORDER))
            for name, body in asked.items():
                data = post(server, bearer, body)  # a real page, and warm
                if len(data["rows"]) != SIZE:
                    raise RuntimeError(f"{name}: {len(data['rows'])} rows")
                script = wrk_script(folder, f"case{abs(hash(name))}", bearer, body)
                run_wrk(server.url + PATH, script, 1, 1)
                rps = [run_wrk(server.url + PATH, script, 1, args.duration)["rps"] for _ in range(args.rounds)]
                results[(kind, name, rows)] = sorted(rps)[len(rps) // 2]
            print(f"  {kind}: {rows:,} rows measured", file=sys.stderr)
    finally:
        if server is not None:
            server.stop()
        engine.drop()
        shutil.rmtree(folder, ignore_errors=True)


def table(results: dict, engines, sizes) -> str:
    names = list(cases(sizes[0], {}, {}))
    lines = []
    for kind in engines:
        lines += [f"\n{kind}: requests/s, one connection (cursor: time per request against {sizes[0]:,} rows)\n",
                  "| case | " + " | ".join(f"{rows:,} rows" for rows in sizes) + " |",
                  "|---|" + "---:|" * len(sizes)]
        for name in names:
            cells = []
            for rows in sizes:
                rps = results.get((kind, name, rows))
                text = "-" if rps is None else f"{rps:,.0f}"
                base = results.get((kind, name, sizes[0]))
                if rps and base and "cursor" in name and rows != sizes[0]:
                    text += f" ({base / rps:.2f}×)"
                cells.append(text)
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engines", default="postgresql,sqlite")
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--duration", type=int, default=3, help="seconds of each wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="wrk runs per case (the median is shown)")
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",")]
    engines = args.engines.split(",")
    ensure_wrk()
    results = {}
    for kind in engines:
        bench_engine(kind, args, results)
    print(table(results, engines, args.sizes))


if __name__ == "__main__":
    main()
