"""A stop that the graceful-shutdown timeout cuts short: uvicorn cancels the requests still running, and
the log says so in one line per request, with no traceback (neither the application's nor the session's
close), the client gets 503, and the launcher ends as uvicorn does after a stop that was asked for."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

import httpx
import pytest

from conftest import DEFAULT_SETTINGS, SNOWFLAKE, free_port, make_project, settings

APP = """\
import asyncio

from fastapi import Depends
from sqlalchemy import text

from varnolith_core.app.lifehost import Application
from varnolith_core.services.sessiondesk import DBEngineService

application = Application()
application.run()
api = application.fastapi


@api.get("/slow")
async def slow():
    print("entered /slow", flush=True)
    await asyncio.sleep(3600)


@api.get("/slow-session")
async def slow_session(db=Depends(DBEngineService.get_auth_async_session)):
    await db.execute(text("SELECT 1"))  # a transaction under way, which the session's close rolls back
    print("entered /slow-session", flush=True)
    await asyncio.sleep(3600)
"""

PATHS = ["/slow", "/slow-session", "/slow", "/slow-session"]


@pytest.mark.once
@pytest.mark.parametrize("workers", [1, 2])
def test_requests_cut_short_by_the_stop_leave_no_traceback(tmp_path, workers):
    config = settings(environment={**DEFAULT_SETTINGS["environment"], "logging_level": "INFO"},
                      storage={**DEFAULT_SETTINGS["storage"], "redis": []}, generate_snowflake={**SNOWFLAKE})
    folder = make_project(tmp_path / "project", config)
    (folder / "app.py").write_text(APP, encoding="utf-8")
    port, log = free_port(), tmp_path / "server.log"
    with log.open("w") as output:
        # a timeout shorter than the launcher's ten seconds: the test waits for it
        server = subprocess.Popen([sys.executable, "-m", "varnolith_core.serve", "app:api", "--host", "127.0.0.1",
                                   "--port", str(port), "--workers", str(workers), "--timeout-graceful-shutdown", "1"],
                                  cwd=folder, stdout=output, stderr=subprocess.STDOUT,
                                  env={**os.environ, "PYTHONIOENCODING": "utf-8", "PYTHONUNBUFFERED": "1"})
    replies = []

    def ask(path):
        try:
            replies.append(httpx.get(f"http://127.0.0.1:{port}{path}", timeout=120).status_code)
        except httpx.TransportError as error:
            replies.append(type(error).__name__)

    clients = [threading.Thread(target=ask, args=(path,)) for path in PATHS]
    try:
        deadline = time.monotonic() + 60
        while log.read_text().count("Application startup complete.") < workers:
            assert server.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        for client in clients:
            client.start()
        while log.read_text().count("entered /slow") < len(PATHS):
            assert server.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
        for client in clients:
            client.join(timeout=60)
        text = log.read_text()
        # one process ends by the signal, as uvicorn does; a supervisor of workers with status 0
        assert server.returncode == (-signal.SIGTERM if workers == 1 else 0), text
        assert "timeout graceful shutdown exceeded" in text, text
        assert "Traceback" not in text and "CancelledError" not in text, text
        # uvicorn's line of the cancellation (one a process), then one line per request, which is answered 503
        errors = [line for line in text.splitlines() if "ERROR" in line]
        assert all(re.fullmatch(r"ERROR: +Cancel \d running task\(s\), timeout graceful shutdown exceeded", line)
                   for line in errors) and len(errors) == workers, text
        said = sorted(re.findall(r"服务停止时取消了未完成的请求: GET http://127.0.0.1:\d+(/\S+) ❗$", text, re.MULTILINE))
        assert said == sorted(PATHS), text
        assert replies == [503] * len(PATHS), (replies, text)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
