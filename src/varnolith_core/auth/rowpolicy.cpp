// AuthDataRule: the data rule of one protected route: its method, a pattern of
// its path, and the role, action and object that its checks ask about.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// A path parameter of a route template, with or without a converter: {name} or {name:conv}.
constexpr const char* PARAMETER = R"(\{(\w+)(?::[^}]+)?})";

// "/users/{user_id:int}" -> "/users/(?P<user_id>[^/]+)$": every path parameter,
// with or without a converter, matches one non-empty segment, and the literal
// text between parameters matches only itself ("/a.b" never matches "/axb");
// the pattern is anchored at the end of the path only.
py::object convert_path_to_regex(py::str path) {
    py::object re = G["re"];
    // literal, name, literal, name, ..., literal
    py::list pieces = re.attr("split"_n)(PARAMETER, path);
    py::list parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        parts.append(i % 2 == 0 ? py::str(re.attr("escape"_n)(pieces[i])) : vn::str("(?P<", pieces[i], ">[^/]+)"));
    }
    parts.append("$");
    return re.attr("compile"_n)(py::str("").attr("join"_n)(parts));
}

}  // namespace

VN_MODULE(rowpolicy, m) {
    G.bind(m);
    m.import("re");
    m.from("dataclasses", {"dataclass"});

    py::object text = vn::import("builtins").attr("str"_n);
    py::dict fields;
    fields["method"] = text;
    fields["pattern"] = G["re"].attr("Pattern"_n);
    fields["data_role"] = text;
    fields["data_act"] = text;
    fields["data_obj"] = text;

    vn::class_ rule(m, "AuthDataRule");
    rule.doc("路由数据规则：请求方法、路径正则，以及角色、操作与对象");
    rule.attr("__annotations__", fields);
    rule.staticmethod("convert_path_to_regex", "(path: str) -> Pattern", convert_path_to_regex);
    rule.decorate(G["dataclass"]);
    rule.finish();
}
