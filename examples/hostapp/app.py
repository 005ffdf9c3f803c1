"""The example shop: an Application subclass whose web application uvicorn serves.

    uvicorn app:api            (from this folder)
"""

from varnolith_core.app.lifehost import Application
from varnolith_core.logger.logging_ import logging


class ShopApplication(Application):
    async def _service_persistence(self):
        logging.debug("shop: no persistence services of its own")


application = ShopApplication()


@application.shutdown
def goodbye():
    logging.debug("shop: stopped")


application.run()
api = application.fastapi
