"""Starts that meet an outage which ends by itself, served by uvicorn: the shared Redis (which carries
only the policy's notices) down at start, also while a killed worker is started again; the "Auth"
database restarting or refusing connections for a few seconds while a worker is started again. The
servers that go down are the test's own, on free ports; the machine's shared ones are never stopped."""

import os
import re
import signal
import subprocess
import time
from types import SimpleNamespace

import httpx
import pytest
import redis

from conftest import free_port
from test_several_workers import ABOVE_INFO, ask_concurrently, deployment, shop  # noqa: F401 - a fixture

pytestmark = pytest.mark.once


class OwnRedis:
    """A redis-server of the test's own on a free port, which the test stops and starts again."""

    def __init__(self, folder):
        self.port = free_port()
        self.folder = folder
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                                         "--save", "", "--appendonly", "no", "--dir", str(self.folder)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client = redis.Redis(host="127.0.0.1", port=self.port)
        deadline = time.monotonic() + 20
        while True:
            try:
                client.ping()
                break
            except redis.ConnectionError:
                assert time.monotonic() < deadline and self.process.poll() is None
                time.sleep(0.05)
        client.close()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


@pytest.fixture
def stopped_redis(tmp_path):
    server = OwnRedis(tmp_path)
    yield server
    server.stop()


def worker_pids(server, count, seconds=30):
    """The process ids of `count` workers, as their replies to creates name them."""
    pids, deadline = set(), time.monotonic() + seconds
    while len(pids) < count:
        assert time.monotonic() < deadline, pids
        with httpx.Client(base_url=server.base, timeout=30) as client:
            reply = client.post("/shop/items")
        assert reply.status_code == 200, reply.text
        pids.add(reply.json()["pid"])
    return pids


def created(server, count):
    """The replies to `count` creates, each on a connection of its own (they spread over the workers)."""
    replies = []
    for _ in range(count):
        with httpx.Client(base_url=server.base, timeout=30) as client:
            replies.append(client.post("/shop/items"))
    return replies


def honoured_by_every_worker_within_2_s(server, user, expected):
    """Asks the workers whether `user` may read items until each of them answered for 2 s: every
    answer after the first 2 s is `expected`."""
    started, late = time.monotonic(), {}
    while len(late) < server.workers or time.monotonic() - started < 2.5:
        assert time.monotonic() - started < 30, late
        for reply in ask_concurrently(server, [("GET", f"/shop/allowed?user={user}")] * 8, threads=8):
            if time.monotonic() - started > 2:
                late.setdefault(reply["pid"], set()).add(reply["allowed"])
    assert all(answers == {expected} for answers in late.values()), late


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


REDIS_DOWN = re.compile(r"^SmartKelvor:WARNING *: .*共用 Redis shared \(127\.0\.0\.1:(\d+)\) 暂时无法连接，应用照常启动",
                        re.MULTILINE)
NOTICES_BACK = "策略变更通知已恢复"


@pytest.mark.parametrize("workers, killed", [(1, False), (2, True)], ids=["one-worker", "a-worker-killed"])
def test_a_start_while_the_shared_redis_is_down_serves_and_follows_the_notices_once_it_is_back(
        shop, pg_database, stopped_redis, workers, killed):
    server = shop(deployment("redis", pg_database(), redis_port=stopped_redis.port), workers=workers)
    starts = workers
    assert {reply.status_code for reply in created(server, 20)} == {200}
    if killed:
        victim = sorted(worker_pids(server, workers))[0]
        os.kill(victim, signal.SIGKILL)
        starts += 1
        server.wait_started(starts)  # started again by uvicorn while the Redis is still down
    stopped_redis.start()
    wait_for(lambda: server.output().count(NOTICES_BACK) >= workers, "notices back in every worker")
    replies = created(server, 100)
    assert {reply.status_code for reply in replies} == {200}
    # a grant and a revocation through one worker reach every worker
    user = "dora"
    for action, allowed in (("grant", True), ("revoke", False)):
        with httpx.Client(base_url=server.base, timeout=30) as client:
            client.post(f"/shop/{action}?user={user}").raise_for_status()
        honoured_by_every_worker_within_2_s(server, user, allowed)
    assert server.process.poll() is None
    output = server.stop()
    # each start named the Redis once at WARNING, and said nothing else above INFO; no traceback
    warned = REDIS_DOWN.findall(output)
    assert warned == [str(stopped_redis.port)] * starts, output
    above_info = [line for line in output.splitlines() if ABOVE_INFO.match(line)]
    assert len(above_info) == starts, above_info
    assert "Traceback" not in output
    assert output.count(NOTICES_BACK) == workers, output
