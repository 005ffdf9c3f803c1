"""The code generator's settings, built by the host application's generation script."""

from typing import Optional

from pydantic import BaseModel


class GeneratorConfig(BaseModel):
    """Which data source to read, where to write, and the schema of a database without schemas.

    `sqlpool_name` names a data source under `storage.database`. `output_path` is where
    GeneratorService writes: left out, `src/varnolith_generate` under the project root; an absolute
    path as it is; a relative one under the project root, one that starts with `.` under the working
    directory. `default_schema_name` is the schema, and so the package name, of the tables of a
    database without schemas (SQLite, where it is required) and of calls that name no schema.

        GeneratorService(GeneratorConfig(sqlpool_name="Library", output_path="/path/to/project")).generator_all()
    """

    sqlpool_name: str
    output_path: Optional[str] = None
    default_schema_name: Optional[str] = None
