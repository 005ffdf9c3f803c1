"""Writes the models and the routes of the library's tables, read from the database.

    python generate.py [output folder]        (from this folder; default: this folder)

It reads the tables of the schema "library" in the data source "Library" of
config/settingsload.yaml, renders the generator's templates (those of the folder
templates/ of the working directory where there is one, else the package's own),
and writes under the output folder:

    library/__init__.py                           the schema's registry: written when missing, never replaced
    library/generate/entity_table/<table>.py      the models of a table: replaced at every run
    library/generate/controller_table/<table>.py  the routes of a table: replaced at every run
    library/generate/**/__init__.py               package markers: replaced at every run

So hand-written code goes beside the generated folder (library/loans.py), never into it.
"""

import sys
from pathlib import Path

from varnolith_core.generate.config import GeneratorConfig
from varnolith_core.services.scaffolder import GeneratorService

HERE = Path(__file__).resolve().parent


def generate(output_path: Path = HERE) -> None:
    config = GeneratorConfig(sqlpool_name="Library", output_path=str(output_path))
    GeneratorService(config).generator_schema("library")


if __name__ == "__main__":
    generate(Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else HERE)
