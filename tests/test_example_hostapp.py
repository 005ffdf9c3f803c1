"""The example host application, served by uvicorn in a process of its own: the development
start-up creates the default administrator, who logs in and calls the example routes with the
token; stopping the server runs the shut-down part."""

import shutil
import signal
import socket
import subprocess
import sys
import time

import httpx
import pytest

from conftest import REPO

EXAMPLE = REPO / "examples" / "hostapp"
PASSWORD = "example-only-admin-password"  # the example file's own


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Served:
    """The example served on a free port; stop() ends the server and returns its output."""

    def __init__(self, folder, log, *options):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = log
        with log.open("w") as output:
            self.server = subprocess.Popen(
                [sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port", str(self.port),
                 *options],
                cwd=folder, stdout=output, stderr=subprocess.STDOUT)

    def wait_until_answering(self):
        deadline = time.monotonic() + 120
        while True:
            assert self.server.poll() is None, f"the server ended:\n{self.log.read_text()}"
            assert time.monotonic() < deadline, f"the server did not answer:\n{self.log.read_text()}"
            try:
                httpx.get(f"{self.base}/openapi.json", timeout=2)
                return
            except httpx.TransportError:
                time.sleep(0.2)

    def stop(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        return self.log.read_text()


@pytest.fixture
def example_server(tmp_path):
    """serve(*uvicorn options): a copy of the example (its databases made afresh) served by uvicorn
    once it answers; stopped after the test."""
    started = []

    def serve(*options):
        folder = tmp_path / f"hostapp{len(started)}"
        shutil.copytree(EXAMPLE, folder, ignore=shutil.ignore_patterns("*.db", "__pycache__"))
        started.append(Served(folder, tmp_path / f"server{len(started)}.log", *options))
        started[-1].wait_until_answering()
        return started[-1]

    try:
        yield serve
    finally:
        for served in started:
            served.stop()


@pytest.fixture
def served_example(example_server):
    return example_server()


def test_the_default_administrator_logs_in_and_calls_the_example_routes(served_example):
    with httpx.Client(base_url=served_example.base, timeout=30) as client:
        refused = client.post("/auth/token", data={"username": "admin", "password": "wrong"}).json()
        assert refused["success"] is False and refused["message"] == "登录失败，错误的用户名或密码。"

        login = client.post("/auth/token", data={"username": "admin", "password": PASSWORD}).json()
        assert login["token_type"] == "bearer"
        headers = {"Authorization": f"Bearer {login['access_token']}"}

        created = client.post("/product/create", json={"name": "tea", "price": 350}, headers=headers).json()
        assert created["success"] is True
        product = created["data"]
        assert (product["name"], product["price"], product["create_by"]) == ("tea", 350, "admin")

        read = client.get(f"/product/{product['product_id']}", headers=headers).json()
        assert read["data"] == product
        listed = client.post("/product/query", json={"format": "list"}, headers=headers).json()
        assert listed["data"] == [product]  # the fields of the response class, as read shows them

        # a client's mistakes name the place: a truth value for a number, a size beyond the bound
        mistaken = client.post("/product/create", json={"name": "tea", "price": True}, headers=headers).json()
        assert (mistaken["code"], [error["field"] for error in mistaken["error"]]) == (422, ["price"])
        mistaken = client.post("/product/query", json={"size": 1001}, headers=headers).json()
        assert (mistaken["code"], [error["field"] for error in mistaken["error"]]) == (422, ["size"])

        anonymous = client.post("/product/query", json={"format": "list"}).json()
        assert (anonymous["success"], anonymous["code"]) == (False, 401)

    output = served_example.stop()
    assert served_example.server.returncode in (0, -signal.SIGTERM), output  # uvicorn may re-raise the signal
    assert output.index("启动结束: example shop") < output.index("应用正在关闭...") < output.index("shop: stopped") \
        < output.index("Application shutdown complete.")


def test_the_run_script_parses():
    assert subprocess.run(["bash", "-n", str(REPO / "scripts" / "example")]).returncode == 0


def test_several_workers_start_together_on_a_fresh_database(example_server):
    """Each worker creates the tables and the administrator it does not find; the one that comes
    second to the administrator takes the other's account instead of ending the server."""
    served = example_server("--workers", "3")
    deadline = time.monotonic() + 120
    while served.log.read_text().count("Application startup complete.") < 3:
        assert served.server.poll() is None, served.log.read_text()
        assert time.monotonic() < deadline, served.log.read_text()
        time.sleep(0.2)
    with httpx.Client(base_url=served.base, timeout=30) as client:
        for _ in range(6):  # spread over the workers
            login = client.post("/auth/token", data={"username": "admin", "password": PASSWORD}).json()
            assert login["token_type"] == "bearer", login
    output = served.stop()
    assert "Application startup failed" not in output and "Traceback" not in output, output
