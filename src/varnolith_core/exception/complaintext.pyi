from __future__ import annotations
from fastapi.exceptions import RequestValidationError
from pydantic_core._pydantic_core import ValidationError
import typing

def format_pydantic_validation_error(exc: ValidationError) -> list[dict[str, typing.Any]]:
    ...

def format_request_validation_error(exc: RequestValidationError) -> list[dict[str, typing.Any]]:
    ...
ERROR_MESSAGES: dict = {'string_too_short': '长度不能少于 {min_length} 个字符', 'string_too_long': '长度不能超过 {max_length} 个字符', 'string_pattern_mismatch': '格式不符合要求', 'string_type': '必须是字符串类型', 'greater_than': '值必须大于 {gt}', 'greater_than_equal': '值不能小于 {ge}', 'less_than': '值必须小于 {lt}', 'less_than_equal': '值不能大于 {le}', 'int_type': '必须是整数', 'float_type': '必须是数字', 'missing': '该字段为必填项', 'missing_argument': '缺少必需参数', 'bool_type': '必须是布尔值', 'enum': '值不在允许范围内: {expected}', 'value_error': '值无效', 'value_error.email': '邮箱格式不正确', 'url_parsing': 'URL 格式不正确', 'literal_error': '值必须是: {expected}', 'union_tag_invalid': '类型标签无效', 'union_tag_not_found': '未找到类型标签'}
