// MetaForeignColumn: one foreign-key link between two tables, with the naming
// rules that turn table and column names into the names of relationship
// attributes in generated code.
#include <vn/vn.hpp>

#include <utility>

namespace py = pybind11;

namespace {

// English words whose plural no ending rule gives, looked up in lower case; a
// word that is one of these plurals already stays as it is.
constexpr std::pair<const char*, const char*> irregular_plurals[] = {
    {"person", "people"},       {"child", "children"},   {"man", "men"},           {"woman", "women"},
    {"foot", "feet"},           {"tooth", "teeth"},      {"mouse", "mice"},        {"goose", "geese"},
    {"ox", "oxen"},             {"criterion", "criteria"}, {"phenomenon", "phenomena"}, {"datum", "data"},
    {"analysis", "analyses"},   {"thesis", "theses"},    {"crisis", "crises"},     {"index", "indices"},
    {"matrix", "matrices"},     {"vertex", "vertices"},  {"focus", "foci"},
};

// Words whose plural is the word itself.
constexpr const char* unchanging_words[] = {"sheep", "fish", "deer", "information", "equipment", "feedback"};

bool starts_with(py::handle text, const char* prefix) { return vn::truth(text.attr("startswith"_n)(prefix)); }

bool ends_with(py::handle text, const char* suffix) { return vn::truth(text.attr("endswith"_n)(suffix)); }

// text[start:stop]
py::object slice(py::handle text, py::object start, py::object stop) {
    return text[py::slice(std::move(start), std::move(stop), py::none())];
}

py::object drop_first(py::handle text, int count) { return slice(text, py::int_(count), py::none()); }

// The English plural of one word. The endings are compared in lower case, and a
// word in capitals gets its plural in capitals.
py::object make_plural_entity(py::object entity_name) {
    py::object lower = entity_name.attr("lower"_n)();
    bool capitals = vn::truth(entity_name.attr("isupper"_n)());
    auto cased = [&](py::object plural) { return capitals ? plural.attr("upper"_n)() : plural; };
    for (auto [word, plural] : irregular_plurals) {
        if (vn::equal(lower, word) || vn::equal(lower, plural)) return cased(py::str(plural));
    }
    for (const char* word : unchanging_words) {
        if (vn::equal(lower, word)) return entity_name;
    }
    // the word without its last `drop` characters, followed by `suffix`
    auto ending = [&](int drop, const char* suffix) -> py::object {
        py::object stem = drop > 0 ? slice(entity_name, py::none(), py::int_(-drop)) : entity_name;
        return stem + cased(py::str(suffix));
    };
    for (const char* sibilant : {"ss", "us", "as", "x", "sh", "ch", "zz"}) {
        if (ends_with(lower, sibilant)) return ending(0, "es");
    }
    if (ends_with(lower, "is")) return ending(2, "es");  // analysis, axis
    if (ends_with(lower, "s")) return entity_name;       // a plural already: orders, items
    if (ends_with(lower, "iz")) return ending(0, "zes"); // quiz
    if (ends_with(lower, "z")) return ending(0, "es");
    if (ends_with(lower, "y") && py::len(lower) >= 2 && !vn::contains(py::str("aeiou"), lower[py::int_(-2)])) {
        return ending(1, "ies");
    }
    if (ends_with(lower, "ife")) return ending(2, "ves");  // knife, wife
    for (const char* soft : {"lf", "eaf", "oaf"}) {
        if (ends_with(lower, soft)) return ending(1, "ves");  // shelf, leaf, loaf; but staffs, chiefs
    }
    return ending(0, "s");
}

// The collection name of a table's rows: its name without the t_ and v_
// prefixes, the word after the last underscore made plural.
py::object get_plural_name(py::object self, py::object source) {
    if (starts_with(source, "t_")) source = drop_first(source, 2);
    if (starts_with(source, "v_")) source = drop_first(source, 2);
    py::tuple parts = source.attr("rpartition"_n)("_");
    py::object head = parts[0], word = parts[2];
    if (!vn::truth(parts[1])) head = word;  // no underscore: head and word are the whole text
    py::str prefix = vn::equal(head, word) ? py::str("") : py::str(head + py::str("_"));
    return prefix + self.attr("_make_plural_entity"_n)(word);
}

// The attribute name of the row a foreign-key column refers to: the column
// name without its "_id".
py::object get_property_name(py::str source) {
    return ends_with(source, "_id") ? slice(source, py::none(), py::int_(-3)) : py::object(source);
}

}  // namespace

VN_MODULE(linkmodel, m) {
    m.import("dataclasses");

    vn::class_ link(m, "MetaForeignColumn");
    link.doc(" 外键 元数据");
    py::dict fields;
    for (const char* name : {"schema_name", "alias_index", "constrained_table", "constrained_class",
                             "constrained_column", "constrained_name", "referred_table", "referred_class",
                             "referred_column", "referred_name"}) {
        fields[py::str(name)] = py::str("str");
    }
    // The names that the schema walk gives a link: the attribute names of its two
    // relationships and of the two columns that it joins, and of every column of a
    // key over several columns. Empty: the naming rules below, and the column names.
    for (const char* name : {"property_name", "plural_name", "constrained_field", "referred_field"}) {
        fields[py::str(name)] = py::str("str");
        link.attr(name, py::str(""));
    }
    for (const char* name : {"constrained_fields", "referred_fields"}) {
        fields[py::str(name)] = py::str("tuple");
        link.attr(name, py::tuple());
    }
    link.attr("__annotations__", fields);
    link.method("get_plural_name", "(self, source: 'str') -> str", get_plural_name);
    link.staticmethod("get_property_name", "(source: str) -> str", get_property_name);
    link.staticmethod("_make_plural_entity", "(entity_name: 'str') -> str", make_plural_entity);
    link.decorate(m.get("dataclasses").attr("dataclass"_n));
    link.finish();
}
