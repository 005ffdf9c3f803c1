"""The library service: the Application subclass whose web application a server serves.

    uvicorn app:api            (from this folder)
"""

import asyncio

from varnolith_core.app.lifehost import Application
from varnolith_core.engine.kvpool import RedisEngine
from varnolith_core.logger.logging_ import logging


class LibraryApplication(Application):
    """The library's application: the framework's, with one start-up step of its own."""

    async def _service_persistence(self) -> None:
        # Runs at every start, after the policy is in place: a Redis that does
        # not answer ends the start here instead of failing the first request.
        cache = RedisEngine().get_connection("cache")
        await asyncio.to_thread(cache.ping)
        logging.info("library: Redis answers")


application = LibraryApplication()
application.run()  # the routes of the packages under `routers:` in config/settingsload.yaml
api = application.fastapi
