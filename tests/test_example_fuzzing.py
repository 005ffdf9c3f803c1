"""A bounded Schemathesis run against the example served by uvicorn, in development and then in
production on the same data: requests generated from its /openapi.json with a fixed seed and a few
examples per operation, sent with the administrator's token. No reply may carry code 500 or fall
outside the reply the document publishes for its operation."""

import json
import shutil
import uuid
from collections import Counter

import httpx
import pytest
from hypothesis import HealthCheck, Phase, given, settings

from test_example_hostapp import EXAMPLE, PASSWORD, Served

EXAMPLES_PER_OPERATION = 25


def fuzz(base):
    """(problems, reply codes per operation) of the run against the server at `base`."""
    import schemathesis

    login = httpx.post(f"{base}/auth/token", data={"username": "admin", "password": PASSWORD}, timeout=30).json()
    headers = {"Authorization": f"Bearer {login['access_token']}"}
    schema = schemathesis.openapi.from_url(f"{base}/openapi.json")
    problems, codes = [], Counter()
    for result in schema.get_all_operations():
        operation = result.ok()

        @settings(max_examples=EXAMPLES_PER_OPERATION, derandomize=True, database=None, deadline=None,
                  phases=[Phase.explicit, Phase.generate], suppress_health_check=list(HealthCheck))
        @given(case=operation.as_strategy())
        def send(case):
            if case.headers and "Idempotency-Key" in case.headers:
                # a key sent again with another body is refused (422) by design: each case's key is its own
                case.headers["Idempotency-Key"] = f"{uuid.uuid4().hex}-{case.headers['Idempotency-Key']}"[:255].rstrip()
            response = case.call(base_url=base, headers=headers, timeout=30)
            body = response.json()
            code = body.get("code", "token")
            codes[operation.label, code] += 1
            try:
                # generated sign-ins fail, and the same names failing again are throttled as designed
                throttled = operation.label == "POST /auth/token" and response.status_code == 429
                assert response.status_code == 200 or throttled, f"HTTP {response.status_code}"
                assert code != 500, "code 500"
                operation.validate_response(response)
            except Exception as problem:  # every problem is collected and reported together
                problems.append((operation.label, str(problem)[:500], json.dumps(case.body, default=str)[:300],
                                 json.dumps(body, ensure_ascii=False)[:500]))

        send()
    return problems, codes


@pytest.mark.once
def test_schemathesis_finds_no_server_error_and_no_reply_outside_the_document(tmp_path):
    folder = tmp_path / "hostapp"
    shutil.copytree(EXAMPLE, folder, ignore=shutil.ignore_patterns("*.db", "__pycache__"))
    settings_file = folder / "config" / "settingsload.yaml"
    runs = {}
    # development creates the tables and the administrator; production then serves the same data
    for environment in ("dev", "prod"):
        if environment == "prod":
            settings_file.write_text(settings_file.read_text().replace("model: dev", "model: prod"))
        served = Served(folder, tmp_path / f"{environment}.log")
        try:
            served.wait_until_answering()
            runs[environment] = fuzz(served.base)
        finally:
            output = served.stop()
        assert "Traceback" not in output, output
    for environment, (problems, codes) in runs.items():
        assert problems == [], (environment, problems)
        # the run reached the tables: rows were created and queries answered
        assert codes["POST /product/create", 200] > 0 and codes["POST /product/query", 200] > 0, codes
