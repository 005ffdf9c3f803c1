from __future__ import annotations
from types import ModuleType
from typing import Type
_T = typing.TypeVar('_T')
import typing
import varnolith_core.logger.logging_

class ClassScanner:
    """
    包扫描器：导入包内的每个模块，收集某个类型的子类或模块级实例
    """

    @classmethod
    def _scan_module(cls, module: ModuleType, base_class: Type[_T], predicate: typing.Callable[[Type[_T]], bool] | None, result: dict) -> None:
        ...

    @classmethod
    def _scan_module_for_instances(cls, module: ModuleType, base_class: Type[_T], predicate: typing.Callable[[_T], bool] | None, result: dict) -> None:
        ...

    @classmethod
    def find_classes(cls, package_name: str, base_class: Type[_T]=..., predicate: typing.Callable[[Type[_T]], bool] | None=None, *, failures: list | None=None) -> dict[str, Type[_T]]:
        """
        导入包及其子包的全部模块，返回 base_class 的严格子类：键为「定义模块.类名」，先找到者为准；导入失败的模块记入 failures 列表（若给出）
        """

    @classmethod
    def find_classes_instances(cls, package_name: str, base_class: Type[_T]=..., predicate: typing.Callable[[_T], bool] | None=None, *, failures: list | None=None) -> dict[str, _T]:
        """
        导入包及其子包的全部模块，返回 base_class 的模块级实例：键为「模块名.变量名」，包自身的 __init__ 最后扫描；导入失败的模块记入 failures 列表（若给出）
        """
logging: varnolith_core.logger.logging_._Logger
