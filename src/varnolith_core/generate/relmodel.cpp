// MetaTable: the generation metadata of one table, read from a database
// inspector by the constructor: its columns in the orders of the three
// generated models, its foreign-key links both ways, and the import lines and
// table arguments of its entity module.
#include <vn/vn.hpp>

#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* stand_in_key = "无主键-第一个为主键";

// ---- small helpers ------------------------------------------------------------

py::list new_list(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(py::str(item));
    return result;
}

void add_once(py::list& names, py::handle name) {
    if (!vn::contains(names, name)) names.append(name);
}

py::str joined(const char* separator, py::handle items) { return py::str(separator).attr("join")(items); }

py::object first(py::handle sequence) { return sequence[py::int_(0)]; }

// mapping[key], or `otherwise` when the key is absent
py::object lookup(py::handle mapping, const char* key, py::object otherwise) {
    return mapping.attr("get")(key, otherwise);
}

// A Python string literal in double quotes whose value is `text`.
py::object quoted(py::handle text) { return G["json"].attr("dumps")(text, py::arg("ensure_ascii") = false); }

bool is_other_class(py::handle self, py::handle class_name) { return !vn::equal(class_name, self.attr("class_name")); }

py::list columns_of(py::handle self) { return self.attr("_columns"); }

bool any_column_has_link(py::handle self) {
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("foreign_key"))) return true;
    }
    return false;
}

// ---- construction ---------------------------------------------------------------

void init(py::object self, py::object inspector, py::object table_or_view_name, py::object schema_name,
          py::object default_schema_name, py::object support_schema, py::object parent_foreign_keys) {
    self.attr("inspector") = inspector;
    self.attr("schema_name") = schema_name;
    self.attr("support_schema") = support_schema;
    self.attr("table_or_view_name") = table_or_view_name;
    self.attr("file_name") = self.attr("_get_file_name")(table_or_view_name);
    self.attr("class_name") = self.attr("_get_class_name")(table_or_view_name);
    self.attr("_child_foreign_keys") = self.attr("_get_child_foreign_keys")(parent_foreign_keys);
    self.attr("child_columns") = py::list();
    self.attr("_columns") = self.attr("get_columns")();
    self.attr("parent_columns") = self.attr("_get_parent_columns")(parent_foreign_keys);
    self.attr("base_columns") = self.attr("get_base_columns")();
    self.attr("database_columns") = self.attr("get_database_columns")();
    self.attr("response_columns") = self.attr("get_response_columns")();
    self.attr("comment") = self.attr("get_comment")();
    self.attr("generated_date") = G["datetime"].attr("now")().attr("strftime")("%Y/%m/%d %H:%M:%S");
    self.attr("entity_imports") = self.attr("_get_entity_imports")();
    self.attr("init_file") = G["MetaInitFile"]();
    self.attr("table_args") = self.attr("_get_table_args")();
    self.attr("schema_name") = vn::truth(schema_name) ? schema_name : default_schema_name;
}

// ---- columns ----------------------------------------------------------------------

// The comment as the field's description: "None" and commas taken out.
py::object cleaned_comment(py::handle entry) {
    py::str comment(lookup(entry, "comment", py::str("")));
    return comment.attr("replace")("None", "").attr("replace")(",", "-");
}

// A link of this table's own key, from the key's entry and the column holding it.
py::object child_link(py::handle self, py::handle key, py::handle column_name) {
    py::object table = self.attr("table_or_view_name");
    py::object referred_table = key[py::str("referred_table")];
    return G["MetaForeignColumn"](
        py::arg("schema_name") = self.attr("schema_name"), py::arg("alias_index") = key[py::str("alias_index")],
        py::arg("constrained_table") = table, py::arg("constrained_class") = self.attr("class_name"),
        py::arg("constrained_column") = column_name,
        py::arg("constrained_name") = self.attr("_get_file_name")(table), py::arg("referred_table") = referred_table,
        py::arg("referred_class") = self.attr("_get_class_name")(referred_table),
        py::arg("referred_column") = first(key[py::str("referred_columns")]),
        py::arg("referred_name") = self.attr("_get_file_name")(referred_table));
}

// Every own key whose first column is `column_name` adds a link; the column keeps the last.
py::object link_of_column(py::handle self, py::handle column_name) {
    py::object link = py::none();
    for (py::handle key : self.attr("_child_foreign_keys")) {
        if (!vn::equal(first(key[py::str("constrained_columns")]), column_name)) continue;
        link = child_link(self, key, column_name);
        self.attr("_add_child_columns")(link);
    }
    return link;
}

// The first column stands in for a missing primary key.
void make_first_column_the_key(py::handle column) {
    column.attr("is_primary") = py::bool_(true);
    py::object comment = column.attr("comment");
    column.attr("comment") = vn::truth(comment) ? py::object(comment + py::str(vn::str(" - ", stand_in_key)))
                                                : py::object(py::str(stand_in_key));
}

// A key named x_id gives the column x_pid the default -1; a sort_order column gets 10.
void set_defaults(py::handle primary_names, py::handle columns) {
    for (py::handle key_name : primary_names) {
        bool parent_rule = vn::contains(key_name, "_id");
        py::object parent_name = key_name.attr("replace")("_id", "_pid");
        for (py::handle column : columns) {
            py::object name = column.attr("name");
            if (parent_rule && vn::equal(name, parent_name)) {
                column.attr("default") = py::str("-1");
            } else if (vn::equal(name, "sort_order")) {
                column.attr("default") = py::str("10");
            }
        }
    }
}

py::list get_columns(py::object self) {
    py::list result, primary_names;
    py::object inspector = self.attr("inspector");
    py::object table = self.attr("table_or_view_name"), schema = self.attr("schema_name");
    for (py::handle entry : inspector.attr("get_columns")(table, schema)) {
        py::object key = inspector.attr("get_pk_constraint")(table, schema);
        py::object name = entry[py::str("name")];
        bool is_primary = vn::contains(lookup(key, "constrained_columns", py::list()), name);
        py::object link = link_of_column(self, name);
        py::object column_type = entry[py::str("type")];
        result.append(G["MetaColumn"](
            py::arg("name") = name, py::arg("sa_type") = self.attr("get_sa_type")(column_type, is_primary),
            py::arg("type") = column_type.attr("python_type").attr("__name__"),
            py::arg("nullable") = entry[py::str("nullable")], py::arg("is_primary") = is_primary,
            py::arg("foreign_key") = link, py::arg("comment") = cleaned_comment(entry),
            py::arg("max_length") = vn::getattr(column_type, "length", py::none()),
            py::arg("precision") = vn::getattr(column_type, "precision", py::none()),
            py::arg("scale") = vn::getattr(column_type, "scale", py::none()), py::arg("default") = py::none()));
        if (is_primary) primary_names.append(name);
    }
    if (py::len(primary_names) == 0 && py::len(result) > 0) make_first_column_the_key(result[0]);
    set_defaults(primary_names, result);
    return result;
}

py::object get_sa_type(py::object column_type, py::object is_primary) {
    static constexpr std::pair<const char*, const char*> sa_types[] = {
        {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"}, {"TEXT", "Text"},       {"NVARCHAR", "Unicode"},
        {"DOUBLE", "Double"},     {"TINYINT(1)", "Boolean"},   {"BOOLEAN", "Boolean"}, {"NUMERIC", "Numeric"},
    };
    py::object text = py::str(column_type).attr("upper")();
    if (!vn::truth(is_primary) && vn::contains(text, "NUMERIC")) return py::str("Numeric");
    for (auto [sql, sa] : sa_types) {
        if (vn::equal(text, sql)) return py::str(sa);
    }
    return py::none();
}

py::list get_database_columns(py::object self) {
    py::list keys, linked, others;
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("is_primary"))) {
            keys.append(column);
        } else if (vn::truth(column.attr("foreign_key"))) {
            linked.append(column);
        } else {
            others.append(column);
        }
    }
    return keys + linked + others;
}

py::list get_base_columns(py::object self) {
    py::object left_out = self.attr("_default_field");
    py::list result;
    for (py::handle column : columns_of(self)) {
        if (!vn::contains(left_out, column.attr("name")) && !vn::truth(column.attr("is_primary"))) result.append(column);
    }
    return result;
}

py::list get_response_columns(py::object self) {
    py::object left_out = self.attr("_default_response_field");
    py::list result;
    for (py::handle column : columns_of(self)) {
        if (!vn::contains(left_out, column.attr("name"))) result.append(column);
    }
    return result;
}

py::object get_comment(py::object self) {
    if (!vn::truth(self.attr("support_schema"))) return py::str("");
    py::object comment = self.attr("inspector").attr("get_table_comment")(self.attr("table_or_view_name"),
                                                                          self.attr("schema_name"));
    return comment[py::str("text")];
}

py::object get_file_name(py::str table_or_view_name) { return table_or_view_name; }

py::object get_class_name(py::object self, py::str table_or_view_name) {
    py::list parts;
    for (py::handle part : self.attr("_get_file_name")(table_or_view_name).attr("split")("_")) {
        parts.append(part.attr("capitalize")());
    }
    return joined("", parts);
}

// ---- foreign-key links --------------------------------------------------------------

py::list get_child_foreign_keys(py::object self, py::object parent_foreign_keys) {
    py::list result;
    py::object table = self.attr("table_or_view_name");
    for (py::handle key : parent_foreign_keys) {
        if (vn::equal(key[py::str("table_name")], table)) result.append(G["copy"].attr("copy")(key));
    }
    return result;
}

void add_child_columns(py::object self, py::object foreign_key) { self.attr("child_columns").attr("append")(foreign_key); }

// A link of another table's key (or of a key referring to its own table) that refers to this table.
py::object parent_link(py::handle self, py::handle key) {
    py::object table = key[py::str("table_name")], referred_table = key[py::str("referred_table")];
    return G["MetaForeignColumn"](
        py::arg("schema_name") = self.attr("schema_name"), py::arg("alias_index") = key[py::str("alias_index")],
        py::arg("constrained_table") = table, py::arg("constrained_class") = self.attr("_get_class_name")(table),
        py::arg("constrained_column") = first(key[py::str("constrained_columns")]),
        py::arg("constrained_name") = self.attr("_get_file_name")(table), py::arg("referred_table") = referred_table,
        py::arg("referred_class") = self.attr("_get_class_name")(referred_table),
        py::arg("referred_column") = first(key[py::str("referred_columns")]),
        py::arg("referred_name") = self.attr("_get_file_name")(referred_table));
}

py::list get_parent_columns(py::object self, py::object parent_foreign_keys) {
    py::list result;
    py::object table = self.attr("table_or_view_name");
    for (py::handle column : columns_of(self)) {
        for (py::handle key : parent_foreign_keys) {
            if (vn::equal(column.attr("name"), first(key[py::str("referred_columns")])) &&
                vn::equal(table, key[py::str("referred_table")])) {
                result.append(parent_link(self, key));
            }
        }
    }
    return result;
}

// ---- import lines ----------------------------------------------------------------------

py::str import_line(const char* module, py::handle names) { return vn::str("from ", module, " import ", joined(", ", names)); }

// A date or time default factory of a field line reads datetime.now(), so the
// datetime class comes with either of the other two.
py::object get_import_datetime(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        py::object type = column.attr("type");
        if (vn::contains(names, type)) continue;
        for (const char* name : {"datetime", "date", "time"}) {
            if (vn::equal(type, name)) names.append(py::str(name));
        }
    }
    if (py::len(names) == 0) return py::str("");
    add_once(names, py::str("datetime"));
    return import_line("datetime", names);
}

py::object get_import_decimal(py::object self) {
    for (py::handle column : columns_of(self)) {
        if (vn::equal(column.attr("type"), "Decimal")) return py::str("from decimal import Decimal");
    }
    return py::str("");
}

bool parent_of_other_class(py::handle self) {
    for (py::handle link : self.attr("parent_columns")) {
        if (is_other_class(self, link.attr("constrained_class"))) return true;
    }
    return false;
}

py::object get_import_type(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("nullable"))) add_once(names, py::str("Optional"));
        py::object link = column.attr("foreign_key");
        if (vn::truth(link) && is_other_class(self, link.attr("referred_class"))) add_once(names, py::str("TYPE_CHECKING"));
    }
    if (parent_of_other_class(self)) add_once(names, py::str("TYPE_CHECKING"));
    return py::len(names) > 0 ? py::object(import_line("typing", names)) : py::object(py::str(""));
}

py::object get_import_sqlalchemy(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        py::object sa_type = column.attr("sa_type");
        if (!vn::truth(sa_type)) continue;
        add_once(names, vn::contains(sa_type, "Numeric") ? py::object(py::str("Numeric")) : sa_type);
    }
    return py::len(names) > 0 ? py::object(import_line("sqlalchemy", names)) : py::object(py::str(""));
}

py::object get_import_sqlmodel(py::object self) {
    py::list names = new_list({"SQLModel", "Field"});
    if (any_column_has_link(self) || vn::truth(self.attr("parent_columns"))) names.append(py::str("Relationship"));
    return import_line("varnolith_core", names);
}

py::object get_import_varnolith_core(py::object) { return py::str("from varnolith_core import get_primary_id, BaseResponse"); }

py::object get_import_foreign_key(py::object self) {
    py::list names = new_list({"RegistryModel", "get_table_schema"});
    if (any_column_has_link(self)) names.append(py::str("get_foreign_schema"));
    return import_line("...", names);
}

// The imports of the linked classes, for type checkers only.
py::object get_foreign_key(py::object self) {
    py::str header("\nif TYPE_CHECKING:");
    py::list lines;
    if (any_column_has_link(self)) lines.append(header);
    for (py::handle column : columns_of(self)) {
        py::object link = column.attr("foreign_key");
        if (!vn::truth(link) || !is_other_class(self, link.attr("referred_class"))) continue;
        add_once(lines, vn::str("    from .", link.attr("referred_name"), " import ", link.attr("referred_class")));
    }
    py::object parents = self.attr("parent_columns");
    if (vn::truth(parents)) {
        add_once(lines, header);
        for (py::handle link : parents) {
            if (!is_other_class(self, link.attr("constrained_class"))) continue;
            add_once(lines, vn::str("    from .", link.attr("constrained_name"), " import ", link.attr("constrained_class")));
        }
    }
    return py::len(lines) < 2 ? py::object(py::str("")) : py::object(joined("\n", lines));
}

py::list get_entity_imports(py::object self) {
    py::list lines;
    for (const char* operation : {"_get_import_datetime", "_get_import_decimal", "_get_import_type"}) {
        py::object line = self.attr(operation)();
        if (vn::truth(line)) lines.append(line);
    }
    if (py::len(lines) > 0) lines.append(py::str(""));
    py::object sqlalchemy = self.attr("_get_import_sqlalchemy")();
    if (vn::truth(sqlalchemy)) {
        lines.append(sqlalchemy);
        lines.append(py::str(""));
    }
    lines.append(self.attr("get_import_sqlmodel")());
    lines.append(self.attr("get_import_varnolith_core")());
    lines.append(self.attr("_get_import_foreign_key")());
    py::object block = self.attr("_get_foreign_key")();
    if (vn::truth(block)) lines.append(block);
    return lines;
}

// The text of __table_args__; the comment is written as a string literal.
py::object get_table_args(py::object self) {
    self.attr("init_file").attr("schema_name") = self.attr("schema_name");
    py::list entries = new_list({"\"schema\": get_table_schema()"});
    py::object comment = self.attr("comment");
    if (vn::truth(comment)) entries.append(vn::str("\"comment\": ", quoted(comment)));
    return vn::str("{", joined(", ", entries), "}");
}

}  // namespace

VN_MODULE(relmodel, m) {
    G.bind(m);
    m.import("copy");
    m.import("dataclasses");
    m.import("json");
    m.from("datetime", {"datetime"});
    m.from("typing", {"Optional"});
    m.from("sqlalchemy.engine.reflection", {"Inspector"});
    m.from("varnolith_core.generate.linkmodel", {"MetaForeignColumn"});
    m.from("varnolith_core.generate.cellmodel", {"MetaColumn"});
    m.from("varnolith_core.generate.pkgmarker", {"MetaInitFile"});

    vn::class_ table(m, "MetaTable");
    table.doc("表 元数据");
    table.attr("_default_field", new_list({"create_by", "create_at", "update_by", "update_at", "tenant_id"}));
    table.attr("_default_response_field", new_list({"tenant_id"}));
    table.method("__init__",
                 "(self, *, inspector: 'Inspector', table_or_view_name: str, schema_name: Optional[str], "
                 "default_schema_name: Optional[str], support_schema: 'bool', parent_foreign_keys: 'list') -> None",
                 init);
    table.method("get_database_columns", "(self) -> 'list[MetaColumn]'", get_database_columns);
    table.method("get_base_columns", "(self) -> 'list[MetaColumn]'", get_base_columns);
    table.method("get_response_columns", "(self) -> 'list[MetaColumn]'", get_response_columns);
    table.method("get_columns", "(self) -> 'list[MetaColumn]'", get_columns);
    table.staticmethod("get_sa_type", "(column_type: 'TypeEngine', is_primary: 'bool') -> Optional[str]", get_sa_type);
    table.method("get_comment", "(self) -> Optional[str]", get_comment);
    table.staticmethod("_get_file_name", "(table_or_view_name: str) -> str", get_file_name);
    table.method("_get_class_name", "(self, table_or_view_name: str) -> str", get_class_name);
    table.method("_get_import_datetime", "(self) -> str", get_import_datetime);
    table.method("_get_import_decimal", "(self) -> str", get_import_decimal);
    table.method("_get_import_type", "(self) -> str", get_import_type);
    table.method("get_import_varnolith_core", "(self) -> str", get_import_varnolith_core);
    table.method("_get_entity_imports", "(self) -> 'list[str]'", get_entity_imports);
    table.method("_get_table_args", "(self) -> str", get_table_args);
    table.method("_get_import_foreign_key", "(self) -> str", get_import_foreign_key);
    table.method("_get_foreign_key", "(self) -> str", get_foreign_key);
    table.method("get_import_sqlmodel", "(self) -> str", get_import_sqlmodel);
    table.method("_get_import_sqlalchemy", "(self) -> str", get_import_sqlalchemy);
    table.method("_add_child_columns", "(self, foreign_key: MetaForeignColumn) -> None", add_child_columns);
    table.method("_get_parent_columns", "(self, parent_foreign_keys: 'list') -> 'list[MetaForeignColumn]'",
                 get_parent_columns);
    table.method("_get_child_foreign_keys", "(self, parent_foreign_keys: 'list') -> list", get_child_foreign_keys);
    table.decorate(G["dataclasses"].attr("dataclass"));
    py::object cls = table.finish();
    cls.attr("get_sa_type").attr("__doc__") =
        py::str("根据 column_type 类型获取 sql_type 对应的 SQLAlchemy 作为sa_type 给SQLModel");
}
