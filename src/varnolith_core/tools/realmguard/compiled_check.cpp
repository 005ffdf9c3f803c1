// Where the tenant condition landed, read on the compiled statement.
//
// The loader criteria are SQLAlchemy's to place; what it placed is checked where it
// compiles the statement (once per statement shape: the compiled form is cached,
// and so is this verdict with it). Every time a table of tenants' data is written
// into a FROM (of a SELECT at any depth, a CTE, an UPDATE, its FROM, a DELETE, its
// USING) of a statement that carries the criteria, the conditions of that FROM's
// own level must keep its rows to the tenant: a term `tenant_id = :tenant` of that
// table (or alias) in the WHERE, in the ON of an inner join over it, or in the ON
// of an outer join whose optional side holds it; a joined subclass's table is kept
// by its key's join to a kept table of its base. Else the statement is refused
// before it runs.
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

// The terms of a condition joined by AND (through parentheses).
void conjuncts(py::handle condition, py::list& out) {
    if (condition.is_none()) return;
    py::object term = py::reinterpret_borrow<py::object>(condition);
    while (py::isinstance(term, G["Grouping"])) term = term.attr("element"_n);
    if (py::isinstance(term, G["BooleanClauseList"]) && py::object(term.attr("operator"_n)).is(G["operators"].attr("and_"_n))) {
        for (py::handle part : term.attr("clauses"_n)) conjuncts(part, out);
        return;
    }
    out.append(term);
}

// An element as written, not its annotated or cloned copy.
py::object plain(py::handle element) { return element.attr("_deannotate"_n)().attr("_de_clone"_n)(); }

// Whether `target` lies within the FROM `node`; the terms of the ON clauses on the
// way that keep its rows go to `out`.
bool lies_within(py::handle node, py::handle target, py::list& out) {
    if (py::isinstance(node, G["FromGrouping"])) return lies_within(node.attr("element"_n), target, out);
    if (py::isinstance(node, G["Join"])) {
        bool full = vn::truth(node.attr("full"_n)), outer = vn::truth(node.attr("isouter"_n));
        for (bool right : {false, true}) {
            py::list below;
            if (!lies_within(node.attr(right ? "right" : "left"), target, below)) continue;
            if (!full && (!outer || right)) conjuncts(node.attr("onclause"_n), below);
            for (py::handle term : below) out.append(term);
            return true;
        }
        return false;
    }
    return plain(node).is(target);
}

bool is_tenant_parameter(py::handle value) {
    py::object inner = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(inner, G["Cast"])) inner = inner.attr("clause"_n);
    return py::isinstance(inner, G["BindParameter"]) && py::object(inner.attr("callable"_n)).is(G["_bound_tenant"]);
}

// The FROM (deannotated) a column expression is a column of, or None.
py::object from_of(py::handle side) {
    py::object table = vn::getattr(side, "table"_n, py::none());
    return table.is_none() ? table : plain(table);
}

// `or_(:tenant IS NULL, link.tenant_id = :tenant)`: the term of a link table's join, which
// with a tenant bound (the criteria's case) is its equality.
bool keeps_any(py::handle term, py::handle occurrence) {
    bool kept = false;
    for (py::handle part : term.attr("clauses"_n)) {
        if (keeps(part, occurrence)) {
            kept = true;
            continue;
        }
        if (!py::isinstance(part, G["BinaryExpression"]) || !py::object(part.attr("operator"_n)).is(G["operators"].attr("is_"_n)) ||
            !is_tenant_parameter(part.attr("left"_n))) {
            return false;
        }
    }
    return kept;
}

// A term `occurrence.tenant_id = :tenant`.
bool keeps(py::handle term, py::handle occurrence) {
    if (py::isinstance(term, G["BooleanClauseList"]) && py::object(term.attr("operator"_n)).is(G["operators"].attr("or_"_n))) {
        return keeps_any(term, occurrence);
    }
    if (!py::isinstance(term, G["BinaryExpression"]) || !py::object(term.attr("operator"_n)).is(G["operators"].attr("eq"_n))) return false;
    py::object left = term.attr("left"_n), right = term.attr("right"_n);
    for (auto [column, value] : {std::pair{left, right}, std::pair{right, left}}) {
        if (!is_tenant_parameter(value)) continue;
        if (!vn::equal(vn::getattr(column, "name"_n, py::none()), "tenant_id")) continue;
        if (from_of(column).is(occurrence)) return true;
    }
    return false;
}

// Whether the key column `own` of a joined subclass's table refers to `other`.
bool refers_to(py::handle own, py::handle other) {
    py::object targets = plain(other).attr("proxy_set"_n);
    for (py::handle column : plain(own).attr("proxy_set"_n)) {
        if (!vn::truth(vn::getattr(column, "primary_key"_n, py::bool_(false)))) continue;
        for (py::handle key : vn::getattr(column, "foreign_keys"_n, py::set())) {
            py::object target;
            try {
                target = key.attr("column"_n);
            } catch (py::error_already_set& e) {
                if (!e.matches(G["NoReferenceError"])) throw;
                continue;
            }
            for (py::handle candidate : targets) {
                if (candidate.is(target)) return true;
            }
        }
    }
    return false;
}

// The terms that keep the rows of `occurrence` at the level of a compiler's stack entry.
py::list level_terms(py::handle entry, py::handle occurrence) {
    py::list terms;
    py::object level = entry[py::str("selectable")];
    conjuncts(vn::getattr(level, "whereclause"_n, py::none()), terms);
    py::object state = entry.attr("get"_n)("compile_state");
    py::list froms(state.is_none() ? py::list() : py::list(vn::getattr(state, "froms"_n, py::list())));
    py::object subject = vn::getattr(level, "table"_n, py::none());
    if (!subject.is_none()) froms.append(subject);
    for (py::handle from : froms) {
        if (lies_within(from, occurrence, terms)) break;
    }
    return terms;
}

bool kept_in(py::handle occurrence, int kind, const py::list& terms, py::handle entry, int depth) {
    for (py::handle term : terms) {
        if (keeps(term, occurrence)) return true;
    }
    if (kind != 2 || depth > 4) return false;
    // a joined subclass's table: its key's join to a kept table of its base
    for (py::handle term : terms) {
        if (!py::isinstance(term, G["BinaryExpression"]) || !py::object(term.attr("operator"_n)).is(G["operators"].attr("eq"_n))) continue;
        py::object left = term.attr("left"_n), right = term.attr("right"_n);
        for (auto [own, other] : {std::pair{left, right}, std::pair{right, left}}) {
            if (!from_of(own).is(occurrence)) continue;
            py::object base = from_of(other);
            if (base.is_none() || base.is(occurrence) || !refers_to(own, other)) continue;
            py::object table = py::isinstance(base, G["TableClause"]) ? base : plain(base.attr("element"_n));
            int base_kind = tenant_table_kind(table);
            if (base_kind && kept_in(base, base_kind, level_terms(entry, base), entry, depth + 1)) return true;
        }
    }
    return false;
}

// Whether the statement a compiler compiles carries the criteria: it runs with isolation.
bool carries_criteria(py::handle compiler) {
    py::object statement = vn::getattr(compiler, "statement"_n, py::none());
    PyObject* own = G["_own_criteria"].ptr();
    for (py::handle option : vn::getattr(statement, "_with_options"_n, py::tuple())) {
        if (PyDict_Contains(own, option.ptr()) == 1) return true;
    }
    return false;
}

// The compiler's visit of a Table (the extension hook of every dialect's compiler).
py::object check_occurrence(py::object element, py::object compiler, py::dict arguments) {
    // a statement run with no user bound: every table with tenants it reads is noted (reads_tenant_tables)
    py::object reads = G["_tenant_reads"].attr("get"_n)();
    if (!reads.is_none() && tenant_table_kind(plain(element))) reads.attr("append"_n)(element.attr("name"_n));
    if (vn::truth(arguments.attr("get"_n)("asfrom")) && vn::hasattr(compiler, "stack"_n) && carries_criteria(compiler)) {
        py::object table = plain(element);
        int kind = tenant_table_kind(table);
        py::list stack = compiler.attr("stack"_n);
        if (kind && py::len(stack)) {
            py::object alias = arguments.attr("get"_n)("enclosing_alias");
            py::object occurrence = table;
            if (!alias.is_none() && plain(alias.attr("element"_n)).is(table)) occurrence = plain(alias);
            py::object entry = stack[py::int_(-1)];
            if (!kept_in(occurrence, kind, level_terms(entry, occurrence), entry, 0)) {
                py::object level = entry[py::str("selectable")];
                refuse_statement(vn::str("表 ", table.attr("name"_n), " 在 ", py::type::of(level).attr("__name__"_n),
                                         " 中的一处没有租户条件"));
            }
        }
    }
    return compiler.attr("visit_table"_n)(element, **arguments);
}

}  // namespace realmguard
