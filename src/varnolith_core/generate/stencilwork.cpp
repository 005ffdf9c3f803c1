// TemplateBuilder: the code generator's access to one data source and to the
// generation templates. It reads the names and metadata of tables and views,
// gathers a schema's foreign keys once, writes the field and relationship
// lines that the templates insert, and writes the rendered modules with the
// schema registry module and the package markers of their tree.
#include <vn/vn.hpp>

#include <algorithm>
#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* child_folders[] = {"controller_table", "controller_view", "entity_table", "entity_view"};

// ---- small helpers ------------------------------------------------------------

py::str joined(const char* separator, py::handle items) { return py::str(separator).attr("join"_n)(items); }

py::object first(py::handle sequence) { return sequence[py::int_(0)]; }

py::object now() { return G["datetime"].attr("now"_n)(); }

// A Python string literal in double quotes whose value is the text form of `value`.
py::object quoted(py::handle value) {
    return vn::call(G["json"].attr("dumps"_n), py::str(value), "ensure_ascii"_kw = false);
}

// A schema, table or view name used as one folder or file name: it may not
// reach outside its folder.
py::object path_part(py::object name) {
    if (!PyUnicode_Check(name.ptr())) return name;
    if (vn::contains(name, "/") || vn::contains(name, "\\") || vn::equal(name, ".") || vn::equal(name, "..")) {
        vn::raise(PyExc_ValueError, vn::str("名称不能用作文件或文件夹名: ", py::repr(name)));
    }
    return name;
}

// ---- construction --------------------------------------------------------------------

// The synchronous engine of the data source named `name`.
py::object engine_of(py::handle sqlpool, py::object name) {
    try {
        return sqlpool.attr("get_engine"_n)(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    py::str text = vn::str("没有名为 ", py::repr(name), " 的数据源: 请检查配置文件 storage.database 中的 name 与 enabled");
    vn::raise_from(py::handle(PyExc_KeyError)(text), py::none());
}

// PostgreSQL reports a blank-padded text without length as bpchar, which its
// dialect in SQLAlchemy does not know: read it as text.
void read_bpchar_as_text(py::handle engine) {
    py::object dialect = engine.attr("dialect"_n);
    if (!vn::equal(dialect.attr("name"_n), "postgresql") || vn::contains(dialect.attr("ischema_names"_n), "bpchar")) return;
    py::dict names(G["dict"](dialect.attr("ischema_names"_n)));
    names["bpchar"] = G["TEXT"];
    dialect.attr("ischema_names"_n) = names;
}

// The folder `templates` of the working directory, where the project keeps its
// own; without one, the templates installed with the package (a copy of those
// of the repository), so that a project generates before it has adapted any.
py::object template_folder() {
    py::object own = G["Path"]("templates");
    if (vn::truth(own.attr("is_dir"_n)())) return py::str("templates");
    // They are installed beside this module (also where an editable install
    // keeps the package's Python files elsewhere).
    py::object here = G["Path"](py::module_::import("varnolith_core.generate.stencilwork").attr("__file__"_n));
    py::object folder = here.attr("parent"_n);
    return py::str(folder / py::str("templates"));
}

void init(py::object self, py::object config) {
    self.attr("_sqlpool"_n) = G["DatabaseEngine"]();
    py::object sqlpool = self.attr("_sqlpool"_n);
    self.attr("_engine"_n) = engine_of(sqlpool, config.attr("sqlpool_name"_n));
    read_bpchar_as_text(self.attr("_engine"_n));
    self.attr("_inspector"_n) = G["inspect"](self.attr("_engine"_n));
    self.attr("support_schema"_n) = sqlpool.attr("support_schema"_n)(config.attr("sqlpool_name"_n));
    self.attr("_output_db_engine_name"_n) = config.attr("sqlpool_name"_n);
    self.attr("_foreign_keys"_n) = py::list();
    self.attr("_outside_foreign_keys"_n) = py::list();
    self.attr("_written"_n) = py::dict();
    py::object output_path = config.attr("output_path"_n);
    self.attr("output"_n) =
        G["CoreUtil"].attr("get_path"_n)(vn::truth(output_path) ? output_path : py::str("src/varnolith_generate"));

    py::object jinja2 = G["jinja2"];
    self.attr("_env"_n) = vn::call(jinja2.attr("Environment"_n),
        "loader"_kw = jinja2.attr("FileSystemLoader"_n)(template_folder()), "trim_blocks"_kw = true,
        "lstrip_blocks"_kw = true, "keep_trailing_newline"_kw = true);
    py::object filters = self.attr("_env"_n).attr("filters"_n);
    filters["format_column_base"] = self.attr("format_column_base"_n);
    filters["format_column_response"] = self.attr("format_column_response"_n);
    filters["format_column_database"] = self.attr("format_column_table"_n);
    filters["format_column_parent"] = self.attr("format_column_parent"_n);
    filters["format_column_child"] = self.attr("format_column_child"_n);
}

// ---- field lines ------------------------------------------------------------------------

// The attribute name of a column's field.
py::object field_name(py::handle column) {
    py::object name = column.attr("field_name"_n);
    return vn::truth(name) ? name : py::object(column.attr("name"_n));
}

// The field name with its annotation: the part before " = Field(".
py::str type_def(py::handle column, bool optional) {
    py::object type = column.attr("type"_n);
    if (optional || vn::truth(column.attr("nullable"_n))) return vn::str(field_name(column), ": Optional[", type, "]");
    return vn::str(field_name(column), ": ", type);
}

py::str default_entry(py::handle column) {
    py::object value = column.attr("default"_n);
    if (vn::equal(column.attr("type"_n), "int")) return vn::str("default=", value);
    return vn::str("default=", quoted(value));
}

py::str description_entry(py::handle column) { return vn::str("description=", quoted(column.attr("comment"_n))); }

// The key to the referred column; a key over several columns is a constraint of
// the table instead (its table arguments).
py::object foreign_key_entry(py::handle column) {
    py::object link = column.attr("foreign_key"_n);
    if (!vn::truth(link) || py::len(link.attr("constrained_fields"_n)) > 1) return py::none();
    return vn::str("foreign_key=", G["MetaTable"].attr("_foreign_target"_n)(link.attr("referred_table"_n),
                                                                         link.attr("referred_column"_n)));
}

void add(py::list& options, const char* entry) { options.append(py::str(entry)); }

bool optional_field(py::handle column) { return vn::truth(G["MetaTable"].attr("_optional_field"_n)(column)); }

// The column's own default, else None for a field that a new row may leave out.
void add_default(py::list& options, py::handle column, bool optional) {
    if (vn::truth(column.attr("default"_n))) {
        options.append(default_entry(column));
    } else if (optional) {
        add(options, "default=None");
    }
}

// A default factory replaces the None default.
void drop_none_default(py::list& options) {
    if (vn::contains(options, "default=None")) options.attr("remove"_n)("default=None");
}

bool is_numeric(py::handle sa_type) { return vn::truth(sa_type) && vn::contains(sa_type, "Numeric"); }

void add_digits(py::list& options, py::handle column) {
    if (!is_numeric(column.attr("sa_type"_n))) return;
    if (vn::truth(column.attr("precision"_n))) options.append(vn::str("max_digits=", column.attr("precision"_n)));
    if (vn::truth(column.attr("scale"_n))) options.append(vn::str("decimal_places=", column.attr("scale"_n)));
}

// The identifier factory fills a 64-bit key of the row's own; a smaller integer
// key keeps what the database gives, a key that the database numbers or fills
// (an identity, a sequence, a default) takes its value, and a key that refers
// to another row, or that stands in for a missing one, is given by the caller.
bool takes_identifier(py::handle cls, py::handle column) {
    return vn::truth(column.attr("is_primary"_n)) && vn::truth(cls.attr("default_factory"_n)) &&
           vn::equal(column.attr("type"_n), "int") && vn::equal(column.attr("sa_type"_n), "BigInteger") &&
           !vn::truth(column.attr("foreign_key"_n)) && !vn::truth(column.attr("autoincrement"_n)) &&
           !vn::truth(column.attr("stand_in_key"_n)) && !vn::truth(G["MetaTable"].attr("_filled_by_database"_n)(column));
}

void add_big_integer(py::list& options, py::handle column) {
    py::object sa_type = column.attr("sa_type"_n);
    if (vn::truth(sa_type) && vn::equal(sa_type, "BigInteger")) options.append(vn::str("sa_type=", sa_type));
}

py::object field_line(py::handle cls, py::handle column, const py::list& options, bool optional) {
    py::str definition = type_def(column, optional);
    py::object text = py::len(options) == 0 ? py::object(definition)
                                            : py::object(vn::str(definition, " = Field(", joined(", ", options), ")"));
    return cls.attr("_format_line_output"_n)(text, py::len(definition) + 13);
}

// The input field; a column that no request can write is a comment saying why.
py::object format_column_base(py::object cls, py::object column) {
    py::object reason = column.attr("not_written"_n);
    if (vn::truth(reason)) return vn::str("# ", field_name(column), ": ", reason);
    bool optional = optional_field(column);
    py::list options;
    add_default(options, column, optional);
    if (vn::truth(column.attr("max_length"_n))) options.append(vn::str("max_length=", column.attr("max_length"_n)));
    add_big_integer(options, column);
    add_digits(options, column);
    if (vn::truth(column.attr("comment"_n))) options.append(description_entry(column));
    return field_line(cls, column, options, optional);
}

// The reply field: a column of a type that SQLAlchemy does not know may hold None.
py::object format_column_response(py::object cls, py::object column) {
    bool optional = vn::truth(column.attr("nullable"_n)) || vn::truth(column.attr("unknown_type"_n));
    py::list options;
    if (vn::truth(column.attr("comment"_n))) options.append(description_entry(column));
    if (optional) add(options, "default=None");
    add_big_integer(options, column);
    return field_line(cls, column, options, optional);
}

py::object format_column_table(py::object cls, py::object column) { return cls.attr("format_column"_n)(column); }

// The current-time factory of a column that takes one: a naive date-time is
// local time; an aware one (and a plain datetime, which SQLModel stores aware)
// is read in UTC, as is a time of day with a time zone.
const char* now_factory(py::handle column) {
    if (!vn::truth(column.attr("now_factory"_n))) return nullptr;
    py::object type = column.attr("type"_n);
    bool zoned_time = vn::equal(type, "time") && vn::contains(py::str(column.attr("sa_type"_n)), "timezone=True");
    if (vn::equal(type, "NaiveDatetime")) return "default_factory=lambda: datetime.now()";
    if (vn::equal(type, "AwareDatetime") || vn::equal(type, "datetime")) {
        return "default_factory=lambda: datetime.now(timezone.utc)";
    }
    if (vn::equal(type, "date")) return "default_factory=lambda: datetime.now().date()";
    if (zoned_time) return "default_factory=lambda: datetime.now(timezone.utc).timetz()";
    if (vn::equal(type, "time")) return "default_factory=lambda: datetime.now().time()";
    return nullptr;
}

// The column's own name when its field has another, and the default that the
// database fills in.
py::object column_keywords(py::handle column) {
    py::list entries;
    if (vn::truth(column.attr("field_name"_n))) entries.append(vn::str("\"name\": ", quoted(column.attr("name"_n))));
    py::object server_default = column.attr("server_default"_n);
    if (vn::truth(server_default)) entries.append(vn::str("\"server_default\": TextClause(", quoted(server_default), ")"));
    if (py::len(entries) == 0) return py::none();
    return vn::str("sa_column_kwargs={", joined(", ", entries), "}");
}

// The field line of the table entity: its key's identifier factory (tables
// only), the current-time factories, the column's SQL details and what the
// database computes, numbers or fills on its own.
py::object format_column(py::object cls, py::object column) {
    py::list options;
    py::object type = column.attr("type"_n);
    bool identifier = takes_identifier(cls, column);
    // an integer key that the database numbers is None on a new row
    bool numbered_key = vn::truth(column.attr("is_primary"_n)) && !identifier && vn::equal(type, "int") &&
                        !vn::truth(G["MetaTable"].attr("_key_given_by_caller"_n)(column));
    bool optional = optional_field(column) || numbered_key;
    add_default(options, column, optional);
    if (vn::truth(column.attr("is_primary"_n))) {
        if (identifier) {
            add(options, "default_factory=get_primary_id");
            drop_none_default(options);
        }
        add(options, "primary_key=True");
    }
    const char* factory = identifier ? nullptr : now_factory(column);
    if (factory) {
        add(options, factory);
        drop_none_default(options);
    }
    if (vn::truth(column.attr("max_length"_n))) options.append(vn::str("max_length=", column.attr("max_length"_n)));
    if (vn::truth(column.attr("nullable"_n))) {
        add(options, "nullable=True");
    } else if (optional && !vn::truth(column.attr("is_primary"_n))) {
        add(options, "nullable=False");  // left out of a new row, never NULL in the table
    }
    add_digits(options, column);
    py::object sa_type = column.attr("sa_type"_n);
    if (vn::truth(sa_type)) options.append(vn::str("sa_type=", sa_type));
    if (vn::truth(column.attr("comment"_n))) options.append(description_entry(column));
    py::object foreign_key = foreign_key_entry(column);
    bool linked = !foreign_key.is_none();
    if (linked) options.append(foreign_key);
    py::object generated = column.attr("generated"_n);
    if (vn::truth(generated)) options.append(vn::str("sa_column_args=[", generated, "]"));
    py::object keywords = column_keywords(column);
    if (!keywords.is_none()) options.append(keywords);

    py::str definition = type_def(column, optional);
    py::object text = definition;
    if (py::len(options) > 0) text = vn::str(definition, linked ? " = Field(\n" : " = Field(", joined(", ", options), ")");
    return cls.attr("_format_line_output"_n)(text, linked ? 8 : py::len(definition) + 13);
}

// ---- relationship lines -------------------------------------------------------------------

py::object property_name(py::handle link) {
    py::object name = link.attr("property_name"_n);
    return vn::truth(name) ? name : link.attr("get_property_name"_n)(link.attr("constrained_column"_n));
}

py::object plural_name(py::handle link) {
    py::object name = link.attr("plural_name"_n);
    if (vn::truth(name)) return name;
    return vn::str(link.attr("get_plural_name"_n)(link.attr("constrained_name"_n)), link.attr("alias_index"_n));
}

// The attributes of the link's columns on one side, as class attributes:
// [Class.field], or [Class.a, Class.b] for a key over several columns.
py::str link_fields(py::handle link, const char* side) {
    py::object owner = link.attr(vn::str(side, "_class"));
    py::list names;
    py::object fields = link.attr(vn::str(side, "_fields"));
    if (py::len(fields) > 1) {
        for (py::handle field : fields) names.append(vn::str(owner, ".", field));
    } else {
        py::object field = link.attr(vn::str(side, "_field"));
        if (!vn::truth(field)) field = link.attr(vn::str(side, "_column"));
        names.append(vn::str(owner, ".", field));
    }
    return vn::str("[", joined(", ", names), "]");
}

// The relationship's own arguments: the columns that hold the key, and on the
// referring side of a key to the same table, the columns that it refers to. The
// referred side never loads or rewrites the referring rows when its row is
// deleted: the database's own rule for the key decides.
py::str relationship_arguments(py::handle link, bool referring) {
    py::str arguments = vn::str("\"foreign_keys\": \"", link_fields(link, "constrained"), "\"");
    if (referring && vn::equal(link.attr("constrained_class"_n), link.attr("referred_class"_n))) {
        arguments = vn::str(arguments, ", \"remote_side\": \"", link_fields(link, "referred"), "\"");
    }
    if (!referring) arguments = vn::str(arguments, ", \"passive_deletes\": \"all\"");
    return vn::str("sa_relationship_kwargs={", arguments, "}");
}

py::object format_column_child(py::object column) {
    return vn::str(property_name(column), ": \"", column.attr("referred_class"_n),
                   "\" = Relationship(back_populates=\"", plural_name(column), "\", ",
                   relationship_arguments(column, true), ")");
}

py::object format_column_parent(py::object column) {
    return vn::str(plural_name(column), ": list[\"", column.attr("constrained_class"_n),
                   "\"] = Relationship(back_populates=\"", property_name(column), "\", ",
                   relationship_arguments(column, false), ")");
}

// ---- line wrapping --------------------------------------------------------------------------

// The paragraph cut after every comma outside a string literal; the rest after
// the last such comma, if any, ends it. A literal is never cut.
py::list comma_segments(py::handle paragraph) {
    py::list segments;
    std::u32string text = paragraph.cast<std::u32string>();
    size_t start = 0;
    char32_t quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (quote) {
            if (c == U'\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == U'"' || c == U'\'') {
            quote = c;
        } else if (c == U',') {
            segments.append(paragraph[py::slice(start, i + 1, 1)]);
            start = i + 1;
        }
    }
    if (start < text.size()) segments.append(paragraph[py::slice(start, text.size(), 1)]);
    return segments;
}

// Fills lines up to `width` characters with the paragraph's comma segments.
void wrap_paragraph(py::list& lines, py::handle paragraph, Py_ssize_t width, const py::str& indent) {
    py::object current = py::str("");
    bool first_segment = true;
    for (py::handle segment : comma_segments(paragraph)) {
        py::object piece = segment.attr("strip"_n)();
        if (first_segment) {
            current = piece;
            first_segment = false;
        } else if (py::len(current) + py::len(piece) + 1 > static_cast<size_t>(width)) {
            lines.append(current.attr("rstrip"_n)());
            current = indent + piece;
        } else {
            current = vn::str(current, " ", piece);
        }
    }
    if (vn::truth(current.attr("strip"_n)())) lines.append(current.attr("rstrip"_n)());
}

py::object format_line_output(py::object, py::object source_text, py::object prefix_length) {
    if (!vn::truth(source_text)) return py::str("");
    long long prefix = prefix_length.cast<long long>();
    Py_ssize_t width = prefix > 10 ? 113 : 110;
    py::str indent(std::string(static_cast<size_t>(std::max(prefix, 0LL)), ' '));
    py::list lines;
    for (py::handle paragraph : source_text.attr("split"_n)("\n")) {
        if (!vn::truth(paragraph.attr("strip"_n)())) {
            lines.append(py::str(""));
        } else {
            wrap_paragraph(lines, paragraph, width, indent);
        }
    }
    if (py::len(lines) > 0) {
        lines[0] = lines[0].attr("lstrip"_n)();
        for (size_t i = 1; i < py::len(lines); ++i) {
            py::object line = lines[i];
            if (vn::truth(line) && !vn::truth(line.attr("startswith"_n)(indent))) {
                lines[i] = indent + line.attr("lstrip"_n)();
            }
        }
    }
    return joined("\n", lines);
}

// ---- rendering and the output tree ------------------------------------------------------------

py::str maker_line() { return vn::str("# Copyright (c) ", now().attr("year"_n), " Orvanta. Generated code."); }

// The schema registry module: one ORM registry per schema, and the data-source
// and schema names that the schema's entities and controllers use.
py::str registry_module_text(py::handle schema, py::handle engine) {
    py::object schema_text = quoted(schema);
    const char* four = "    ";
    py::tuple lines = py::make_tuple(
        "#!/usr/bin/env python3",
        "# -*- coding:utf-8 -*-",
        maker_line(),
        "",
        "from sqlalchemy.orm import registry",
        "from sqlmodel import SQLModel",
        "",
        "from varnolith_core import DatabaseEngine, RunningConfig",
        "",
        vn::str(schema, "_registry = registry()"),
        "",
        "",
        vn::str("class RegistryModel(SQLModel, registry=", schema, "_registry):"),
        "    ...",
        four,
        four,
        "# 用于 Controller ",
        "def get_engine_name() -> str:",
        vn::str("    return RunningConfig.get_engine_name(", quoted(engine), ", ", schema_text, ")"),
        four,
        "",
        "# noinspection DuplicatedCode",
        vn::str("setattr(", schema, "_registry, \"engine_name\", get_engine_name())"),
        "",
        "",
        "# 用于 Controller ",
        "def get_schema_name() -> str | None:",
        vn::str("    return RunningConfig.get_controller_schema(", schema_text, ")"),
        "",
        "",
        "# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}",
        "def get_table_schema() -> str | None:",
        "    if DatabaseEngine().support_schema(name=get_engine_name()):",
        vn::str("        return RunningConfig.get_sqlmodel_schema(", schema_text, ")"),
        "    return None",
        four,
        four,
        "# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"",
        "def get_foreign_schema() -> str:",
        "    table_schema = get_table_schema()",
        "    return table_schema + \".\" if table_schema else \"\"          ");
    return vn::str(joined("\n", lines), "\n ");  // the last line holds one blank and no line end
}

py::str package_marker_text() {
    return vn::str("#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n", maker_line(),
                   "\n\n# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n");
}

py::dict template_context(py::handle self, py::handle meta_model) {
    py::dict context;
    for (const char* name : {"file_name", "class_name", "table_or_view_name", "base_columns", "database_columns",
                             "response_columns"}) {
        context[name] = meta_model.attr(name);
    }
    context["foreign_child_columns"] = meta_model.attr("child_columns"_n);
    context["foreign_parent_columns"] = meta_model.attr("parent_columns"_n);
    py::object comment = meta_model.attr("comment"_n);
    context["comment"] = vn::truth(comment) ? comment : py::str("");
    context["table_args"] = meta_model.attr("table_args"_n);
    context["schema_name"] = meta_model.attr("schema_name"_n);
    context["generated_date"] = now().attr("strftime"_n)("%Y/%m/%d %H:%M:%S");
    context["entity_imports"] = meta_model.attr("entity_imports"_n);
    context["db_engine_name"] = self.attr("_output_db_engine_name"_n);
    context["auth_role_name"] = meta_model.attr("schema_name"_n);
    context["schema_name2"] = py::object(meta_model.attr("schema_name"_n)) + py::str(".");
    // The routes by key take one integer; a key of several columns or of another
    // type gets none of them.
    context["key_routes"] = meta_model.attr("has_integer_key"_n)();
    context["model_config"] = meta_model.attr("get_model_config"_n)();
    context["outside_keys"] = meta_model.attr("outside_keys"_n);
    return context;
}

// Schema and table names become package, module and class names of the
// generated code: each must be an identifier, so that none can carry code of
// its own into a generated module. (A column gets a field name of its own.)
void check_generated_names(py::handle meta_model) {
    py::list names;
    names.append(meta_model.attr("schema_name"_n));
    names.append(meta_model.attr("table_or_view_name"_n));
    for (const char* links : {"child_columns", "parent_columns"}) {
        for (py::handle link : meta_model.attr(links)) {
            for (const char* field : {"constrained_table", "referred_table"}) names.append(link.attr(field));
        }
    }
    for (py::handle name : names) {
        if (PyUnicode_Check(name.ptr()) && !vn::truth(name.attr("isidentifier"_n)())) {
            vn::raise(PyExc_ValueError, vn::str("名称不是合法的 Python 标识符: ", py::repr(name)));
        }
    }
}

// Two tables whose module names are one would write one file, and two whose
// class names are one would meet in the schema's registry: the second is refused.
void claim_names(py::handle self, py::handle meta_model, py::handle child_path) {
    py::dict written = self.attr("_written"_n);
    py::object schema = meta_model.attr("schema_name"_n), table = meta_model.attr("table_or_view_name"_n);
    py::tuple keys[] = {py::make_tuple(schema, child_path, meta_model.attr("file_name"_n)),
                        py::make_tuple(schema, "class", meta_model.attr("class_name"_n))};
    for (const py::tuple& key : keys) {
        if (vn::contains(written, key) && !vn::equal(written[key], table)) {
            vn::raise(PyExc_ValueError, vn::str("名称在生成的模块中重复: ", py::repr(table), " 与 ", py::repr(written[key])));
        }
    }
    for (const py::tuple& key : keys) written[key] = table;
}

// The names that generated modules import from their schema package.
constexpr const char* registry_names[] = {"RegistryModel", "get_table_schema", "get_foreign_schema",
                                          "get_engine_name", "get_schema_name"};

// The names that a module binds anywhere in its text, or None when it imports *.
py::object bound_names(py::handle tree) {
    py::object ast = G["ast"], names = G["set"]();
    for (py::handle node : ast.attr("walk"_n)(tree)) {
        if (py::isinstance(node, ast.attr("ClassDef"_n)) || py::isinstance(node, ast.attr("FunctionDef"_n)) ||
            py::isinstance(node, ast.attr("AsyncFunctionDef"_n))) {
            names.attr("add"_n)(node.attr("name"_n));
        } else if (py::isinstance(node, ast.attr("Name"_n)) && py::isinstance(node.attr("ctx"_n), ast.attr("Store"_n))) {
            names.attr("add"_n)(node.attr("id"_n));
        } else if (py::isinstance(node, ast.attr("alias"_n))) {
            py::object name = node.attr("name"_n);
            if (vn::equal(name, "*")) return py::none();
            py::object as_name = node.attr("asname"_n);
            names.attr("add"_n)(as_name.is_none() ? name.attr("split"_n)(".")[py::int_(0)] : as_name);
        }
    }
    return names;
}

// A schema package's own __init__.py is kept, but the generated modules import
// their registry from it: one that does not define it stops the generator
// before it writes anything into the package.
void check_registry_module(py::handle schema_folder) {
    py::object path = py::reinterpret_borrow<py::object>(schema_folder) / py::str("__init__.py");
    if (!vn::truth(path.attr("exists"_n)())) return;
    py::object tree = vn::call(G["ast"].attr("parse"_n), vn::call(path.attr("read_text"_n), "encoding"_kw = "utf-8"),
                               "filename"_kw = py::str(path));
    py::object names = bound_names(tree);
    if (names.is_none()) return;
    py::list missing;
    for (const char* name : registry_names) {
        if (!vn::contains(names, name)) missing.append(py::str(name));
    }
    if (py::len(missing) == 0) return;
    vn::raise(PyExc_RuntimeError, vn::str(path, " 已存在，但没有定义生成的模块从中导入的名称: ", joined(", ", missing),
                                          "。请在其中定义它们，或删除该文件由生成器重新写出"));
}

void render_template(py::object self, py::object meta_model, py::str template_name, py::str child_path) {
    // The schema names the package of the generated modules: a database without
    // schemas (SQLite) takes it from default_schema_name.
    if (!vn::truth(meta_model.attr("schema_name"_n))) {
        vn::raise(PyExc_ValueError, "没有 schema 名称：数据源不支持 schema 时，请在 GeneratorConfig 中设置 "
                                    "default_schema_name（生成的包名）");
    }
    py::object template_ = self.attr("_env"_n).attr("get_template"_n)(template_name);
    py::dict context = template_context(self, meta_model);
    check_generated_names(meta_model);
    py::object content = template_.attr("render"_n)(context);
    py::object schema_folder = py::object(self.attr("output"_n)) / path_part(meta_model.attr("schema_name"_n));
    py::object folder = schema_folder / py::str("generate") / child_path;
    py::object file_name = meta_model.attr("file_name"_n);
    // a module that Python cannot read is never written
    G["compile"](content, vn::str(folder / (file_name + py::str(".py"))), "exec");
    check_registry_module(schema_folder);
    claim_names(self, meta_model, child_path);
    self.attr("_save_to_file"_n)(content, folder, file_name);
    self.attr("save_init_file"_n)(meta_model);
}

void save_init_file(py::object self, py::object meta_model) {
    py::object save = self.attr("_save_to_file"_n);
    py::object schema_folder = py::object(self.attr("output"_n)) / path_part(meta_model.attr("schema_name"_n));
    check_registry_module(schema_folder);
    if (!vn::truth((schema_folder / py::str("__init__.py")).attr("exists"_n)())) {
        save(registry_module_text(meta_model.attr("schema_name"_n), self.attr("_output_db_engine_name"_n)), schema_folder,
             "__init__");
    }
    py::str marker = package_marker_text();
    py::object generate = schema_folder / py::str("generate");
    save(marker, generate, "__init__");
    for (const char* child : child_folders) {
        py::object folder = generate / py::str(child);
        if (vn::truth(folder.attr("exists"_n)())) save(marker, folder, "__init__");
    }
}

void save_to_file(py::str content, py::object save_path, py::str file_name) {
    path_part(file_name);
    vn::call(save_path.attr("mkdir"_n), "parents"_kw = true, "exist_ok"_kw = true);
    py::object file = vn::call(G["open"], save_path / (file_name + py::str(".py")), "w", "encoding"_kw = "utf-8");
    try {
        file.attr("write"_n)(content);
    } catch (...) {
        std::exception_ptr failure = vn::caught();
        file.attr("close"_n)();
        std::rethrow_exception(failure);
    }
    file.attr("close"_n)();
}

// ---- reading the database ------------------------------------------------------------------------

// Comment lines of the keys of `table` to tables of other schemas, which give no
// relationship: the names as JSON, so that none can end the comment.
py::list outside_key_lines(py::handle keys, py::handle table) {
    py::list lines;
    auto json = [](py::handle names) { return vn::call(G["json"].attr("dumps"_n), G["list"](names), "ensure_ascii"_kw = false); };
    for (py::handle key : keys) {
        if (!vn::equal(key[py::str("table_name")], table)) continue;
        py::list referred;
        py::object referred_schema = key.attr("get"_n)("referred_schema");
        if (!referred_schema.is_none()) referred.append(referred_schema);
        referred.append(key[py::str("referred_table")]);
        lines.append(vn::str("# 外键 ", json(key[py::str("constrained_columns")]), " 引用其他 schema 的表 ", json(referred),
                             " ", json(key[py::str("referred_columns")]), "，未生成关系"));
    }
    return lines;
}

py::object get_table_meta(py::object self, py::object table_name, py::object schema_name,
                          py::object default_schema_name) {
    G["TemplateBuilder"].attr("default_factory"_n) = py::bool_(true);
    py::object meta = vn::call(G["MetaTable"], "inspector"_kw = self.attr("_inspector"_n), "schema_name"_kw = schema_name,
                               "default_schema_name"_kw = default_schema_name,
                               "table_or_view_name"_kw = table_name,
                               "support_schema"_kw = self.attr("support_schema"_n),
                               "parent_foreign_keys"_kw = self.attr("_get_foreign_keys"_n)(schema_name));
    meta.attr("outside_keys"_n) = outside_key_lines(self.attr("_outside_foreign_keys"_n), table_name);
    return meta;
}

py::object get_view_meta(py::object self, py::object view_name, py::object schema_name,
                         py::object default_schema_name) {
    G["TemplateBuilder"].attr("default_factory"_n) = py::bool_(false);
    return vn::call(G["MetaView"], "inspector"_kw = self.attr("_inspector"_n), "schema_name"_kw = schema_name,
                    "default_schema_name"_kw = default_schema_name,
                    "table_or_view_name"_kw = view_name,
                    "support_schema"_kw = self.attr("support_schema"_n),
                    "parent_foreign_keys"_kw = py::list());
}

bool same_group(py::handle a, py::handle b) {
    return vn::equal(a[py::str("table_name")], b[py::str("table_name")]) &&
           vn::equal(first(a[py::str("referred_columns")]), first(b[py::str("referred_columns")]));
}

// Keys of one table that refer to columns of the same name are numbered 1, 2, 3 ...
void number_foreign_keys(py::list keys) {
    size_t count = py::len(keys);
    for (size_t i = 0; i < count; ++i) {
        py::object entry = keys[i];
        if (vn::truth(entry[py::str("alias_index")])) continue;  // numbered with an earlier entry's group
        py::list group;
        group.append(entry);
        for (size_t j = i + 1; j < count; ++j) {
            if (same_group(entry, keys[j])) group.append(keys[j]);
        }
        if (py::len(group) < 2) continue;
        int number = 0;
        for (py::handle member : group) {
            member[py::str("alias_index")] = py::str(std::to_string(++number));
            if (number >= 2) {
                G["logging"].attr("debug"_n)(vn::str(member[py::str("table_name")], " . ",
                                                   first(member[py::str("referred_columns")]), " . ", number));
            }
        }
    }
}

// The relationship attribute of the referring side starts from the key column's
// name: without "_id" (or the "Id" of a CamelCase name), else followed by the
// referred table's name; a key over several columns takes the referred table's.
py::object property_base(py::handle columns, py::handle referred_name) {
    if (py::len(columns) > 1) return py::reinterpret_borrow<py::object>(referred_name);
    py::str column = first(columns);
    Py_ssize_t length = py::len(column);
    if (length > 3 && vn::truth(column.attr("lower"_n)().attr("endswith"_n)("_id"))) return column[py::slice(0, length - 3, 1)];
    if (length > 2 && (vn::truth(column.attr("endswith"_n)("Id")) || vn::truth(column.attr("endswith"_n)("ID")))) {
        return column[py::slice(0, length - 2, 1)];
    }
    return vn::str(column, "_", referred_name);
}

// Names every link of the schema once, so that the two sides of a key agree:
// the attribute names of the two columns that it joins, and the names of its two
// relationships, which never meet a field or another relationship of their class.
void name_links(py::handle self, py::list keys, py::handle schema_name) {
    py::object inspector = self.attr("_inspector"_n), meta_table = G["MetaTable"], link_class = G["MetaForeignColumn"];
    py::dict fields, taken;
    auto fields_of = [&](py::handle table) -> py::dict {
        if (!vn::contains(fields, table)) {
            py::list names;
            for (py::handle column : inspector.attr("get_columns"_n)(table, schema_name)) names.append(column[py::str("name")]);
            py::list attributes = meta_table.attr("get_field_names"_n)(names);
            py::dict mapping;
            for (size_t i = 0; i < py::len(names); ++i) mapping[names[i]] = attributes[i];
            fields[table] = mapping;
            taken[table] = G["set"](attributes);
        }
        return fields[table];
    };
    auto file_of = [&](py::handle table) { return meta_table.attr("_get_file_name"_n)(table); };
    // the attribute names of columns, the column name where the table has none of that name
    auto attributes = [&](py::handle table, py::handle columns) {
        py::list result;
        py::object names = fields_of(table);
        for (py::handle column : columns) result.append(names.attr("get"_n)(column, column));
        return G["tuple"](result);
    };
    for (py::handle key : keys) {
        py::object table = key[py::str("table_name")], referred = key[py::str("referred_table")];
        py::object columns = key[py::str("constrained_columns")];
        key[py::str("constrained_fields")] = attributes(table, columns);
        key[py::str("referred_fields")] = attributes(referred, key[py::str("referred_columns")]);
        key[py::str("constrained_field")] = first(key[py::str("constrained_fields")]);
        key[py::str("referred_field")] = first(key[py::str("referred_fields")]);
        key[py::str("property_name")] =
            meta_table.attr("_unique_field_name"_n)(property_base(columns, file_of(referred)), taken[table]);
    }
    for (py::handle key : keys) {
        py::object referred = key[py::str("referred_table")];
        fields_of(referred);
        py::object plural = link_class.attr("get_plural_name"_n)(link_class, file_of(key[py::str("table_name")]));
        key[py::str("plural_name")] =
            meta_table.attr("_unique_field_name"_n)(plural + key[py::str("alias_index")], taken[referred]);
    }
}

// A key to a table outside the schema gives no link: its class lives in another registry.
bool refers_inside(py::handle key, py::handle schema_name, py::handle table_names) {
    py::object schema = key.attr("get"_n)("referred_schema");
    if (!schema.is_none() && !vn::equal(schema, schema_name)) return false;
    return vn::contains(table_names, key[py::str("referred_table")]);
}

// The schema's keys, and apart those to tables of other schemas.
py::object get_foreign_keys(py::object self, py::object schema_name) {
    if (vn::truth(self.attr("_foreign_keys"_n))) return self.attr("_foreign_keys"_n);
    py::object table_names = vn::call(self.attr("get_table_names"_n), "schema_name"_kw = schema_name);
    py::list keys = self.attr("_foreign_keys"_n), outside;
    for (py::handle table_name : table_names) {
        for (py::handle key : self.attr("_inspector"_n).attr("get_foreign_keys"_n)(table_name, schema_name)) {
            py::object entry = G["copy"].attr("copy"_n)(key);
            entry[py::str("table_name")] = table_name;
            entry[py::str("alias_index")] = py::str("");
            (refers_inside(key, schema_name, table_names) ? keys : outside).append(entry);
        }
    }
    self.attr("_outside_foreign_keys"_n) = outside;
    number_foreign_keys(keys);
    name_links(self, keys, schema_name);
    return keys;
}

py::object get_table_names(py::object self, py::object schema_name) {
    self.attr("_foreign_keys"_n) = py::list();
    return self.attr("_inspector"_n).attr("get_table_names"_n)(schema_name);
}

// The views, materialized ones (PostgreSQL) after the others.
py::object get_view_names(py::object self, py::object schema_name) {
    self.attr("_foreign_keys"_n) = py::list();
    py::object inspector = self.attr("_inspector"_n);
    py::list names = inspector.attr("get_view_names"_n)(schema_name);
    try {
        for (py::handle name : inspector.attr("get_materialized_view_names"_n)(schema_name)) names.append(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;  // a dialect without them
    }
    return names;
}

// The schemas that the database server keeps for itself, by dialect; on
// PostgreSQL also every schema whose name starts with pg_.
bool is_system_schema(py::handle dialect, py::handle name) {
    if (vn::equal(dialect, "postgresql") && vn::truth(name.attr("startswith"_n)("pg_"))) return true;
    if (vn::equal(dialect, "mysql") || vn::equal(dialect, "mariadb")) {
        for (const char* own : {"mysql", "performance_schema", "sys"}) {
            if (vn::equal(name, own)) return true;
        }
    }
    return false;
}

py::object get_schema_names(py::object self) {
    py::list names = self.attr("_inspector"_n).attr("get_schema_names"_n)();
    for (const char* skipped : {"information_schema", "main"}) {
        if (vn::contains(names, skipped)) names.attr("remove"_n)(skipped);
    }
    py::object dialect = self.attr("_inspector"_n).attr("dialect"_n).attr("name"_n);
    py::list result;
    for (py::handle name : names) {
        if (!is_system_schema(dialect, name)) result.append(name);
    }
    return result;
}

}  // namespace

VN_MODULE(stencilwork, m) {
    G.bind(m);
    m.import("copy");
    // Only code generation renders templates.
    m.import_on_use("jinja2");
    m.import("json");
    m.import("ast");
    m.from("builtins", {"compile", "dict", "list", "open", "set", "tuple"});
    m.from("datetime", {"datetime"});
    m.from("pathlib", {"Path"});
    m.from("typing", {"Optional"});
    m.from("sqlalchemy", {"TEXT", "inspect"});
    m.from("varnolith_core.generate.config", {"GeneratorConfig"});
    m.from("varnolith_core.generate.cellmodel", {"MetaColumn"});
    m.from("varnolith_core.generate.linkmodel", {"MetaForeignColumn"});
    m.from("varnolith_core.generate.relmodel", {"MetaTable"});
    m.from("varnolith_core.generate.lensmodel", {"MetaView"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});

    vn::class_ builder(m, "TemplateBuilder");
    builder.doc("模版工具");
    builder.attr("default_factory", py::bool_(true));
    builder.method("__init__", "(self, *, config: 'GeneratorConfig') -> None", init);
    builder.staticmethod("format_column_child", "(column: 'MetaForeignColumn') -> str", format_column_child);
    builder.staticmethod("format_column_parent", "(column: 'MetaForeignColumn') -> str", format_column_parent);
    builder.classmethod("format_column_base", "(cls, column: 'MetaColumn') -> str", format_column_base);
    builder.classmethod("format_column_table", "(cls, column: 'MetaColumn') -> str", format_column_table);
    builder.classmethod("format_column_response", "(cls, column: 'MetaColumn') -> str", format_column_response);
    builder.classmethod("format_column", "(cls, column: 'MetaColumn') -> str", format_column);
    builder.classmethod("_format_line_output", "(cls, source_text: 'str', prefix_length: 'int') -> str",
                        format_line_output);
    builder.method("render_template", "(self, *, meta_model: 'MetaTable', template_name: str, child_path: str) -> None",
                   render_template);
    builder.method("save_init_file", "(self, meta_model: 'MetaTable') -> None", save_init_file);
    builder.staticmethod("_save_to_file", "(content: str, save_path: 'Path', file_name: str) -> None", save_to_file);
    builder.method("get_table_meta",
                   "(self, table_name: str, schema_name: Optional[str], default_schema_name: Optional[str]) -> MetaTable",
                   get_table_meta);
    builder.method("get_view_meta",
                   "(self, view_name: str, schema_name: Optional[str], default_schema_name: Optional[str]) -> MetaView",
                   get_view_meta);
    builder.method("_get_foreign_keys", "(self, schema_name: 'Optional[str]') -> list", get_foreign_keys);
    builder.method("get_table_names", "(self, *, schema_name: Optional[str]) -> 'list[str]'", get_table_names);
    builder.method("get_view_names", "(self, *, schema_name: Optional[str]) -> 'list[str]'", get_view_names);
    builder.method("get_schema_names", "(self) -> 'list[str]'", get_schema_names);
    builder.finish();
}
