"""Serves a host application with uvicorn, and fails when its start fails.

    python -m varnolith_core.serve app:api --host 0.0.0.0 --port 8000 --workers 4

takes uvicorn's own command line, every option as `uvicorn` takes it, and
differs in one thing. With `--workers N`, uvicorn's supervisor stops every
worker when one fails its start (a data source that does not exist, refuses
the login or cannot be reached...), but then exits with status 0, as after a
stop that was asked for: a service manager that restarts on failure
(systemd's `Restart=on-failure`) takes it for a clean stop and leaves the
deployment down. Run this way, such a stop exits with status 3, the status
uvicorn itself gives a failed start of a single process. Everything else
(signals, reloading, the exit status of a single process) is uvicorn's.
"""

from __future__ import annotations

import importlib
import sys

from uvicorn.config import STARTUP_FAILURE
from uvicorn.supervisors import Multiprocess

__all__ = ["STARTUP_FAILURE", "main"]

# the module, which the package hides behind its command of the same name
uvicorn_main = importlib.import_module("uvicorn.main")


class _Supervisor(Multiprocess):
    """uvicorn's supervisor of worker processes, noting a worker that failed its start."""

    start_failed = False

    def keep_subprocess_alive(self) -> None:
        super().keep_subprocess_alive()
        # the supervisor stops without replacing a worker that exited with this status
        if any(process.exitcode == STARTUP_FAILURE for process in self.processes):
            _Supervisor.start_failed = True


# Seconds the server waits, once asked to stop, for connections to finish before it closes them,
# unless the command line says otherwise: a client that never finishes its request (half a body,
# a kept-alive connection) cannot hold a stop beyond a service manager's stop timeout (systemd's
# TimeoutStopSec, 90 by default, 30 in the README's unit).
GRACEFUL_SHUTDOWN_SECONDS = 10


def _with_defaults(argv: list[str]) -> list[str]:
    if any(argument == "--timeout-graceful-shutdown" or argument.startswith("--timeout-graceful-shutdown=")
           for argument in argv) or "--help" in argv:
        return argv
    return [*argv, "--timeout-graceful-shutdown", str(GRACEFUL_SHUTDOWN_SECONDS)]


def _settings_refused() -> str | None:
    """The settings read in this process before any worker starts: a broken file is one line, not a
    worker that fails to import the application again and again."""
    try:
        import varnolith_core.config.settingsload  # noqa: F401 - reads the settings
    except Exception as error:
        from varnolith_core.cli import settings_failure

        return settings_failure(error)
    return None


def main(argv: list[str] | None = None) -> None:
    """uvicorn's command line on `argv` (by default the process's arguments); exits as it does,
    but with status 3 when the supervisor stopped for a worker's failed start, or when the settings
    cannot be read (one line, `Error: …`). A stop waits at most GRACEFUL_SHUTDOWN_SECONDS for the
    connections unless --timeout-graceful-shutdown says otherwise."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if "--help" not in arguments:
        refused = _settings_refused()
        if refused is not None:
            print(f"Error: {refused}", file=sys.stderr)
            raise SystemExit(STARTUP_FAILURE)
    argv = _with_defaults(arguments)
    setattr(uvicorn_main, "Multiprocess", _Supervisor)
    try:
        uvicorn_main.main.main(args=argv, prog_name="python -m varnolith_core.serve")
    except SystemExit as exit:
        if _Supervisor.start_failed and not exit.code:
            raise SystemExit(STARTUP_FAILURE) from None
        raise


if __name__ == "__main__":
    main(sys.argv[1:])
