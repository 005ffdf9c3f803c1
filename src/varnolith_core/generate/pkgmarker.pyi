from __future__ import annotations
import typing

class MetaInitFile:
    """
    生成包的 __init__.py 元数据
    """
