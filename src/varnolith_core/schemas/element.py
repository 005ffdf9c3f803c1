"""The page results of queries: one page of rows and the total of all matching rows (`Paging`),
or one page of rows found from a cursor and the cursors of its neighbours (`CursorPaging`)."""

from typing import Any, List, Optional

from pydantic import BaseModel


class Paging(BaseModel):
    page: int = 1
    size: int = 100
    total: Optional[int] = 0  # null when the request asked for no total
    rows: List[Any] = []

    def set_total(self, total: Optional[int]) -> None:
        self.total = total


class CursorPaging(BaseModel):
    """A cursor page: its rows, the cursor of the page after it (null on the last page) and of
    the page before it (null on the first page)."""

    size: int = 20
    rows: List[Any] = []
    next_cursor: Optional[str] = None
    prev_cursor: Optional[str] = None
