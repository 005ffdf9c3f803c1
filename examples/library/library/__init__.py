#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Copyright (c) 2026 Orvanta. Generated code.

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

from varnolith_core import DatabaseEngine, RunningConfig

library_registry = registry()


class RegistryModel(SQLModel, registry=library_registry):
    ...
    
    
# 用于 Controller 
def get_engine_name() -> str:
    return RunningConfig.get_engine_name("Library", "library")
    

# noinspection DuplicatedCode
setattr(library_registry, "engine_name", get_engine_name())


# 用于 Controller 
def get_schema_name() -> str | None:
    return RunningConfig.get_controller_schema("library")


# SQLModel 类: __table_args__ = {"schema": "用于这里"}
def get_table_schema() -> str | None:
    if DatabaseEngine().support_schema(name=get_engine_name()):
        return RunningConfig.get_sqlmodel_schema("library")
    return None
    
    
# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id"
def get_foreign_schema() -> str:
    table_schema = get_table_schema()
    return table_schema + "." if table_schema else ""          
 