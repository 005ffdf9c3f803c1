"""The launcher (python -m varnolith_core.serve) stops within a bounded time whatever its clients do: a
client that sent half a request body holds no stop past the graceful-shutdown timeout that the launcher
sets unless its command line gives one."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import free_port, make_project

APP = """\
from fastapi import FastAPI, Request

api = FastAPI()


@api.post("/echo")
async def echo(request: Request):
    return {"size": len(await request.body())}
"""


@pytest.mark.once
@pytest.mark.parametrize("workers", [1, 2])
def test_a_stop_is_not_held_by_a_client_that_never_finishes_its_request(tmp_path, workers):
    folder = make_project(tmp_path / "project")
    (folder / "app.py").write_text(APP, encoding="utf-8")
    port, log = free_port(), tmp_path / "server.log"
    with log.open("w") as output:
        server = subprocess.Popen([sys.executable, "-m", "varnolith_core.serve", "app:api", "--host", "127.0.0.1",
                                   "--port", str(port), "--workers", str(workers)], cwd=folder, stdout=output,
                                  stderr=subprocess.STDOUT, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    client = socket.socket()
    try:
        deadline = time.monotonic() + 60
        while log.read_text().count("Application startup complete.") < workers:
            assert server.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        client.connect(("127.0.0.1", port))
        # half of the body that the request announces, and nothing more
        client.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: 1000\r\n\r\n" + b"x" * 500)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=60)  # the launcher's default waits 10 s for the connection
        except subprocess.TimeoutExpired:
            pytest.fail("the server still waits for the client's connection:\n" + log.read_text())
        # one process ends by the signal, as uvicorn does; a supervisor of workers with status 0
        assert server.returncode == (-signal.SIGTERM if workers == 1 else 0), log.read_text()
        assert "timeout graceful shutdown exceeded" in log.read_text(), log.read_text()
    finally:
        client.close()
        if server.poll() is None:
            server.kill()
            server.wait()
