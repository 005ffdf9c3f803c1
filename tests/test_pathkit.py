"""CoreUtil: the project root, path resolution, folders, removal and JSON conversions."""

import collections
import json
import os
from pathlib import Path

import pytest

from conftest import PROJECT
from varnolith_core.utils import pathkit
from varnolith_core.utils.pathkit import CoreUtil

NOT_FOUND = "没找到项目目录，设置项目目录为当前目录"
MARKERS = ("README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml")


@pytest.fixture
def no_root(monkeypatch):
    """An empty root cache, put back afterwards."""
    monkeypatch.setattr(pathkit, "_root_cache", {})
    return pathkit._root_cache


def has_marker_above(folder: Path) -> bool:
    return any((p / m).exists() for p in [folder, *folder.parents] for m in MARKERS)


class TestRootSearch:
    def test_this_process_finds_its_test_project(self):
        assert CoreUtil.get_root_path() == PROJECT
        assert CoreUtil.root_markers == set(MARKERS)

    @pytest.mark.parametrize("marker", MARKERS)
    @pytest.mark.parametrize("kind", ["file", "folder", "link"])
    def test_any_marker_of_any_kind_marks_the_working_directory(self, tmp_path, monkeypatch, no_root, marker, kind):
        project = tmp_path / "project"
        project.mkdir()
        if kind == "file":
            (project / marker).write_text("")
        elif kind == "folder":
            (project / marker).mkdir()
        else:
            (tmp_path / "target").write_text("")
            (project / marker).symlink_to(tmp_path / "target")
        (tmp_path / "pyproject.toml").write_text("")  # a fallback the search must not reach
        monkeypatch.chdir(project)
        assert CoreUtil.get_root_path() == project

    def test_climbs_to_the_nearest_marked_folder(self, tmp_path, monkeypatch, no_root):
        (tmp_path / "pyproject.toml").write_text("")
        project = tmp_path / "project"
        deep = project / "a" / "b" / "c"
        deep.mkdir(parents=True)
        (project / "setup.py").write_text("")
        sibling = project / "a" / "sibling"
        sibling.mkdir()
        (sibling / ".git").mkdir()  # beside the path upwards: never seen
        monkeypatch.chdir(deep)
        assert CoreUtil.get_root_path() == project

    def test_a_broken_link_is_no_marker(self, tmp_path, monkeypatch, no_root):
        (tmp_path / "pyproject.toml").write_text("")
        work = tmp_path / "work"
        work.mkdir()
        (work / "README.md").symlink_to(tmp_path / "missing")
        monkeypatch.chdir(work)
        assert CoreUtil.get_root_path() == tmp_path

    def test_the_working_directory_is_taken_with_links_resolved(self, tmp_path, monkeypatch, no_root):
        real = tmp_path / "real"
        real.mkdir()
        (real / ".git").mkdir()
        (tmp_path / "alias").symlink_to(real)
        monkeypatch.chdir(tmp_path / "alias")
        assert CoreUtil.get_root_path() == real.resolve()

    def test_no_marker_up_to_the_file_system_root(self, tmp_path, monkeypatch, no_root, capsys):
        lost = tmp_path / "lost" / "deeper"
        lost.mkdir(parents=True)
        if has_marker_above(lost):
            pytest.skip("a folder above the temporary folder carries a project marker")
        monkeypatch.chdir(lost)
        assert CoreUtil.get_root_path() == lost.resolve()
        assert capsys.readouterr().out == NOT_FOUND + "\n"
        monkeypatch.chdir(tmp_path)
        assert CoreUtil.get_root_path() == lost.resolve()
        assert capsys.readouterr().out == ""

    def test_found_once_per_process(self, tmp_path, monkeypatch, no_root):
        first = tmp_path / "first"
        second = tmp_path / "second"
        for folder in (first, second):
            folder.mkdir()
            (folder / ".git").mkdir()
        monkeypatch.chdir(first)
        assert CoreUtil.get_root_path() == first
        monkeypatch.chdir(second)
        assert CoreUtil.get_root_path() == first
        assert CoreUtil.get_config_path() == first / "config"

        class Sub(CoreUtil):
            pass

        # The cache is kept per class: a subclass searches for itself.
        assert Sub.get_root_path() == second
        assert CoreUtil.get_root_path() == first

    def test_a_failed_search_caches_nothing(self, tmp_path, monkeypatch, no_root):
        gone = tmp_path / "gone"
        gone.mkdir()
        monkeypatch.chdir(gone)
        gone.rmdir()
        with pytest.raises(FileNotFoundError):
            CoreUtil.get_root_path()
        assert no_root == {}
        (tmp_path / "ok").mkdir()
        (tmp_path / "ok" / ".git").mkdir()
        monkeypatch.chdir(tmp_path / "ok")
        assert CoreUtil.get_root_path() == tmp_path / "ok"

    def test_a_fresh_interpreter_without_markers_prints_once(self, run_python, tmp_path):
        lost = tmp_path / "lost"
        lost.mkdir()
        if has_marker_above(lost):
            pytest.skip("a folder above the temporary folder carries a project marker")
        ran = run_python(
            """
            import os
            from varnolith_core.utils.pathkit import CoreUtil
            first = CoreUtil.get_root_path()
            os.chdir("/")
            print(first == CoreUtil.get_root_path(), first)
            """,
            cwd=lost,
        ).check()
        assert ran.stdout.splitlines() == [NOT_FOUND, f"True {lost.resolve()}"]


@pytest.fixture
def layout(tmp_path, monkeypatch, no_root):
    """A project root and a working directory two levels below it."""
    root = (tmp_path / "root").resolve()
    work = root / "sub" / "work"
    work.mkdir(parents=True)
    (root / "pyproject.toml").write_text("")
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "home-link").symlink_to(home)
    monkeypatch.setenv("HOME", str(tmp_path / "home-link"))
    monkeypatch.chdir(work)
    return root, work, tmp_path / "home-link"


class TestGetPath:
    @pytest.mark.parametrize(
        "given, expected",
        [
            (None, "{work}"),
            ("", "{work}"),
            (".", "{work}"),
            ("./", "{work}"),
            ("..", "{root}/sub"),
            ("../data", "{root}/sub/data"),
            ("./../data/./x", "{root}/sub/data/x"),
            (".cache", "{work}/.cache"),
            ("./data", "{root}/data"),
            ("data", "{root}/data"),
            ("data/files/", "{root}/data/files"),
            ("./data//files", "{root}/data/files"),
            ("data/../other", "{root}/other"),
            ("~alice/logs", "{root}/~alice/logs"),
            ("~", "{home}"),
            ("~/logs", "{home}/logs"),
            ("~/../x", "{home}/../x"),
            ("/srv/a/../b", "/srv/a/../b"),
            (Path("data"), "{root}/data"),
            (Path("."), "{work}"),
            (Path("/srv/./x"), "/srv/x"),
        ],
    )
    def test_rules(self, layout, given, expected):
        root, work, home = layout
        result = CoreUtil.get_path(given)
        assert isinstance(result, Path)
        assert str(result) == expected.format(root=root, work=work, home=home)

    def test_a_path_under_the_root_is_resolved_through_links(self, layout, tmp_path):
        root, _, _ = layout
        (tmp_path / "elsewhere").mkdir()
        (root / "link").symlink_to(tmp_path / "elsewhere")
        assert CoreUtil.get_path("link/x") == (tmp_path / "elsewhere" / "x").resolve()
        assert CoreUtil.get_path(path="link") == (tmp_path / "elsewhere").resolve()

    def test_a_path_given_as_a_path_object_is_taken_as_it_is(self, layout):
        absolute = Path("/srv/a/../b")
        assert CoreUtil.get_path(absolute) is absolute

    @pytest.mark.parametrize("given", [5, b"data", ["data"]])
    def test_other_values_are_not_supported(self, layout, given):
        with pytest.raises((TypeError, AttributeError)):
            CoreUtil.get_path(given)

    def test_the_path_is_required(self):
        with pytest.raises(TypeError):
            CoreUtil.get_path()


class TestFolders:
    @pytest.mark.parametrize("operation, name", [
        ("get_config_path", "config"), ("get_web_path", "web"), ("get_admin_path", "admin")])
    def test_folders_under_the_root_whether_or_not_they_exist(self, layout, operation, name):
        root, _, _ = layout
        assert getattr(CoreUtil, operation)() == root / name
        assert not (root / name).exists()

    def test_folders_are_resolved_at_every_call(self, layout, tmp_path):
        root, _, _ = layout
        assert CoreUtil.get_web_path() == root / "web"
        (tmp_path / "site").mkdir()
        (root / "web").symlink_to(tmp_path / "site")
        assert CoreUtil.get_web_path() == (tmp_path / "site").resolve()

    def test_the_configuration_folder_of_this_process(self):
        assert CoreUtil.get_config_path() == PROJECT / "config"
        assert (CoreUtil.get_config_path() / "settingsload.yaml").is_file()


class TestRemovePath:
    def test_nothing_to_remove(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        assert CoreUtil.remove_path(None) is None
        CoreUtil.remove_path("missing")
        CoreUtil.remove_path(tmp_path / "missing" / "deeper")
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("as_text", [True, False])
    def test_a_file(self, tmp_path, as_text):
        target = tmp_path / "file.txt"
        target.write_text("x")
        CoreUtil.remove_path(str(target) if as_text else target)
        assert not target.exists()

    def test_a_folder_with_everything_under_it(self, tmp_path):
        folder = tmp_path / "folder"
        (folder / "a" / "b").mkdir(parents=True)
        (folder / "a" / "b" / "f.txt").write_text("x")
        (folder / "g.txt").write_text("y")
        CoreUtil.remove_path(file_or_path=folder)
        assert list(tmp_path.iterdir()) == []

    def test_a_relative_text_is_taken_from_the_working_directory(self, layout):
        root, work, _ = layout
        (root / "data").mkdir()
        (work / "data").mkdir()
        CoreUtil.remove_path("data")
        assert not (work / "data").exists() and (root / "data").exists()

    def test_links_are_removed_as_links(self, tmp_path):
        kept = tmp_path / "kept"
        kept.mkdir()
        (kept / "precious.txt").write_text("x")
        folder = tmp_path / "folder"
        folder.mkdir()
        (folder / "to-folder").symlink_to(kept)
        (folder / "to-file").symlink_to(kept / "precious.txt")
        (tmp_path / "file-link").symlink_to(kept / "precious.txt")

        CoreUtil.remove_path(tmp_path / "file-link")
        assert not (tmp_path / "file-link").is_symlink()
        CoreUtil.remove_path(folder)
        assert not folder.exists()
        assert (kept / "precious.txt").read_text() == "x"

    def test_a_link_to_a_folder_is_refused(self, tmp_path):
        kept = tmp_path / "kept"
        kept.mkdir()
        (kept / "precious.txt").write_text("x")
        (tmp_path / "link").symlink_to(kept)
        with pytest.raises(OSError):
            CoreUtil.remove_path(tmp_path / "link")
        assert (kept / "precious.txt").read_text() == "x"
        assert (tmp_path / "link").is_symlink()

    def test_a_broken_link_counts_as_nothing(self, tmp_path):
        (tmp_path / "dangling").symlink_to(tmp_path / "missing")
        CoreUtil.remove_path(tmp_path / "dangling")
        assert (tmp_path / "dangling").is_symlink()

    def test_other_kinds_of_entry_are_left_alone(self, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        CoreUtil.remove_path(fifo)
        assert fifo.exists()


CHINESE = {"名称": "数据", "n": [1, 2.5, None, True]}
CHINESE_JSON = '{"\\u540d\\u79f0": "\\u6570\\u636e", "n": [1, 2.5, null, true]}'


class TestJsonConversions:
    def test_dict_to_str_and_bytes_write_ascii_json(self):
        assert CoreUtil.dict_to_str(CHINESE) == CHINESE_JSON
        assert CoreUtil.dict_to_bytes(source=CHINESE) == CHINESE_JSON.encode("utf-8")
        assert CoreUtil.dict_to_str({"b": 1, "a": {}}) == '{"b": 1, "a": {}}'

    @pytest.mark.parametrize("operation, target", [("dict_to_str", "str"), ("dict_to_bytes", "bytes")])
    def test_a_mapping_json_cannot_hold(self, operation, target):
        source = {"tags": {"x"}}
        with pytest.raises(TypeError) as raised:
            getattr(CoreUtil, operation)(source)
        assert str(raised.value) == f"无法将 dict：{source} 转为 {target}"
        assert isinstance(raised.value.__context__, TypeError)
        assert "not JSON serializable" in str(raised.value.__context__)

    def test_a_circular_mapping(self):
        source = {}
        source["self"] = source
        with pytest.raises(TypeError) as raised:
            CoreUtil.dict_to_str(source)
        assert str(raised.value) == "无法将 dict：{'self': {...}} 转为 str"
        assert isinstance(raised.value.__context__, ValueError)

    @pytest.mark.parametrize(
        "source, expected",
        [('{"a": 1}', {"a": 1}), (CHINESE_JSON, CHINESE), ("  {}  ", {}), ("null", None)],
    )
    def test_str_to_dict(self, source, expected):
        assert CoreUtil.str_to_dict(source) == expected
        assert CoreUtil.bytes_to_dict(source.encode("utf-8")) == expected

    @pytest.mark.parametrize("source", ["not json", "", "{'a': 1}", '{"a": 1} x', "NaN]"])
    def test_text_that_is_not_json(self, source):
        with pytest.raises(ValueError) as raised:
            CoreUtil.str_to_dict(source)
        assert type(raised.value) is ValueError
        assert str(raised.value) == f"无法将 str '{source}' 转换为 dict"
        assert isinstance(raised.value.__context__, json.JSONDecodeError)

    @pytest.mark.parametrize(
        "source, kind",
        [("[1]", "list"), ('"text"', "str"), ("3", "int"), ("1.5", "float"), ("true", "bool")],
    )
    def test_json_that_is_no_object(self, source, kind):
        with pytest.raises(TypeError) as raised:
            CoreUtil.str_to_dict(source)
        assert str(raised.value) == f"Expected dict, got {kind}"

    def test_bytes_that_are_not_utf8_keep_the_decoding_error(self):
        with pytest.raises(UnicodeDecodeError):
            CoreUtil.bytes_to_dict(b'{"a": "\xff"}')
        with pytest.raises(ValueError) as raised:
            CoreUtil.bytes_to_dict(b"")
        assert str(raised.value) == "无法将 str '' 转换为 dict"

    def test_bytes_are_parsed_through_the_class_called(self):
        class Sub(CoreUtil):
            @staticmethod
            def str_to_dict(source):
                return {"parsed": source}

        assert Sub.bytes_to_dict(b"anything") == {"parsed": "anything"}

    class StrSub(str):
        pass

    class BytesSub(bytes):
        pass

    @pytest.mark.parametrize(
        "operation, value, expected, given",
        [
            ("dict_to_str", collections.OrderedDict(), "dict", "collections.OrderedDict"),
            ("dict_to_str", None, "dict", "NoneType"),
            ("dict_to_bytes", collections.defaultdict(int), "dict", "collections.defaultdict"),
            ("dict_to_bytes", [("a", 1)], "dict", "list"),
            ("str_to_dict", StrSub("{}"), "str", "StrSub"),
            ("str_to_dict", b"{}", "str", "bytes"),
            ("str_to_dict", None, "str", "NoneType"),
            ("bytes_to_dict", BytesSub(b"{}"), "bytes", "BytesSub"),
            ("bytes_to_dict", bytearray(b"{}"), "bytes", "bytearray"),
            ("bytes_to_dict", "{}", "bytes", "str"),
        ],
    )
    def test_only_the_exact_type_is_accepted(self, operation, value, expected, given):
        with pytest.raises(TypeError) as raised:
            getattr(CoreUtil, operation)(value)
        assert str(raised.value) == f"Argument 'source' has incorrect type (expected {expected}, got {given})"
