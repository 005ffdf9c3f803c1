/*
 * Parses a Python-style signature text such as "(a, /, b: int = 0, *, c: 'str') -> Any" into a
 * list of params, filling each {} placeholder in an annotation, a default or the return annotation
 * from `objects`, taken in order. Splitting at ',', '=', ':' and ')' looks only at top-level text,
 * so separators inside brackets or quoted strings are kept. Each parameter gets its kind from the
 * '/', '*' and '**' markers, an interned name and, for a builtin annotation, an exact type to
 * check and whether None passes. A final pass checks the order of defaults, counts positional
 * parameters and records where *args and **kwargs sit. Errors throw std::invalid_argument, which
 * quotes the whole signature text.
 */
#include "signature.hpp"

#include <cctype>
#include <stdexcept>

namespace vn::detail {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_signature(std::string_view python_signature, const std::string& why) {
    throw std::invalid_argument("native signature '" + std::string(python_signature) + "': " + why);
}

// Splits `s` at each top-level `sep` (outside brackets and quotes).
std::vector<std::string_view> split_top(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == sep && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == ')' || c == '}') {
            --depth;
        }
    }
    // The last piece is always pushed, so text without `sep` gives one part: the whole text.
    parts.push_back(s.substr(start));
    return parts;
}

// Position of the first top-level `sep`, or npos.
size_t find_top(std::string_view s, char sep) {
    auto parts = split_top(s, sep);
    // The first part's length is the separator's position: "a, b" split at ',' gives "a" and " b",
    // so the result is 1.
    return parts.size() == 1 ? std::string_view::npos : parts[0].size();
}

struct object_source {
    const std::vector<py::object>& objects;
    size_t next = 0;
    std::string_view python_signature;
    // Placeholders are filled in the order the parse calls take, one object per {}.
    py::object take() {
        if (next >= objects.size()) bad_signature(python_signature, "more {} placeholders than objects");
        return objects[next++];
    }
};

// Only literal defaults are read. In quoted strings only \n and \t become control characters, and
// any other escaped character is kept as is. Numbers try an integer first and then a float: "3"
// gives int 3, and "1e3" stops strtoll at 'e', so strtod gives 1000.0.
py::object parse_default(std::string_view text, object_source& src) {
    if (text == "{}") return src.take();
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    if (text == "...") return py::ellipsis();
    if (text == "()") return py::tuple();
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char c = text[i];
            // The bound keeps the closing quote from being taken as an escaped character.
            if (c == '\\' && i + 2 < text.size()) {
                char n = text[++i];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
                out += c;
            }
        }
        return py::str(out);
    }
    std::string s(text);
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The parse counts only if it consumed the whole text.
    if (end && *end == '\0' && !s.empty()) return py::int_(v);
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0' && !s.empty()) return py::float_(d);
    bad_signature(src.python_signature, "unsupported default '" + s + "'");
}

// Only these six names give an exact type to check; any other annotation checks nothing.
PyTypeObject* builtin_type(std::string_view name) {
    if (name == "str") return &PyUnicode_Type;
    if (name == "int") return &PyLong_Type;
    if (name == "bytes") return &PyBytes_Type;
    if (name == "dict") return &PyDict_Type;
    if (name == "list") return &PyList_Type;
    if (name == "tuple") return &PyTuple_Type;
    return nullptr;
}

// "Optional[int]" gives PyLong_Type with None allowed; "Optional[float]" allows None but checks no
// type.
void derive_check(param& p, std::string_view annotation) {
    constexpr std::string_view optional = "Optional[";
    if (annotation.starts_with(optional) && annotation.ends_with("]")) {
        p.exact = builtin_type(trim(annotation.substr(optional.size(), annotation.size() - optional.size() - 1)));
        p.none_ok = true;
    } else {
        p.exact = builtin_type(annotation);
    }
    if (p.default_ && p.default_.is_none()) p.none_ok = true;
}

}  // namespace

signature signature::parse(std::string_view python_signature, const std::vector<py::object>& objects) {
    signature sig;
    object_source src{objects, 0, python_signature};
    std::string_view s = trim(python_signature);
    if (s.empty() || s.front() != '(') bad_signature(python_signature, "must start with '('");
    // The ')' is searched for in the text after '(', so its index is relative to s.substr(1). For
    // "(a) -> int", close is 1, inner is "a", and rest (from close + 2) is "-> int". A ')' at top
    // level is matched as the separator before it can lower the depth.
    size_t close = find_top(s.substr(1), ')');
    if (close == std::string_view::npos) bad_signature(python_signature, "no closing ')'");
    std::string_view inner = s.substr(1, close);
    std::string_view rest = trim(s.substr(close + 2));
    if (!rest.empty() && !rest.starts_with("->")) bad_signature(python_signature, "unexpected text after ')'");

    bool keyword_only = false;
    if (!trim(inner).empty()) {
        for (std::string_view raw : split_top(inner, ',')) {
            std::string_view item = trim(raw);
            if (item.empty()) bad_signature(python_signature, "empty parameter");
            // '/' makes every parameter so far positional-only, and n_posonly records their count.
            if (item == "/") {
                for (auto& p : sig.params) p.kind = param_kind::positional_only;
                sig.n_posonly = static_cast<Py_ssize_t>(sig.params.size());
                continue;
            }
            if (item == "*") {
                keyword_only = true;
                continue;
            }
            param p;
            if (item.starts_with("**")) {
                p.kind = param_kind::var_keyword;
                item.remove_prefix(2);
            } else if (item.starts_with("*")) {
                p.kind = param_kind::var_positional;
                item.remove_prefix(1);
                // As in Python, parameters after *args are keyword-only.
                keyword_only = true;
            } else {
                p.kind = keyword_only ? param_kind::keyword_only : param_kind::positional_or_keyword;
            }
            std::string_view annotation, default_text;
            // The default is split off before the annotation, so "x: int = 3" gives the name "x",
            // the annotation "int" and the default "3".
            size_t eq = find_top(item, '=');
            if (eq != std::string_view::npos) {
                default_text = trim(item.substr(eq + 1));
                item = trim(item.substr(0, eq));
            }
            size_t colon = find_top(item, ':');
            if (colon != std::string_view::npos) {
                annotation = trim(item.substr(colon + 1));
                item = trim(item.substr(0, colon));
                if (annotation == "{}") {
                    // The annotation's placeholder is taken before the default's, in the order
                    // they appear in the text.
                    p.annotation = src.take();
                } else if (annotation.size() >= 2 && (annotation.front() == '\'' || annotation.front() == '"') &&
                           annotation.back() == annotation.front()) {
                    // a quoted annotation is kept as text and checks nothing
                    p.annotation = py::str(std::string(annotation.substr(1, annotation.size() - 2)));
                    // Clearing the annotation makes the parse skip derive_check for it.
                    annotation = {};
                } else {
                    p.annotation = py::str(std::string(annotation));
                }
            }
            if (eq != std::string_view::npos) p.default_ = parse_default(default_text, src);
            p.name = std::string(item);
            PyObject* interned = PyUnicode_InternFromString(p.name.c_str());
            if (!interned) throw py::error_already_set();
            p.pyname = py::reinterpret_steal<py::object>(interned);
            if (!annotation.empty() && annotation != "{}") derive_check(p, annotation);
            // A None default lets None pass even without an Optional annotation.
            if (p.default_ && p.default_.is_none()) p.none_ok = true;
            sig.params.push_back(std::move(p));
        }
    }

    if (!rest.empty()) {
        std::string_view ret = trim(rest.substr(2));
        // The return annotation's placeholder comes after all the parameters', matching the text
        // order.
        sig.return_annotation = ret == "{}" ? src.take() : py::str(std::string(ret));
    }

    bool seen_default = false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const param& p = sig.params[i];
        switch (p.kind) {
            case param_kind::positional_only:
            case param_kind::positional_or_keyword:
                if (p.default_) seen_default = true;
                else if (seen_default) bad_signature(python_signature, "parameter without default follows parameter with default");
                ++sig.n_positional;
                break;
            case param_kind::var_positional: sig.var_positional = static_cast<Py_ssize_t>(i); break;
            case param_kind::var_keyword: sig.var_keyword = static_cast<Py_ssize_t>(i); break;
            case param_kind::keyword_only: break;
        }
    }
    // Every object must have been used by a placeholder.
    if (src.next != objects.size()) bad_signature(python_signature, "more objects than {} placeholders");
    return sig;
}

}  // namespace vn::detail
