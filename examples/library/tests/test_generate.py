"""generate.py run against the tables of library.sql in the test database: what it writes where,
what a second run replaces, and that the modules of library/generate are what it writes today."""

import re

import generate
from conftest import EXAMPLE

WRITTEN = sorted([
    "library/__init__.py",
    "library/generate/__init__.py",
    "library/generate/controller_table/__init__.py",
    "library/generate/entity_table/__init__.py",
    *(f"library/generate/{kind}/{table}.py" for kind in ("entity_table", "controller_table")
      for table in ("author", "book", "loan")),
])


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def without_date(text):
    """The text without the time of its generation (and the year of its copyright line)."""
    return re.sub(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d|\(c\) \d{4}", "", text)


def test_it_writes_the_registry_the_models_and_the_routes_of_each_table(tmp_path):
    generate.generate(tmp_path)
    assert files_under(tmp_path) == WRITTEN


def test_a_second_run_replaces_the_generated_modules_and_keeps_the_registry(tmp_path):
    generate.generate(tmp_path)
    registry = tmp_path / "library" / "__init__.py"
    entity = tmp_path / "library" / "generate" / "entity_table" / "book.py"
    registry.write_text(registry.read_text(encoding="utf-8") + "# edited by hand\n", encoding="utf-8")
    entity.write_text(entity.read_text(encoding="utf-8") + "# edited by hand\n", encoding="utf-8")

    generate.generate(tmp_path)
    assert registry.read_text(encoding="utf-8").endswith("# edited by hand\n")
    assert "# edited by hand" not in entity.read_text(encoding="utf-8")


def test_the_generated_modules_of_the_example_are_what_the_generator_writes(tmp_path):
    """After a change of library.sql or of the generator: in this folder, with the database of
    config/settingsload.yaml made from library.sql, run python generate.py."""
    generate.generate(tmp_path)
    ours, fresh = EXAMPLE / "library" / "generate", tmp_path / "library" / "generate"
    assert files_under(fresh) == [name for name in files_under(ours) if "__pycache__" not in name]
    for name in files_under(fresh):
        assert without_date((ours / name).read_text(encoding="utf-8")) == \
            without_date((fresh / name).read_text(encoding="utf-8")), name
