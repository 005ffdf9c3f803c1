"""The page result of page queries: one page of rows and the total of all matching rows."""

from typing import Any, List

from pydantic import BaseModel


class Paging(BaseModel):
    page: int = 1
    size: int = 100
    total: int = 0
    rows: List[Any] = []

    def set_total(self, total: int) -> None:
        self.total = total
