#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Generated 2026/12/15 03:30:05: the routes of the table "library.loan"

from varnolith_core.controller.table_controller import AuthController

from ... import get_engine_name, get_schema_name
from ..entity_table.loan import (
    Loan,
    LoanCreate,
    LoanResponse,
    LoanUpdate,
)

Loan_Router = AuthController.create(
    db_config_name=get_engine_name(),
    schema_name=get_schema_name(),
    table_name="loan",
    model_class=Loan,
    create_schema=LoanCreate,
    update_schema=LoanUpdate,
    response_schema=LoanResponse,
)
