// DataService: create, read, update and delete one row of any table model
// class through the caller's asynchronous session, and the first row that
// matches column conditions.
//
// Two layers: the primitives (db_insert, db_get, db_update, db_delete) work
// inside the caller's transaction and report a missing row as None or False;
// the public operations (create, read, update, delete) raise
// DataNotFoundException for a missing row, commit when auto_commit is true and
// convert the row with response_class. Every operation reaches the others
// through the class it was invoked on, so a derived service may redefine them.
//
// `query` answers a structured query request with a list, a page and its total,
// or a tree; `_get_select` and `_get_select_count` build its statements.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// The field values of an input: a dictionary as it is, a model's explicitly set fields.
py::object field_values(py::object input) {
    if (py::isinstance<py::dict>(input)) return input;
    return input.attr("model_dump")(py::arg("exclude_unset") = true);
}

bool given(py::handle response_class) { return !response_class.is_none(); }

// ---- schema and key helpers ------------------------------------------------------

// SQLite knows no schemas: a table met through a SQLite session loses its schema,
// for the rest of the process.
void reset_schema(py::object db, py::object db_model_class) {
    if (vn::equal(db.attr("bind").attr("dialect").attr("name"), "sqlite")) {
        db_model_class.attr("__table__").attr("schema") = py::none();
    }
}

// The primary key's column name, the list of names of a composite key, or None.
py::object get_primary_key_name(py::object, py::object model_class) {
    py::list names;
    for (py::handle column : model_class.attr("__table__").attr("primary_key").attr("columns")) {
        names.append(column.attr("name"));
    }
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

[[noreturn]] void raise_data_not_found(py::object cls, py::int_ primary_id, py::object model_class, py::str message) {
    py::object primary_field = cls.attr("get_primary_key_name")(model_class);
    py::str prefix = vn::truth(message) ? message : py::str("数据不存在");
    py::object class_name = model_class.attr("__name__");
    py::str text = vn::str(prefix, "「", class_name, "」,请确认 primary_id 真实存在");
    vn::raise(G["DataNotFoundException"](py::arg("message") = text, py::arg("model_class") = class_name,
                                         py::arg("primary_field") = primary_field,
                                         py::arg("primary_id") = primary_id));
}

// ---- primitives: no commit, no refresh, a missing row is None or False -------------

py::object db_insert(py::object cls, py::object db, py::object db_model_class, py::object create_model) {
    cls.attr("_reset_schema")(db, db_model_class);
    py::object row = db_model_class.attr("model_validate")(field_values(create_model));
    G["TenantManager"].attr("set_field_with_user_and_tenant")(row);
    G["check_column_values"](db, db_model_class, row);
    db.attr("add")(row);
    return row;
}

vn::coro<> db_get(py::object cls, py::object db, py::int_ primary_id, py::object db_model_class) {
    cls.attr("_reset_schema")(db, db_model_class);
    if (!vn::truth(G["key_in_range"](db, db_model_class, primary_id))) co_return py::none();  // no row has it
    py::object row = co_await db.attr("get")(db_model_class, primary_id);
    G["TenantManager"].attr("check_permission")(row);
    co_return row;
}

vn::coro<> db_update(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                     py::object update_model) {
    py::object row = co_await cls.attr("db_get")(db, primary_id, py::arg("db_model_class") = model_class);
    if (row.is_none()) co_return py::none();
    py::object values = field_values(update_model);
    G["check_column_values"](db, model_class, values);
    for (py::handle item : values.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::setattr(row, pair[0], pair[1]);
    }
    G["TenantManager"].attr("set_field_with_user_and_tenant")(row);
    db.attr("add")(row);
    co_return row;
}

vn::coro<bool> db_delete(py::object cls, py::object db, py::int_ primary_id, py::object db_model_class) {
    py::object row = co_await cls.attr("db_get")(db, primary_id, py::arg("db_model_class") = db_model_class);
    if (row.is_none()) co_return false;
    co_await db.attr("delete")(row);
    co_return true;
}

// ---- public operations ----------------------------------------------------------------

vn::coro<> create(py::object cls, py::object db, py::object model_class, py::object create_model,
                  py::object response_class, py::object auto_commit) {
    py::object row = cls.attr("db_insert")(db, py::arg("db_model_class") = model_class,
                                           py::arg("create_model") = create_model);
    if (vn::truth(auto_commit)) {
        co_await db.attr("commit")();
        co_await db.attr("refresh")(row);
    }
    // The table class itself as response class gives the row, not a copy.
    if (given(response_class) && vn::truth(vn::ne(response_class, model_class))) {
        co_return response_class.attr("model_validate")(row);
    }
    co_return row;
}

vn::coro<> read_(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                py::object response_class) {
    py::object row = co_await cls.attr("db_get")(db, primary_id, py::arg("db_model_class") = model_class);
    if (row.is_none()) cls.attr("_raise_data_not_found_exception")(primary_id, model_class, "要读取的数据不存在");
    if (given(response_class)) co_return response_class.attr("model_validate")(row);
    co_return row;
}

vn::coro<> update(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                  py::object update_model, py::object response_class, py::object auto_commit) {
    py::object row = co_await cls.attr("db_update")(db, primary_id, py::arg("model_class") = model_class,
                                                    py::arg("update_model") = update_model);
    if (row.is_none()) cls.attr("_raise_data_not_found_exception")(primary_id, model_class, "要更新的数据不存在");
    if (vn::truth(auto_commit)) {
        co_await db.attr("commit")();
        co_await db.attr("refresh")(row);
    }
    if (given(response_class)) co_return response_class.attr("model_validate")(row);
    co_return row;
}

vn::coro<bool> delete_(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                       py::object auto_commit) {
    py::object deleted = co_await cls.attr("db_delete")(db, primary_id, py::arg("db_model_class") = model_class);
    if (!vn::truth(deleted)) cls.attr("_raise_data_not_found_exception")(primary_id, model_class, "要删除的数据不存在");
    if (vn::truth(auto_commit)) co_await db.attr("commit")();
    co_return true;
}

// ---- column query -----------------------------------------------------------------------

// One expression as it is; a sequence of expressions joined by and_, in order.
py::object conjunction(py::object condition) {
    if (py::isinstance(condition, G["ColumnElement"])) return condition;
    return G["and_"](*py::tuple(condition));
}

vn::coro<> query_columns(py::object cls, py::object db, py::object model_class, py::object condition) {
    cls.attr("_reset_schema")(db, model_class);
    py::object where = G["TenantManager"].attr("apply_tenant_condition")(
        py::arg("db_model") = model_class, py::arg("conditions") = conjunction(condition));
    py::object statement = G["select"](model_class).attr("where")(where);
    py::object result = co_await db.attr("exec")(statement);
    co_return result.attr("first")();
}

// ---- request-driven queries ------------------------------------------------------------

py::object builder() { return G["QueryBuilder"]; }

py::object tenant_condition_of(py::handle model_class) {
    return G["TenantManager"].attr("get_tenant_condition")(py::arg("db_model") = model_class);
}

// The request's conditions, which carry the tenant condition in front; without
// conditions, the tenant condition alone (or no filter at all).
py::object filtered(py::object statement, py::object query, py::object model_class) {
    if (!query.attr("type").is_none() && !query.attr("conditions").is_none()) {
        return statement.attr("where")(builder().attr("get_where")(query, model_class));
    }
    py::object tenant = tenant_condition_of(model_class);
    return tenant.is_none() ? statement : statement.attr("where")(tenant);
}

// The tree's child relationship loaded with the rows, its children kept to the
// user's tenant as well.
py::object with_children(py::object statement, py::object model_class, py::object field_children) {
    py::object children_field = builder().attr("get_relationship")(model_class, field_children);
    statement = statement.attr("options")(G["selectinload"](children_field));
    py::object child_model = children_field.attr("mapper").attr("class_");
    py::object tenant = tenant_condition_of(child_model);
    if (tenant.is_none()) return statement;
    return statement.attr("options")(G["with_loader_criteria"](child_model, tenant));
}

py::tuple get_select(py::object, py::object query, py::object model_class) {
    builder().attr("check_query_request")(query);
    bool tree = vn::equal(query.attr("format"), "tree");

    py::object selected_fields = py::list();
    py::object statement = py::none();
    if (!tree && vn::truth(query.attr("fields"))) {
        selected_fields = builder().attr("get_fields")(query, model_class);
        // Rows of the selected columns, a single column too: select() of one column
        // would give bare values, which the shaping reads by position.
        if (vn::truth(selected_fields)) statement = G["Select"](*selected_fields);
    }
    if (statement.is_none()) statement = G["select"](model_class);

    statement = filtered(statement, query, model_class);
    if (vn::truth(query.attr("orderby"))) {
        for (py::handle term : builder().attr("get_order_by")(query, model_class)) {
            statement = statement.attr("order_by")(term);
        }
    }
    py::object page = query.attr("page"), size = query.attr("size");
    if (!tree && vn::truth(page) && vn::truth(size)) {
        statement = statement.attr("offset")((page - py::int_(1)) * size);
    }
    if (vn::truth(size)) statement = statement.attr("limit")(size);

    py::object options = query.attr("tree");
    if (vn::truth(options) && tree && vn::truth(options.attr("field_children"))) {
        statement = with_children(statement, model_class, options.attr("field_children"));
    }
    return py::make_tuple(selected_fields, statement);
}

// Counts what the row statement's filter admits, before offset and limit.
py::object get_select_count(py::object, py::object query, py::object model_class) {
    py::object statement = G["select"](G["func"].attr("count")()).attr("select_from")(model_class);
    return filtered(statement, query, model_class);
}

// selected_fields, statement = pair: the statement, or the ValueError of Python's unpacking.
py::object statement_of(py::handle pair) {
    py::tuple items(py::reinterpret_borrow<py::object>(pair));
    if (items.size() > 2) vn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2) {
        vn::raise(PyExc_ValueError, vn::str("not enough values to unpack (expected 2, got ", items.size(), ")"));
    }
    return items[1];
}

py::object value_or(py::object value, int fallback) { return vn::truth(value) ? value : py::int_(fallback); }

// A page costs two statements on the caller's session: the rows, then the count.
// Every name of the request is checked against the table and the response class
// before any statement is built.
vn::coro<> query_(py::object cls, py::object db, py::object query, py::object model_class,
                  py::object response_class) {
    cls.attr("_reset_schema")(db, model_class);
    builder().attr("check_query_request")(query);
    builder().attr("check_query_names")(query, model_class, response_class);
    builder().attr("check_query_values")(query, model_class, db.attr("bind").attr("dialect").attr("name"));
    py::object statement = statement_of(cls.attr("_get_select")(query, py::arg("model_class") = model_class));
    py::object result = co_await db.attr("exec")(statement);
    py::object rows = result.attr("all")();

    py::object format = query.attr("format");
    if (vn::equal(format, "page")) {
        py::object shaped = builder().attr("build_list")(query.attr("fields"), rows, model_class, response_class);
        py::object count = cls.attr("_get_select_count")(query, py::arg("model_class") = model_class);
        py::object paging = G["Paging"](py::arg("page") = value_or(query.attr("page"), 1),
                                        py::arg("size") = value_or(query.attr("size"), 100),
                                        py::arg("rows") = shaped);
        py::object counted = co_await db.attr("exec")(count);
        paging.attr("set_total")(counted.attr("one")());
        co_return paging;
    }
    if (vn::equal(format, "list")) {
        co_return builder().attr("build_list")(query.attr("fields"), rows, model_class, response_class);
    }
    co_return builder().attr("build_tree")(rows, py::arg("query") = query, py::arg("model_class") = model_class,
                                           py::arg("response_class") = response_class);
}

}  // namespace

VN_MODULE(crudhub, m) {
    G.bind(m);
    m.from("sqlalchemy", {"ColumnElement"});
    m.from("sqlmodel", {"and_", "func", "select"});
    m.from("sqlmodel.sql.expression", {"Select"});
    m.from("sqlalchemy.orm", {"selectinload", "with_loader_criteria"});
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.exception.faultkinds", {"DataNotFoundException"});
    m.from("varnolith_core.tools.realmguard", {"TenantManager"});
    m.from("varnolith_core.tools.filtercraft", {"QueryBuilder"});
    m.from("varnolith_core.tools.attrsieve", {"check_column_values", "key_in_range"});
    m.from("varnolith_core.schemas.query_request", {"QueryRequest"});
    m.from("varnolith_core.schemas.element", {"Paging"});

    vn::class_ service(m, "DataService");
    service.doc("通用数据服务：任意表模型的增删改查与按列条件查询，带租户隔离、提交控制与数据未找到异常");
    service.classmethod("db_insert",
                        "(cls, db: AsyncSession, *, db_model_class: 'Type[SQLModelDB]', "
                        "create_model: 'SQLModelCreate | dict[str, Any]') -> SQLModelDB",
                        db_insert);
    service.classmethod("create",
                        "(cls, db: AsyncSession, *, model_class: 'Type[SQLModelDB]', "
                        "create_model: 'SQLModelCreate | dict[str, Any]', "
                        "response_class: 'Type[SQLModelResponse]' = None, auto_commit: bool = True) "
                        "-> SQLModelDB | SQLModelResponse",
                        create);
    service.classmethod("db_get",
                        "(cls, db: AsyncSession, primary_id: int, *, db_model_class: 'Type[SQLModelDB]') "
                        "-> SQLModelDB | None",
                        db_get);
    service.classmethod("read",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "response_class: 'Type[SQLModelResponse]' = None) -> SQLModelDB | SQLModelResponse",
                        read_);
    service.classmethod("db_update",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "update_model: 'SQLModelUpdate | dict[str, Any]') -> SQLModelDB | None",
                        db_update);
    service.classmethod("update",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "update_model: 'SQLModelUpdate | dict[str, Any]', "
                        "response_class: 'Type[SQLModelResponse]' = None, auto_commit: bool = True) "
                        "-> SQLModelDB | SQLModelResponse",
                        update);
    service.classmethod("db_delete",
                        "(cls, db: AsyncSession, primary_id: int, *, db_model_class: 'Type[SQLModelDB]') -> bool",
                        db_delete);
    service.classmethod("delete",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "auto_commit: bool = True) -> bool",
                        delete_);
    service.classmethod("query_columns",
                        "(cls, db: AsyncSession, *, model_class: 'Type[SQLModelDB]', "
                        "condition: 'Union[List[ColumnElement], ColumnElement, Any]') -> SQLModelDB",
                        query_columns);
    service.classmethod("get_primary_key_name", "(cls, model_class: 'type[SQLModelDB]') -> Union[str, list[str], None]",
                        get_primary_key_name);
    service.classmethod("_raise_data_not_found_exception",
                        "(cls, primary_id: int, model_class: 'Type[SQLModelDB]', message: str) -> NoReturn",
                        raise_data_not_found);
    service.staticmethod("_reset_schema", "(db: AsyncSession, db_model_class: 'Type[SQLModelDB]') -> None",
                         reset_schema);
    service.classmethod("query",
                        "(cls, db: AsyncSession, query: QueryRequest, *, model_class: 'Type[SQLModelDB]', "
                        "response_class: 'Type[SQLModelResponse]') -> Paging | List[Dict[str, Any]]",
                        query_);
    service.classmethod("_get_select",
                        "(cls, query: QueryRequest, *, model_class: 'Type[SQLModelDB]') -> Tuple[List[Any], Select]",
                        get_select);
    service.classmethod("_get_select_count", "(cls, query: QueryRequest, model_class: 'Type[SQLModelDB]') -> Select",
                        get_select_count);
    service.finish();
}
