from __future__ import annotations
import builtins
from builtins import int
import enum
from enum import IntEnum
import typing

class LabelEnum(enum.IntEnum):  # type: ignore[misc]
    """
    An integer enumeration whose members carry a label and a description:
    
        class LoanStatus(LabelEnum):
            ON_LOAN = (1, "on loan", "the borrower has the book")   # value, label[, description]
            RETURNED = (2, "returned")
    
        LoanStatus(2) is LoanStatus("returned") is LoanStatus.from_label("returned")
        LoanStatus.RETURNED.label, LoanStatus.RETURNED.description, LoanStatus.labels()
    
    from_label and a call with an unknown value or label raise ValueError.
    EnumService.resolve_field(data, "status", LoanStatus) brings an input's
    field, given as its value ("status") or its label ("status_label"), to its
    value, and raises ValueError naming the allowed values or labels.
    """

    @classmethod
    def from_label(cls, label: str):
        """
        根据 label 查找枚举成员
        """

    @classmethod
    def labels(cls) -> list[str]:
        """
        获取所有标签
        """

    def __format__(self, format_spec, /):
        ...

    @property
    def description(self) -> str:
        ...

    @property
    def label(self) -> str:
        ...
