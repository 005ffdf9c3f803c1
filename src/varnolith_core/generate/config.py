"""The code generator's settings, built by the host application's generation script."""

from typing import Optional

from pydantic import BaseModel


class GeneratorConfig(BaseModel):
    """Which data source to read, where to write, and the schema of a database without schemas."""

    sqlpool_name: str
    output_path: Optional[str] = None
    default_schema_name: Optional[str] = None
