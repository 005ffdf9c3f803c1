// MetaTable: the generation metadata of one table, read from a database
// inspector by the constructor: its columns in the orders of the three
// generated models, its foreign-key links both ways, and the import lines and
// table arguments of its entity module.
#include <vn/vn.hpp>

#include <initializer_list>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

vn::globals G;

// The comments of the columns that stand in for a missing primary key.
constexpr const char* unique_stand_in = "无主键-唯一索引列为主键";
constexpr const char* all_stand_in = "无主键-全部列为主键";

// ---- small helpers ------------------------------------------------------------

py::list new_list(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(py::str(item));
    return result;
}

void add_once(py::list& names, py::handle name) {
    if (!vn::contains(names, name)) names.append(name);
}

py::str joined(const char* separator, py::handle items) { return py::str(separator).attr("join"_n)(items); }

py::object first(py::handle sequence) { return sequence[py::int_(0)]; }

// mapping[key], or `otherwise` when the key is absent
py::object lookup(py::handle mapping, const char* key, py::object otherwise) {
    return mapping.attr("get"_n)(key, otherwise);
}

// A Python string literal in double quotes whose value is `text`.
py::object quoted(py::handle text) { return vn::call(G["json"].attr("dumps"_n), text, "ensure_ascii"_kw = false); }

bool is_other_class(py::handle self, py::handle class_name) { return !vn::equal(class_name, self.attr("class_name"_n)); }

py::list columns_of(py::handle self) { return self.attr("_columns"_n); }

bool any_column_has_link(py::handle self) {
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("foreign_key"_n))) return true;
    }
    return false;
}

// ---- names ----------------------------------------------------------------------

// The names a generated entity module holds besides its fields: the attributes of
// the model base classes, the names of its imports, and every type class name
// that the column types of a dialect may need.
py::object reserved_names() {
    py::object names = G["set"]();
    for (const char* name : {"metadata", "registry", "Optional", "Any", "TYPE_CHECKING", "datetime", "date", "time",
                             "timedelta", "NaiveDatetime", "AwareDatetime", "Decimal", "uuid", "int", "str", "float",
                             "bool", "bytes", "dict", "list", "Field", "Relationship", "SQLModel", "RegistryModel",
                             "BaseResponse", "get_primary_id", "get_table_schema", "get_foreign_schema"}) {
        names.attr("add"_n)(name);
    }
    py::object dir = G["dir"];
    for (py::handle base : {G["SQLModel"], G["BaseResponse"]}) names.attr("update"_n)(dir(base));
    for (const char* path : {"sqlalchemy", "sqlalchemy.types", "sqlalchemy.dialects.postgresql", "sqlalchemy.dialects.mysql",
                             "sqlalchemy.dialects.sqlite"}) {
        for (py::handle name : dir(py::module_::import(path))) {
            if (vn::truth(py::str(name)[py::slice(0, 1, 1)].attr("isupper"_n)())) names.attr("add"_n)(name);
        }
    }
    return G["frozenset"](names);
}

// The reserved names, gathered when a name is first checked: gathering imports
// every SQL dialect, which a process that only serves never needs (the route
// scan imports this module too).
py::object reserved() {
    py::dict namespace_ = G.dict();
    if (!namespace_.contains("_reserved_names")) namespace_["_reserved_names"] = reserved_names();
    return namespace_["_reserved_names"];
}

// A name that a generated module may use as it is: an identifier that is no
// keyword, does not start with "_" (pydantic keeps such names to itself), that
// NFKC normalisation leaves alone (Python reads identifiers normalised), and that
// is none of the model classes' own attributes or the names the module imports.
bool usable_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || !vn::truth(name.attr("isidentifier"_n)())) return false;
    if (vn::truth(G["keyword"].attr("iskeyword"_n)(name)) || vn::truth(name.attr("startswith"_n)("_"))) return false;
    if (!vn::equal(G["unicodedata"].attr("normalize"_n)("NFKC", name), name)) return false;
    return !vn::contains(reserved(), name);
}

// An identifier `name` as Python reads it: normalised, leading underscores
// dropped, `lead` in front of what is left when it is empty or starts with a digit.
py::object plain_identifier(py::handle name, const char* lead) {
    py::object text = G["unicodedata"].attr("normalize"_n)("NFKC", name).attr("lstrip"_n)("_");
    if (!vn::truth(text) || !vn::truth(text[py::int_(0)].attr("isidentifier"_n)())) text = py::str(lead) + text;
    return text;
}

// The identifier nearest to a name that is none: every run of characters that
// an identifier cannot hold becomes one "_" ("zip code" gives zip_code).
py::object as_identifier(py::handle name) {
    if (vn::truth(name.attr("isidentifier"_n)())) return py::reinterpret_borrow<py::object>(name);
    py::list kept;
    for (py::handle character : G["unicodedata"].attr("normalize"_n)("NFKC", name)) {
        bool usable = vn::truth((py::str("_") + py::reinterpret_borrow<py::object>(character)).attr("isidentifier"_n)());
        kept.append(usable ? py::reinterpret_borrow<py::object>(character) : py::str("_"));
    }
    return G["re"].attr("sub"_n)("_+", "_", joined("", kept)).attr("strip"_n)("_");
}

// The usable name nearest to `name`: its plain identifier, "_" after a keyword
// or a reserved name.
py::object safe_name(py::handle name, const char* lead) {
    if (usable_name(name) || !PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    py::object text = plain_identifier(as_identifier(name), lead);
    if (!usable_name(text)) text = text + py::str("_");
    return text;
}

// `candidate`, with "_" added until `taken` does not hold it; added to `taken`.
py::object unique_name(py::object candidate, py::handle taken) {
    while (vn::contains(taken, candidate)) candidate = candidate + py::str("_");
    taken.attr("add"_n)(candidate);
    return candidate;
}

// The usable name nearest to `name` that `taken` does not hold; added to `taken`.
py::object unique_field_name(py::object name, py::object taken) { return unique_name(safe_name(name, "f"), taken); }

// The attribute names of columns named `names`, in order: a usable name is kept,
// another one gets the nearest usable name that no other column has.
py::list get_field_names(py::object names) {
    py::object taken = G["set"]();
    for (py::handle name : names) {
        if (usable_name(name)) taken.attr("add"_n)(name);
    }
    py::list result;
    for (py::handle name : names) {
        result.append(usable_name(name) ? py::reinterpret_borrow<py::object>(name)
                                        : unique_field_name(py::reinterpret_borrow<py::object>(name), taken));
    }
    return result;
}

// ---- column types ---------------------------------------------------------------

// Types whose Python annotation makes SQLModel choose a column of the same SQL type.
constexpr const char* plain_types[] = {
    "INTEGER", "INT", "VARCHAR", "CHAR", "DATE", "DATETIME", "TIME", "TIMESTAMP", "FLOAT", "REAL",
    "DOUBLE_PRECISION", "BOOLEAN", "NUMERIC", "DECIMAL", "BLOB", "BYTEA", "LargeBinary", "UUID", "Uuid", "INTERVAL",
    "String", "Integer", "Date", "DateTime", "Time", "Float", "Boolean", "Interval",
};

// A date-time column with a time zone is plain too: its annotation, AwareDatetime,
// makes SQLModel choose its time-zone aware date-time type; other types with a
// time zone (PostgreSQL's timetz) keep their own, as do MySQL's unsigned integers.
bool is_plain(py::handle column_type) {
    py::str name = vn::type_name(column_type);
    bool zoned = vn::truth(vn::getattr(column_type, "timezone"_n, py::bool_(false)));
    if (zoned && !py::isinstance(column_type, G["DateTime"])) return false;
    if (vn::truth(vn::getattr(column_type, "unsigned"_n, py::bool_(false)))) return false;
    for (const char* plain : plain_types) {
        if (vn::equal(name, plain)) return true;
    }
    return false;
}

// The public module that exports the type class `cls`: its dialect's package,
// then sqlalchemy and sqlalchemy.types.
py::object type_module(py::handle cls) {
    py::str module = cls.attr("__module__"_n);
    py::str name = cls.attr("__name__"_n);
    py::list candidates;
    py::list parts = module.attr("split"_n)(".");
    if (py::len(parts) >= 3 && vn::equal(parts[1], "dialects")) candidates.append(joined(".", parts[py::slice(0, 3, 1)]));
    candidates.append(py::str("sqlalchemy"));
    candidates.append(py::str("sqlalchemy.types"));
    for (py::handle candidate : candidates) {
        py::object found = vn::getattr(G["importlib"].attr("import_module"_n)(candidate), name, py::none());
        if (found.is(cls)) return py::reinterpret_borrow<py::object>(candidate);
    }
    return module;
}

// The (module, name) pairs of the classes that the text form of `column_type` names.
void add_type_imports(py::list& imports, py::handle column_type) {
    py::object cls = py::type::of(column_type);
    py::tuple pair = py::make_tuple(type_module(cls), cls.attr("__name__"_n));
    if (!vn::contains(imports, pair)) imports.append(pair);
    // the types that its text form shows: those it holds and those its constructor takes
    py::list values = G["list"](G["vars"](column_type).attr("values"_n)());
    py::object signature = G["inspect"].attr("signature"_n)(cls.attr("__init__"_n));
    py::list parameters = G["list"](signature.attr("parameters"_n));
    for (py::handle name : parameters) {
        values.append(vn::getattr(column_type, py::str(name), py::none()));
    }
    for (py::handle value : values) {
        if (py::isinstance(value, G["TypeEngine"])) add_type_imports(imports, value);
    }
}

bool is_unknown(py::handle column_type) { return vn::equal(vn::type_name(column_type), "NullType"); }

// The annotation of a value of `column_type`. MySQL's SET holds a set of its
// members, which the annotation lists.
py::object annotation_of(py::handle column_type) {
    if (vn::contains(vn::type_name(column_type), "JSON")) return py::str("Any");
    if (vn::equal(vn::type_name(column_type), "SET")) {
        py::list members;
        for (py::handle member : column_type.attr("values"_n)) members.append(quoted(member));
        return vn::str("set[Literal[", joined(", ", members), "]]");
    }
    py::object item_type = vn::getattr(column_type, "item_type"_n, py::none());
    if (!item_type.is_none()) return vn::str("list[", annotation_of(item_type), "]");
    py::object python_type;
    try {
        python_type = column_type.attr("python_type"_n);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_NotImplementedError)) throw;
        return py::str("Any");
    }
    py::object name = python_type.attr("__name__"_n);
    if (vn::equal(name, "UUID")) return py::str("uuid.UUID");
    // a date-time column stores what its type says: local (naive) values, or
    // points in time (aware values) where it keeps the time zone
    if (vn::equal(name, "datetime")) {
        bool zoned = vn::truth(vn::getattr(column_type, "timezone"_n, py::bool_(false)));
        return py::str(zoned ? "AwareDatetime" : "NaiveDatetime");
    }
    for (const char* known : {"int", "str", "float", "bool", "bytes", "dict", "Decimal", "date", "time", "timedelta"}) {
        if (vn::equal(name, known)) return name;
    }
    return py::str("Any");
}

// ---- construction ---------------------------------------------------------------

void init(py::object self, py::object inspector, py::object table_or_view_name, py::object schema_name,
          py::object default_schema_name, py::object support_schema, py::object parent_foreign_keys) {
    self.attr("inspector"_n) = inspector;
    self.attr("schema_name"_n) = schema_name;
    self.attr("support_schema"_n) = support_schema;
    self.attr("table_or_view_name"_n) = table_or_view_name;
    self.attr("file_name"_n) = self.attr("_get_file_name"_n)(table_or_view_name);
    self.attr("class_name"_n) = self.attr("_get_class_name"_n)(table_or_view_name);
    self.attr("_child_foreign_keys"_n) = self.attr("_get_child_foreign_keys"_n)(parent_foreign_keys);
    self.attr("child_columns"_n) = py::list();
    self.attr("_columns"_n) = self.attr("get_columns"_n)();
    self.attr("parent_columns"_n) = self.attr("_get_parent_columns"_n)(parent_foreign_keys);
    self.attr("base_columns"_n) = self.attr("get_base_columns"_n)();
    self.attr("database_columns"_n) = self.attr("get_database_columns"_n)();
    self.attr("response_columns"_n) = self.attr("get_response_columns"_n)();
    self.attr("comment"_n) = self.attr("get_comment"_n)();
    self.attr("generated_date"_n) = G["datetime"].attr("now"_n)().attr("strftime"_n)("%Y/%m/%d %H:%M:%S");
    self.attr("entity_imports"_n) = self.attr("_get_entity_imports"_n)();
    self.attr("init_file"_n) = G["MetaInitFile"]();
    self.attr("table_args"_n) = self.attr("_get_table_args"_n)();
    self.attr("schema_name"_n) = vn::truth(schema_name) ? schema_name : default_schema_name;
}

// ---- columns ----------------------------------------------------------------------

// The comment as the field's description: "None" and commas taken out.
py::object cleaned_comment(py::handle entry) {
    py::str comment(lookup(entry, "comment", py::str("")));
    return comment.attr("replace"_n)("None", "").attr("replace"_n)(",", "-");
}

// The names that the schema walk gave a key's link, where it gave them; the
// attributes of the key's columns are the column names where it gave none.
py::dict link_names(py::handle key) {
    py::dict names;
    for (const char* name : {"property_name", "plural_name", "constrained_field", "referred_field"}) {
        names[name] = lookup(key, name, py::str(""));
    }
    names["constrained_fields"] = G["tuple"](lookup(key, "constrained_fields", key[py::str("constrained_columns")]));
    names["referred_fields"] = G["tuple"](lookup(key, "referred_fields", key[py::str("referred_columns")]));
    return names;
}

// A link of this table's own key, from the key's entry and the column holding it.
py::object child_link(py::handle self, py::handle key, py::handle column_name) {
    py::object table = self.attr("table_or_view_name"_n);
    py::object referred_table = key[py::str("referred_table")];
    return G["MetaForeignColumn"](
        py::arg("schema_name") = self.attr("schema_name"_n), py::arg("alias_index") = key[py::str("alias_index")],
        py::arg("constrained_table") = table, py::arg("constrained_class") = self.attr("class_name"_n),
        py::arg("constrained_column") = column_name,
        py::arg("constrained_name") = self.attr("_get_file_name"_n)(table), py::arg("referred_table") = referred_table,
        py::arg("referred_class") = self.attr("_get_class_name"_n)(referred_table),
        py::arg("referred_column") = first(key[py::str("referred_columns")]),
        py::arg("referred_name") = self.attr("_get_file_name"_n)(referred_table), **link_names(key));
}

// Every own key whose first column is `column_name` adds a link; the column keeps the last.
py::object link_of_column(py::handle self, py::handle column_name) {
    py::object link = py::none();
    for (py::handle key : self.attr("_child_foreign_keys"_n)) {
        if (!vn::equal(first(key[py::str("constrained_columns")]), column_name)) continue;
        link = child_link(self, key, column_name);
        self.attr("_add_child_columns"_n)(link);
    }
    return link;
}

// The column-name lists of the table's unique constraints and unique indexes;
// a partial index or one over an expression guarantees nothing of the rows.
py::list unique_column_sets(py::handle inspector, py::handle table, py::handle schema) {
    py::list sets;
    for (py::handle constraint : inspector.attr("get_unique_constraints"_n)(table, schema)) {
        sets.append(constraint[py::str("column_names")]);
    }
    for (py::handle index : inspector.attr("get_indexes"_n)(table, schema)) {
        py::object names = index[py::str("column_names")];
        bool partial = false;
        for (py::handle option : lookup(index, "dialect_options", py::dict())) {
            partial = partial || vn::truth(option.attr("endswith"_n)("_where"));
        }
        if (vn::truth(index[py::str("unique")]) && !partial && !vn::contains(names, py::none())) sets.append(names);
    }
    return sets;
}

// A value that the identity map can hold in a key: no JSON, array or set, and
// none of a type that SQLAlchemy does not know.
bool hashable(py::handle column) {
    py::str type = column.attr("type"_n);
    for (const char* unhashable : {"Any", "dict", "list[", "set["}) {
        if (vn::truth(type.attr("startswith"_n)(unhashable))) return false;
    }
    return !vn::truth(column.attr("unknown_type"_n));
}

// The columns that stand in for a missing primary key, so that the identity map
// tells the rows apart: the smallest unique constraint or index over NOT NULL
// columns, else every column that the identity map can hold (every column when
// none can). Their values come from the caller unless the database numbers them.
void set_stand_in_key(py::object, py::list columns, py::object unique_sets) {
    py::dict by_name;
    for (py::handle column : columns) by_name[column.attr("name"_n)] = column;
    py::object chosen = py::none();
    for (py::handle names : unique_sets) {
        bool usable = py::len(names) > 0;
        for (py::handle name : names) {
            usable = usable && vn::contains(by_name, name) && !vn::truth(by_name[name].attr("nullable"_n));
        }
        if (usable && (chosen.is_none() || py::len(names) < py::len(chosen))) chosen = py::reinterpret_borrow<py::object>(names);
    }
    py::list keys;
    if (!chosen.is_none()) {
        for (py::handle name : chosen) keys.append(by_name[name]);
    } else {
        for (py::handle column : columns) {
            if (hashable(column)) keys.append(column);
        }
        if (py::len(keys) == 0) keys = columns;
    }
    if (py::len(keys) == 0) return;
    for (py::handle column : keys) {
        column.attr("is_primary"_n) = py::bool_(true);
        column.attr("stand_in_key"_n) = py::bool_(true);
        if (!py::object(column.attr("autoincrement"_n)).is(py::bool_(true))) column.attr("autoincrement"_n) = py::bool_(false);
    }
    py::object lead = keys[0];
    py::str note(chosen.is_none() ? all_stand_in : unique_stand_in);
    py::object comment = lead.attr("comment"_n);
    lead.attr("comment"_n) = vn::truth(comment) ? py::object(comment + py::str(" - ") + note) : py::object(note);
}

// A key named x_id gives the column x_pid the default -1; a sort_order column gets 10.
void set_defaults(py::handle primary_names, py::handle columns) {
    for (py::handle key_name : primary_names) {
        bool parent_rule = vn::contains(key_name, "_id");
        py::object parent_name = key_name.attr("replace"_n)("_id", "_pid");
        for (py::handle column : columns) {
            py::object name = column.attr("name"_n);
            if (parent_rule && vn::equal(name, parent_name)) {
                column.attr("default"_n) = py::str("-1");
            } else if (vn::equal(name, "sort_order")) {
                column.attr("default"_n) = py::str("10");
            }
        }
    }
}

// The annotation, the SQLAlchemy type text and the imports that it needs, of a
// column of `column_type`: the type that the annotation alone would not give is
// written out in full, from the reflected type.
py::tuple describe_column_type(py::object self, py::object column_type, py::object is_primary) {
    py::object annotation = annotation_of(column_type);
    py::object sa_type = self.attr("get_sa_type"_n)(column_type, is_primary);
    py::list imports;
    if (vn::truth(sa_type)) {
        imports.append(py::make_tuple("sqlalchemy", sa_type));
        if (vn::equal(sa_type, "Boolean")) annotation = py::str("bool");
        py::object precision = vn::getattr(column_type, "precision"_n, py::none());
        if (vn::equal(sa_type, "Numeric") && vn::truth(precision)) {
            py::object scale = vn::getattr(column_type, "scale"_n, py::none());
            sa_type = vn::str("Numeric(", precision, ", ", vn::truth(scale) ? scale : py::object(py::int_(0)), ")");
        }
    } else if (!is_plain(column_type)) {
        sa_type = py::repr(column_type);
        add_type_imports(imports, column_type);
    }
    return py::make_tuple(annotation, sa_type, imports);
}

// Columns whose names a generated module cannot use get attribute names of their own.
void name_fields(py::object, py::list columns) {
    py::list names;
    for (py::handle column : columns) names.append(column.attr("name"_n));
    py::list fields = get_field_names(names);
    for (size_t i = 0; i < py::len(columns); ++i) {
        if (!vn::equal(fields[i], names[i])) columns[i].attr("field_name"_n) = fields[i];
    }
}

// ---- what the database does on its own -------------------------------------------

// The default expression of a column as the database reports it; None for none
// and for a default of NULL.
py::object server_default_of(py::handle entry) {
    py::object text = lookup(entry, "default", py::none());
    if (text.is_none()) return text;
    py::object shown = py::str(text).attr("strip"_n)();
    py::object null = G["re"].attr("fullmatch"_n)(R"(\(*null\)*(::[\w ]+)?)", shown, G["re"].attr("IGNORECASE"_n));
    return vn::truth(null) || !vn::truth(shown) ? py::object(py::none()) : shown;
}

bool is_current_time(py::handle expression) {
    if (expression.is_none()) return false;
    return vn::truth(G["re"].attr("search"_n)(R"(now\(\)|current_(timestamp|date|time)|localtime|_timestamp\(\)|'now')",
                                            expression, G["re"].attr("IGNORECASE"_n)));
}

// The column argument of a value that the database computes or numbers itself:
// Computed("...") or Identity(...); None for any other column. A computed column
// whose expression SQLAlchemy could not read (SQLite's, after a type with
// arguments) is FetchedValue(): the database gives its value.
py::object generated_of(py::handle entry) {
    py::object computed = lookup(entry, "computed", py::none());
    if (!computed.is_none()) {
        if (!vn::truth(computed[py::str("sqltext")])) return py::str("FetchedValue()");
        py::object persisted = lookup(computed, "persisted", py::none());
        py::str stored = persisted.is_none() ? py::str("")
                                             : vn::str(", persisted=", vn::truth(persisted) ? "True" : "False");
        return vn::str("Computed(", quoted(computed[py::str("sqltext")]), stored, ")");
    }
    py::object identity = lookup(entry, "identity", py::none());
    if (identity.is_none()) return py::none();
    return py::str(vn::truth(lookup(identity, "always", py::bool_(false))) ? "Identity(always=True)" : "Identity()");
}

// A column whose values only the database writes: computed, or numbered GENERATED ALWAYS.
bool refuses_values(py::handle entry) {
    if (!lookup(entry, "computed", py::none()).is_none()) return true;
    py::object identity = lookup(entry, "identity", py::none());
    return !identity.is_none() && vn::truth(lookup(identity, "always", py::bool_(false)));
}

bool is_date_or_time(py::handle annotation) {
    for (const char* name : {"NaiveDatetime", "AwareDatetime", "datetime", "date", "time"}) {
        if (vn::equal(annotation, name)) return true;
    }
    return false;
}

// The current time fills the audit columns and the date and time columns that
// the database itself fills with the current time.
bool takes_now(py::handle name, py::handle annotation, py::handle server_default) {
    if (!is_date_or_time(annotation)) return false;
    return vn::equal(name, "create_at") || vn::equal(name, "update_at") || is_current_time(server_default);
}

// Why the input models leave out a column of a type that SQLAlchemy does not
// know, or None: MySQL takes such values (its spatial types) only through its
// own functions, never as the plain values of a request.
py::object unwritten_reason(py::handle inspector, bool unknown) {
    if (!unknown) return py::none();
    py::object dialect = inspector.attr("dialect"_n).attr("name"_n);
    if (!vn::equal(dialect, "mysql") && !vn::equal(dialect, "mariadb")) return py::none();
    return py::str("数据库类型不为 SQLAlchemy 所知，请求中的值无法写入，新增与修改时不含此列");
}

// The spatial columns of a table, which SQLAlchemy does not know: {name: [kind,
// SRID or None]}, from the database's catalogue (PostgreSQL's where PostGIS is
// installed).
py::dict spatial_columns(py::handle inspector, py::handle table, py::handle schema) {
    py::object dialect = inspector.attr("dialect"_n).attr("name"_n);
    std::vector<const char*> queries;
    if (vn::equal(dialect, "mysql") || vn::equal(dialect, "mariadb")) {
        queries = {"SELECT COLUMN_NAME, UPPER(DATA_TYPE), NULL FROM information_schema.COLUMNS "
                   "WHERE TABLE_SCHEMA = COALESCE(:schema, DATABASE()) AND TABLE_NAME = :table",
                   // MariaDB, then MySQL: the SRID a column declares (0 for none)
                   "SELECT G_GEOMETRY_COLUMN, NULL, SRID FROM information_schema.GEOMETRY_COLUMNS "
                   "WHERE G_TABLE_SCHEMA = COALESCE(:schema, DATABASE()) AND G_TABLE_NAME = :table",
                   "SELECT COLUMN_NAME, NULL, SRS_ID FROM information_schema.ST_GEOMETRY_COLUMNS "
                   "WHERE TABLE_SCHEMA = COALESCE(:schema, DATABASE()) AND TABLE_NAME = :table"};
    } else if (vn::equal(dialect, "postgresql")) {
        queries = {"SELECT f_geometry_column, UPPER(type), srid FROM geometry_columns "
                   "WHERE f_table_schema = COALESCE(:schema, current_schema()) AND f_table_name = :table"};
    }
    py::dict found;
    py::dict parameters;
    parameters["schema"] = schema;
    parameters["table"] = table;
    for (const char* query : queries) {
        py::list rows;
        try {
            py::object connection = inspector.attr("bind"_n).attr("connect"_n)();
            try {
                rows = G["list"](connection.attr("execute"_n)(G["text"](query), parameters));
            } catch (...) {
                connection.attr("close"_n)();
                throw;
            }
            connection.attr("close"_n)();
        } catch (py::error_already_set& e) {
            if (!e.matches(G["DBAPIError"])) throw;
            continue;  // a catalogue this server lacks
        }
        for (py::handle row : rows) {
            py::object name = row[py::int_(0)], kind = row[py::int_(1)], srid = row[py::int_(2)];
            bool spatial = false;
            for (const char* known : {"GEOMETRY", "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING",
                                      "MULTIPOLYGON", "GEOMETRYCOLLECTION"}) {
                spatial = spatial || vn::equal(kind, known);
            }
            if (spatial) found[name] = py::make_tuple(kind, py::none());
            if (vn::contains(found, name) && !srid.is_none() && vn::truth(srid)) {
                found[name] = py::make_tuple(found[name][py::int_(0)], py::int_(srid));
            }
        }
    }
    return found;
}

// The database fills the column of a new row that leaves it out.
bool filled_by_database(py::object column) {
    return vn::truth(column.attr("server_default"_n)) || vn::truth(column.attr("generated"_n));
}

// A field that a new row may leave out: the column takes NULL, the database
// fills it, or SQLAlchemy does not know its type.
bool optional_field(py::object column) {
    return vn::truth(column.attr("nullable"_n)) || filled_by_database(column) || vn::truth(column.attr("unknown_type"_n));
}

py::list get_columns(py::object self) {
    py::list result, primary_names;
    py::object inspector = self.attr("inspector"_n);
    py::object table = self.attr("table_or_view_name"_n), schema = self.attr("schema_name"_n);
    py::list entries = inspector.attr("get_columns"_n)(table, schema);
    // spatial columns are read and written as WKT text
    py::dict spatial;
    for (py::handle entry : entries) {
        if (!is_unknown(entry[py::str("type")])) continue;
        spatial = spatial_columns(inspector, table, schema);
        break;
    }
    for (py::handle entry : entries) {
        py::object key = inspector.attr("get_pk_constraint"_n)(table, schema);
        py::object name = entry[py::str("name")];
        bool is_primary = vn::contains(lookup(key, "constrained_columns", py::list()), name);
        py::object link = link_of_column(self, name);
        py::object column_type = entry[py::str("type")];
        if (is_unknown(column_type) && vn::contains(spatial, name)) {
            py::tuple shape = spatial[name];
            column_type = vn::call(G["GeometryText"], shape[0], "srid"_kw = shape[1]);
        }
        py::tuple described = self.attr("_describe_column_type"_n)(column_type, py::bool_(is_primary));
        py::object annotation = described[0];
        py::object autoincrement = lookup(entry, "autoincrement", py::none());
        // a key that the database numbers brings its numbering along (serial, AUTO_INCREMENT)
        py::object server_default = is_primary && vn::truth(autoincrement) ? py::none() : server_default_of(entry);
        bool unknown = is_unknown(column_type);
        // a length bounds text and bytes; MySQL's SET reports the length of its longest member
        bool bounded = vn::equal(annotation, "str") || vn::equal(annotation, "bytes");
        result.append(vn::call(G["MetaColumn"],
            "name"_kw = name, "sa_type"_kw = described[1], "type"_kw = annotation,
            "nullable"_kw = entry[py::str("nullable")], "is_primary"_kw = is_primary,
            "foreign_key"_kw = link, "comment"_kw = cleaned_comment(entry),
            "max_length"_kw = bounded ? vn::getattr(column_type, "length"_n, py::none()) : py::none(),
            "precision"_kw = vn::getattr(column_type, "precision"_n, py::none()),
            "scale"_kw = vn::getattr(column_type, "scale"_n, py::none()), "default"_kw = py::none(),
            "sa_imports"_kw = described[2], "autoincrement"_kw = autoincrement,
            "server_default"_kw = server_default, "generated"_kw = generated_of(entry),
            "read_only"_kw = refuses_values(entry),
            "now_factory"_kw = takes_now(name, annotation, server_default), "unknown_type"_kw = unknown,
            "not_written"_kw = unwritten_reason(inspector, unknown)));
        if (is_primary) primary_names.append(name);
    }
    if (py::len(primary_names) == 0 && py::len(result) > 0) {
        self.attr("_set_stand_in_key"_n)(result, unique_column_sets(inspector, table, schema));
    }
    set_defaults(primary_names, result);
    self.attr("_name_fields"_n)(result);
    return result;
}

py::object get_sa_type(py::object column_type, py::object is_primary) {
    static constexpr std::pair<const char*, const char*> sa_types[] = {
        {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"}, {"TEXT", "Text"},       {"NVARCHAR", "Unicode"},
        {"DOUBLE", "Double"},     {"TINYINT(1)", "Boolean"},   {"BOOLEAN", "Boolean"}, {"NUMERIC", "Numeric"},
    };
    // MySQL's TINYINT(1) reads as TINYINT: its display width tells the truth value.
    if (vn::equal(vn::type_name(column_type), "TINYINT") &&
        vn::equal(vn::getattr(column_type, "display_width"_n, py::none()), py::int_(1))) {
        return py::str("Boolean");
    }
    py::object text = py::str(column_type).attr("upper"_n)();
    if (!vn::truth(is_primary) && (vn::contains(text, "NUMERIC") || vn::contains(text, "DECIMAL"))) {
        return py::str("Numeric");
    }
    for (auto [sql, sa] : sa_types) {
        if (vn::equal(text, sql)) return py::str(sa);
    }
    return py::none();
}

py::list get_database_columns(py::object self) {
    py::list keys, linked, others;
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("is_primary"_n))) {
            keys.append(column);
        } else if (vn::truth(column.attr("foreign_key"_n))) {
            linked.append(column);
        } else {
            others.append(column);
        }
    }
    return keys + linked + others;
}

// The key columns, and whether the key is one integer column, which the
// identifier factory or the database fills in.
py::list key_columns(py::handle self) {
    py::list keys;
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("is_primary"_n))) keys.append(column);
    }
    return keys;
}

bool has_integer_key(py::object self) {
    py::list keys = key_columns(self);
    return py::len(keys) == 1 && vn::equal(keys[0].attr("type"_n), "int");
}

// A key column whose value the caller gives on a new row: one that refers to
// another row (it takes that row's key), one that stands in for a missing
// primary key, or an integer key that the database is known not to number and
// that is no 64-bit key for the identifier factory.
bool key_given_by_caller(py::object column) {
    if (!vn::truth(column.attr("is_primary"_n))) return false;
    if (vn::truth(column.attr("foreign_key"_n))) return true;
    if (filled_by_database(column)) return false;
    py::object autoincrement = column.attr("autoincrement"_n);
    if (vn::truth(column.attr("stand_in_key"_n))) return !autoincrement.is(py::bool_(true));
    return vn::equal(column.attr("type"_n), "int") && autoincrement.is(py::bool_(false)) &&
           !vn::equal(column.attr("sa_type"_n), "BigInteger");
}

// The input fields: a key of several columns, of another type, or one that the
// caller gives is among them; a column that only the database writes is not.
py::list get_base_columns(py::object self) {
    py::object left_out = self.attr("_default_field"_n);
    bool generated_key = has_integer_key(self);
    py::list result;
    for (py::handle column : columns_of(self)) {
        if (vn::contains(left_out, column.attr("name"_n)) || vn::truth(column.attr("read_only"_n))) continue;
        bool key = vn::truth(column.attr("is_primary"_n));
        if (key && generated_key && !key_given_by_caller(py::reinterpret_borrow<py::object>(column))) continue;
        result.append(column);
    }
    return result;
}

py::list get_response_columns(py::object self) {
    py::object left_out = self.attr("_default_response_field"_n);
    py::list result;
    for (py::handle column : columns_of(self)) {
        if (!vn::contains(left_out, column.attr("name"_n))) result.append(column);
    }
    return result;
}

py::object get_comment(py::object self) {
    if (!vn::truth(self.attr("support_schema"_n))) return py::str("");
    py::object comment = self.attr("inspector"_n).attr("get_table_comment"_n)(self.attr("table_or_view_name"_n),
                                                                          self.attr("schema_name"_n));
    return comment[py::str("text")];
}

// The module name of a table: its name, or the nearest name that Python can
// import and that is no package marker ("__init__" becomes "init").
py::object get_file_name(py::str table_or_view_name) {
    if (!vn::truth(table_or_view_name.attr("isidentifier"_n)())) return table_or_view_name;
    py::object text = plain_identifier(table_or_view_name, "t");
    if (vn::truth(G["keyword"].attr("iskeyword"_n)(text))) text = text + py::str("_");
    return text;
}

// The class name: the parts between underscores capitalised and joined; "T" in
// front of one that Python cannot use or that the module imports.
py::object get_class_name(py::object self, py::str table_or_view_name) {
    py::list parts;
    for (py::handle part : self.attr("_get_file_name"_n)(table_or_view_name).attr("split"_n)("_")) {
        parts.append(part.attr("capitalize"_n)());
    }
    py::object name = joined("", parts);
    if (vn::truth(name.attr("isidentifier"_n)()) && !usable_name(name)) {
        name = G["unicodedata"].attr("normalize"_n)("NFKC", py::str("T") + name);
    }
    return name;
}

// ---- foreign-key links --------------------------------------------------------------

py::list get_child_foreign_keys(py::object self, py::object parent_foreign_keys) {
    py::list result;
    py::object table = self.attr("table_or_view_name"_n);
    for (py::handle key : parent_foreign_keys) {
        if (vn::equal(key[py::str("table_name")], table)) result.append(G["copy"].attr("copy"_n)(key));
    }
    return result;
}

void add_child_columns(py::object self, py::object foreign_key) { self.attr("child_columns"_n).attr("append"_n)(foreign_key); }

// A link of another table's key (or of a key referring to its own table) that refers to this table.
py::object parent_link(py::handle self, py::handle key) {
    py::object table = key[py::str("table_name")], referred_table = key[py::str("referred_table")];
    return G["MetaForeignColumn"](
        py::arg("schema_name") = self.attr("schema_name"_n), py::arg("alias_index") = key[py::str("alias_index")],
        py::arg("constrained_table") = table, py::arg("constrained_class") = self.attr("_get_class_name"_n)(table),
        py::arg("constrained_column") = first(key[py::str("constrained_columns")]),
        py::arg("constrained_name") = self.attr("_get_file_name"_n)(table), py::arg("referred_table") = referred_table,
        py::arg("referred_class") = self.attr("_get_class_name"_n)(referred_table),
        py::arg("referred_column") = first(key[py::str("referred_columns")]),
        py::arg("referred_name") = self.attr("_get_file_name"_n)(referred_table), **link_names(key));
}

py::list get_parent_columns(py::object self, py::object parent_foreign_keys) {
    py::list result;
    py::object table = self.attr("table_or_view_name"_n);
    for (py::handle column : columns_of(self)) {
        for (py::handle key : parent_foreign_keys) {
            if (vn::equal(column.attr("name"_n), first(key[py::str("referred_columns")])) &&
                vn::equal(table, key[py::str("referred_table")])) {
                result.append(parent_link(self, key));
            }
        }
    }
    return result;
}

// ---- import lines ----------------------------------------------------------------------

py::str import_line(const char* module, py::handle names) { return vn::str("from ", module, " import ", joined(", ", names)); }

// The names that the annotation of a column's field is made of.
py::list annotation_names(py::handle column) {
    py::object unquoted = G["re"].attr("sub"_n)(R"("(?:[^"\\]|\\.)*")", "", py::str(column.attr("type"_n)));
    return G["re"].attr("findall"_n)(R"(\w+)", unquoted);
}

// The date and time classes that the annotations name. The current-time
// factories of the field lines read datetime.now(), so the datetime class comes
// with any field that has one; an aware one (a plain datetime annotation also
// stores aware values, and a time of day with a time zone) reads it in UTC, with
// timezone.
py::object get_import_datetime(py::object self) {
    py::list names;
    bool clock = false, aware = false;
    for (py::handle column : columns_of(self)) {
        for (py::handle name : annotation_names(column)) {
            for (const char* known : {"datetime", "date", "time", "timedelta"}) {
                if (vn::equal(name, known)) add_once(names, name);
            }
        }
        if (!vn::truth(column.attr("now_factory"_n))) continue;
        py::object type = column.attr("type"_n);
        bool zoned_time = vn::equal(type, "time") && vn::contains(py::str(column.attr("sa_type"_n)), "timezone=True");
        clock = true;
        aware = aware || zoned_time || vn::equal(type, "datetime") || vn::equal(type, "AwareDatetime");
    }
    if (clock) add_once(names, py::str("datetime"));
    if (aware) add_once(names, py::str("timezone"));
    return py::len(names) > 0 ? py::object(import_line("datetime", names)) : py::object(py::str(""));
}

// pydantic's date-time annotations that tell naive from aware values.
py::object get_import_pydantic(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        for (py::handle name : annotation_names(column)) {
            if (vn::equal(name, "AwareDatetime") || vn::equal(name, "NaiveDatetime")) add_once(names, name);
        }
    }
    names.attr("sort"_n)();
    return py::len(names) > 0 ? py::object(import_line("pydantic", names)) : py::object(py::str(""));
}

py::object get_import_decimal(py::object self) {
    py::list lines;
    for (py::handle column : columns_of(self)) {
        py::object type = column.attr("type"_n);
        if (vn::equal(type, "Decimal")) add_once(lines, py::str("from decimal import Decimal"));
        if (vn::contains(type, "uuid.")) add_once(lines, py::str("import uuid"));
    }
    return joined("\n", lines);
}

bool parent_of_other_class(py::handle self) {
    for (py::handle link : self.attr("parent_columns"_n)) {
        if (is_other_class(self, link.attr("constrained_class"_n))) return true;
    }
    return false;
}

py::object get_import_type(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        py::object own = py::reinterpret_borrow<py::object>(column);
        // a key that the database numbers is optional on a new row
        bool numbered_key = vn::truth(column.attr("is_primary"_n)) && vn::equal(column.attr("type"_n), "int") &&
                            !key_given_by_caller(own);
        if (optional_field(own) || numbered_key) add_once(names, py::str("Optional"));
        py::object link = column.attr("foreign_key"_n);
        if (vn::truth(link) && is_other_class(self, link.attr("referred_class"_n))) add_once(names, py::str("TYPE_CHECKING"));
        if (vn::contains(annotation_names(column), "Any")) add_once(names, py::str("Any"));
        if (vn::contains(annotation_names(column), "Literal")) add_once(names, py::str("Literal"));
    }
    if (parent_of_other_class(self)) add_once(names, py::str("TYPE_CHECKING"));
    return py::len(names) > 0 ? py::object(import_line("typing", names)) : py::object(py::str(""));
}

bool is_composite(py::handle key) { return py::len(key[py::str("constrained_columns")]) > 1; }

// One line per module of the column types and column arguments, sqlalchemy's first.
py::object get_import_sqlalchemy(py::object self) {
    py::list modules = new_list({"sqlalchemy"});
    py::dict names;
    names["sqlalchemy"] = py::list();
    auto add_name = [&](py::object module, py::object name) {
        if (!vn::contains(names, module)) {
            modules.append(module);
            names[module] = py::list();
        }
        py::list own = names[module];
        add_once(own, name);
    };
    py::str sqlalchemy("sqlalchemy");
    for (py::handle column : columns_of(self)) {
        py::object sa_type = column.attr("sa_type"_n);
        py::object imports = column.attr("sa_imports"_n);
        if (imports.is_none() && vn::truth(sa_type)) {
            add_name(sqlalchemy, vn::contains(sa_type, "Numeric") ? py::object(py::str("Numeric")) : sa_type);
        } else if (!imports.is_none()) {
            for (py::handle pair : imports) add_name(pair[py::int_(0)], pair[py::int_(1)]);
        }
        py::object generated = column.attr("generated"_n);
        if (vn::truth(generated)) add_name(sqlalchemy, generated.attr("partition"_n)("(")[py::int_(0)]);
        if (vn::truth(column.attr("server_default"_n))) add_name(sqlalchemy, py::str("TextClause"));
    }
    for (py::handle key : self.attr("_child_foreign_keys"_n)) {
        if (is_composite(key)) add_name(sqlalchemy, py::str("ForeignKeyConstraint"));
    }
    py::list lines;
    for (py::handle module : modules) {
        py::list own = names[module];
        if (py::len(own) > 0) lines.append(vn::str("from ", module, " import ", joined(", ", own)));
    }
    return joined("\n", lines);
}

py::object get_import_sqlmodel(py::object self) {
    py::list names = new_list({"SQLModel", "Field"});
    if (any_column_has_link(self) || vn::truth(self.attr("parent_columns"_n))) names.append(py::str("Relationship"));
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
        py::object link = column.attr("foreign_key"_n);
        if (!vn::truth(link) || !is_other_class(self, link.attr("referred_class"_n))) continue;
        add_once(lines, vn::str("    from .", link.attr("referred_name"_n), " import ", link.attr("referred_class"_n)));
    }
    py::object parents = self.attr("parent_columns"_n);
    if (vn::truth(parents)) {
        add_once(lines, header);
        for (py::handle link : parents) {
            if (!is_other_class(self, link.attr("constrained_class"_n))) continue;
            add_once(lines, vn::str("    from .", link.attr("constrained_name"_n), " import ", link.attr("constrained_class"_n)));
        }
    }
    return py::len(lines) < 2 ? py::object(py::str("")) : py::object(joined("\n", lines));
}

// The modules of the linked classes, imported when this one is: the mappers of a
// schema configure only when every class that a relationship names is loaded.
// A module that imports this one back finds it in the import system already.
py::object get_related_modules(py::object self) {
    py::list names;
    for (py::handle column : columns_of(self)) {
        py::object link = column.attr("foreign_key"_n);
        if (vn::truth(link) && is_other_class(self, link.attr("referred_class"_n))) add_once(names, link.attr("referred_name"_n));
    }
    for (py::handle link : self.attr("parent_columns"_n)) {
        if (is_other_class(self, link.attr("constrained_class"_n))) add_once(names, link.attr("constrained_name"_n));
    }
    py::list lines;
    for (py::handle name : names) lines.append(vn::str("from . import ", name, " as _", name, "  # noqa: F401"));
    return joined("\n", lines);
}

py::list get_entity_imports(py::object self) {
    py::list lines;
    for (const char* operation : {"_get_import_datetime", "_get_import_decimal", "_get_import_type"}) {
        py::object line = self.attr(operation)();
        if (vn::truth(line)) lines.append(line);
    }
    if (py::len(lines) > 0) lines.append(py::str(""));
    bool third_party = false;
    for (const char* operation : {"_get_import_pydantic", "_get_import_sqlalchemy"}) {
        py::object line = self.attr(operation)();
        if (!vn::truth(line)) continue;
        lines.append(line);
        third_party = true;
    }
    if (third_party) lines.append(py::str(""));
    lines.append(self.attr("get_import_sqlmodel"_n)());
    lines.append(self.attr("get_import_varnolith_core"_n)());
    lines.append(self.attr("_get_import_foreign_key"_n)());
    py::object related = self.attr("_get_related_modules"_n)();
    if (vn::truth(related)) lines.append(related);
    py::object block = self.attr("_get_foreign_key"_n)();
    if (vn::truth(block)) lines.append(block);
    return lines;
}

// The text of an f-string literal whose value is "schema.table.column", the
// schema being that of the generated registry: a foreign key's target.
py::object foreign_target(py::object table, py::object column) {
    py::object literal = quoted(vn::str(table, ".", column));
    py::object body = literal[py::slice(1, -1, 1)].attr("replace"_n)("{", "{{").attr("replace"_n)("}", "}}");
    return vn::str("f\"{get_foreign_schema()}", body, "\"");
}

// The text of __table_args__; the comment is written as a string literal. A
// foreign key over several columns is one constraint of the table, which its
// relationship joins on.
py::object get_table_args(py::object self) {
    self.attr("init_file"_n).attr("schema_name"_n) = self.attr("schema_name"_n);
    py::list entries = new_list({"\"schema\": get_table_schema()"});
    py::object comment = self.attr("comment"_n);
    if (vn::truth(comment)) entries.append(vn::str("\"comment\": ", quoted(comment)));
    py::str mapping = vn::str("{", joined(", ", entries), "}");
    py::list constraints;
    for (py::handle key : self.attr("_child_foreign_keys"_n)) {
        if (!is_composite(key)) continue;
        py::list targets;
        for (py::handle column : key[py::str("referred_columns")]) {
            targets.append(foreign_target(key[py::str("referred_table")], py::reinterpret_borrow<py::object>(column)));
        }
        constraints.append(vn::str("ForeignKeyConstraint(", quoted(G["list"](key[py::str("constrained_columns")])), ", [",
                                   joined(", ", targets), "])"));
    }
    if (py::len(constraints) == 0) return mapping;
    return vn::str("(", joined(", ", constraints), ", ", mapping, ")");
}

// The settings of the input and reply models: binary values travel as base64
// text (a value of an unknown type may be binary too).
py::object get_model_config(py::object self) {
    for (py::handle column : columns_of(self)) {
        if (vn::truth(column.attr("unknown_type"_n)) || vn::contains(annotation_names(column), "bytes")) {
            return py::str("{\"ser_json_bytes\": \"base64\", \"val_json_bytes\": \"base64\"}");
        }
    }
    return py::str("");
}

}  // namespace

VN_MODULE(relmodel, m) {
    G.bind(m);
    m.import("copy");
    m.import("dataclasses");
    m.import("json");
    m.import("importlib");
    m.import("keyword");
    m.import("unicodedata");
    m.from("builtins", {"dir", "frozenset", "list", "set", "tuple", "vars"});
    m.from("sqlmodel", {"SQLModel"});
    m.from("varnolith_core.schemas.response", {"BaseResponse"});
    m.import("inspect");
    m.from("datetime", {"datetime"});
    m.import("re");
    m.from("sqlalchemy.types", {"DateTime", "TypeEngine"});
    m.from("typing", {"Optional"});
    m.from("sqlalchemy.engine.reflection", {"Inspector"});
    m.from("varnolith_core.generate.linkmodel", {"MetaForeignColumn"});
    m.from("varnolith_core.generate.cellmodel", {"MetaColumn"});
    m.from("varnolith_core.generate.pkgmarker", {"MetaInitFile"});
    m.from("sqlalchemy", {"text"});
    m.from("sqlalchemy.exc", {"DBAPIError"});
    m.from("varnolith_core.tools.attrsieve", {"GeometryText"});

    vn::class_ table(m, "MetaTable");
    table.doc("表 元数据");
    table.attr("_default_field", new_list({"create_by", "create_at", "update_by", "update_at", "tenant_id"}));
    table.attr("_default_response_field", new_list({"tenant_id"}));
    // comment lines of the table's keys to tables of other schemas, set by the schema walk
    table.attr("outside_keys", py::tuple());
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
    table.method("_get_import_pydantic", "(self) -> str", get_import_pydantic);
    table.method("_get_import_type", "(self) -> str", get_import_type);
    table.method("get_import_varnolith_core", "(self) -> str", get_import_varnolith_core);
    table.method("_get_entity_imports", "(self) -> 'list[str]'", get_entity_imports);
    table.method("_get_table_args", "(self) -> str", get_table_args);
    table.method("_get_import_foreign_key", "(self) -> str", get_import_foreign_key);
    table.method("_get_foreign_key", "(self) -> str", get_foreign_key);
    table.method("_get_related_modules", "(self) -> str", get_related_modules);
    table.method("get_model_config", "(self) -> str", get_model_config);
    table.staticmethod("_foreign_target", "(table: str, column: str) -> str", foreign_target);
    table.method("_set_stand_in_key", "(self, columns: 'list[MetaColumn]', unique_sets: list) -> None",
                 set_stand_in_key);
    table.staticmethod("_filled_by_database", "(column: MetaColumn) -> bool", filled_by_database);
    table.staticmethod("_optional_field", "(column: MetaColumn) -> bool", optional_field);
    table.method("_describe_column_type", "(self, column_type: 'TypeEngine', is_primary: 'bool') -> tuple",
                 describe_column_type);
    table.method("has_integer_key", "(self) -> bool", has_integer_key);
    table.staticmethod("_key_given_by_caller", "(column: MetaColumn) -> bool", key_given_by_caller);
    table.method("_name_fields", "(self, columns: 'list[MetaColumn]') -> None", name_fields);
    table.staticmethod("get_field_names", "(names: list) -> 'list[str]'", get_field_names);
    table.staticmethod("_unique_field_name", "(name: str, taken: set) -> str", unique_field_name);
    table.method("get_import_sqlmodel", "(self) -> str", get_import_sqlmodel);
    table.method("_get_import_sqlalchemy", "(self) -> str", get_import_sqlalchemy);
    table.method("_add_child_columns", "(self, foreign_key: MetaForeignColumn) -> None", add_child_columns);
    table.method("_get_parent_columns", "(self, parent_foreign_keys: 'list') -> 'list[MetaForeignColumn]'",
                 get_parent_columns);
    table.method("_get_child_foreign_keys", "(self, parent_foreign_keys: 'list') -> list", get_child_foreign_keys);
    table.decorate(G["dataclasses"].attr("dataclass"_n));
    py::object cls = table.finish();
    cls.attr("get_sa_type"_n).attr("__doc__"_n) =
        py::str("根据 column_type 类型获取 sql_type 对应的 SQLAlchemy 作为sa_type 给SQLModel");
}
