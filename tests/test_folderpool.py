"""DiskEngine: storage folders created at load, and sub-folders handed out inside them only."""

import os
from pathlib import Path

import pytest

from conftest import PROJECT, settings
from varnolith_core.engine.folderpool import DiskEngine

LINE = "-" * 60


def disks(*entries):
    return settings(storage={"database": [], "redis": [], "disk": list(entries)})


def tree(folder: Path):
    """Every path below `folder`, relative to it."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


# ---- loading, in fresh interpreters ---------------------------------------------------------


def test_loading_creates_every_enabled_folder(run_emitting, tmp_path):
    outside = tmp_path / "elsewhere" / "store"
    ran = run_emitting(
        f"""
        from pathlib import Path
        root = Path.cwd().resolve()
        (root / "data" / "kept").mkdir(parents=True)
        (root / "data" / "kept" / "file.txt").write_text("contents")

        from varnolith_core.engine.folderpool import DiskEngine
        engine = DiskEngine()
        emit({{"root": str(root), "same": DiskEngine() is engine,
               "pools": {{name: str(path) for name, path in engine._pools.items()}},
               "upload": str(engine.get_path("upload")),
               "kept": (root / "data" / "kept" / "file.txt").read_text(),
               "off": (root / "data" / "off").exists(),
               "first twin": (root / "data" / "twin1").is_dir()}})
        """,
        disks(
            {"name": "upload", "path": "data/upload/a/b"},
            {"name": "kept", "path": "data/kept"},
            {"name": "off", "enabled": False, "path": "data/off"},
            {"name": "outside", "path": str(outside)},
            {"name": "twin", "path": "data/twin1"},
            {"name": "twin", "path": "data/twin2"},
        ),
    )
    [result] = ran.values
    root = result["root"]
    assert result["pools"] == {
        "upload": f"{root}/data/upload/a/b",
        "kept": f"{root}/data/kept",
        "outside": str(outside),
        "twin": f"{root}/data/twin2",
    }
    assert outside.is_dir()
    assert result["same"] and result["upload"] == f"{root}/data/upload/a/b"
    assert result["kept"] == "contents" and result["off"] is False and result["first twin"] is True
    assert ran.logs == [
        ("DEBUG", LINE), ("DEBUG", "加载: .yaml - storage - disk"), ("DEBUG", LINE),
        ("DEBUG", f"disk 载入 name: upload -> {root}/data/upload/a/b"),
        ("DEBUG", f"disk 载入 name: kept -> {root}/data/kept"),
        ran.logs[5],
        ("DEBUG", f"disk 载入 name: outside -> {outside}"),
        ("DEBUG", f"disk 载入 name: twin -> {root}/data/twin1"),
        ("DEBUG", f"disk 载入 name: twin -> {root}/data/twin2"),
    ]
    assert ran.logs[5][0] == "WARNING" and "disk 禁用 name: off 如需启用，请设置 enabled: true" in ran.logs[5][1]


def test_empty_list_and_a_failing_entry(run_emitting):
    ran = run_emitting(
        """
        from varnolith_core.engine.folderpool import DiskEngine
        emit(DiskEngine()._pools)
        """,
        disks(),
    )
    assert ran.values == [{}]
    assert ran.logs == [("DEBUG", LINE), ("DEBUG", "加载: .yaml - storage - disk"), ("DEBUG", LINE)]

    ran = run_emitting(
        """
        from pathlib import Path
        Path("data/blocked").write_text("a file, not a folder")
        from varnolith_core.engine.folderpool import DiskEngine
        try:
            DiskEngine()
        except FileExistsError:
            emit("FileExistsError")
        engine = DiskEngine()
        emit([engine is DiskEngine._instance, list(engine._pools), Path("data/last").exists()])
        """,
        disks({"name": "first", "path": "data/first"}, {"name": "blocked", "path": "data/blocked"},
              {"name": "last", "path": "data/last"}),
    )
    assert ran.values == ["FileExistsError", [True, ["first"], False]]
    assert ran.messages().count("加载: .yaml - storage - disk") == 1


# ---- handing out folders: in this process, "upload" is <project>/data/upload ------------------------


UPLOAD = PROJECT / "data" / "upload"


@pytest.fixture
def upload():
    """The registered folder, emptied before the test."""
    engine = DiskEngine()
    for path in sorted(UPLOAD.rglob("*"), reverse=True):
        path.unlink() if path.is_file() or path.is_symlink() else path.rmdir()
    UPLOAD.mkdir(parents=True, exist_ok=True)
    return engine


@pytest.mark.parametrize("args", [("upload",), ("upload", ""), ()])
def test_the_registered_folder_itself(upload, args):
    kwargs = {} if args else {"name": "upload"}
    assert upload.get_path(*args, **kwargs) == UPLOAD


def test_the_registered_folder_is_not_recreated(upload):
    UPLOAD.rmdir()
    assert upload.get_path("upload") == UPLOAD
    assert not UPLOAD.exists()
    # a child path creates it again, with its parents
    assert upload.get_path("upload", "user/123/avatar") == UPLOAD / "user" / "123" / "avatar"
    assert (UPLOAD / "user" / "123" / "avatar").is_dir()


@pytest.mark.parametrize("child, made", [
    ("user/123/avatar", "user/123/avatar"),
    ("a/../b", "b"),
    ("./c/", "c"),
])
def test_child_folders_are_created_inside(upload, child, made):
    path = upload.get_path("upload", child_path=child)
    assert path == UPLOAD / child and path.is_dir()
    assert (UPLOAD / made).is_dir()
    assert upload.get_path("upload", child) == path  # again: no error


def test_a_symbolic_link_that_stays_inside_is_allowed(upload):
    (UPLOAD / "real").mkdir()
    (UPLOAD / "alias").symlink_to(UPLOAD / "real")
    assert upload.get_path("upload", "alias/sub").resolve() == UPLOAD / "real" / "sub"
    assert (UPLOAD / "real" / "sub").is_dir()


@pytest.mark.parametrize("child", [
    "/tmp/vn-folderpool-outside",
    "..",
    "../sibling",
    "a/../../sibling",
    "a/b/../../../sibling/c",
    "escape/sub",      # through a symbolic link to a folder outside
    "escape",
])
def test_child_paths_that_leave_the_folder_are_refused_and_create_nothing(upload, tmp_path, child):
    target = tmp_path / "target"
    target.mkdir()
    (UPLOAD / "escape").symlink_to(target)
    before_inside, before_around = tree(UPLOAD), tree(UPLOAD.parent)
    with pytest.raises(ValueError) as caught:
        upload.get_path("upload", child)
    assert str(caught.value) == f"子路径 '{child}' 不在磁盘存储 'upload' 的目录之内"
    assert tree(UPLOAD) == before_inside and tree(UPLOAD.parent) == before_around
    assert tree(target) == [] and not Path("/tmp/vn-folderpool-outside").exists()


def test_a_file_in_the_way_gives_the_creation_error(upload):
    (UPLOAD / "taken").write_text("a file")
    with pytest.raises(FileExistsError):
        upload.get_path("upload", "taken")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        upload.get_path("upload", "taken/sub")


class Name(str):
    pass


@pytest.mark.parametrize("args, message", [
    ((1,), "Argument 'name' has incorrect type (expected str, got int)"),
    ((Name("upload"),), "Argument 'name' has incorrect type (expected str, got Name)"),
    ((None, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (("upload", None), "Argument 'child_path' has incorrect type (expected str, got NoneType)"),
    (("upload", Path("a")), "Argument 'child_path' has incorrect type (expected str, got PosixPath)"),
])
def test_arguments_must_be_str(upload, args, message):
    with pytest.raises(TypeError) as caught:
        upload.get_path(*args)
    assert str(caught.value) == message
    assert tree(UPLOAD) == []


@pytest.mark.parametrize("name", ["download", "Upload", ""])
def test_unknown_name_raises_key_error_with_its_advice(upload, name):
    with pytest.raises(KeyError) as caught:
        upload.get_path(name, "sub")
    assert caught.value.args == (f"磁盘存储配置 '{name}' 未启用或不存在，请检查 settingsload.yaml",)
    assert isinstance(caught.value.__context__, KeyError)


def test_close_changes_nothing(upload):
    assert upload.close() is None
    assert upload.get_path("upload", "after") == UPLOAD / "after"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"name": "upload"})])
def test_construction_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        DiskEngine(*args, **kwargs)


def test_finalising_forgets_the_folders_even_when_close_fails(package_log):
    engine = object.__new__(DiskEngine)
    engine._pools = {"x": UPLOAD}
    engine.__del__()
    assert engine._pools is None and package_log == []

    def failing_close():
        raise OSError("busy")

    engine._pools = {"x": UPLOAD}
    engine.close = failing_close
    engine.__del__()
    assert engine._pools is None
    [(level, message)] = package_log
    assert level == "WARNING" and "DiskEngine.__del__ 清理异常: busy" in message
    del engine.close
