"""The states of a loan, stored in the column loan.status as their values."""

from varnolith_core.enum.namedchoice import LabelEnum


class LoanStatus(LabelEnum):
    # value, label, description
    ON_LOAN = (1, "on loan", "the borrower has the book")
    RETURNED = (2, "returned", "the book is back on the shelf")
    LOST = (3, "lost", "the borrower lost the book")
