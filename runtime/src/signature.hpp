// Internal: the parsed Python signature of a native function.
#pragma once
#include "vn/api.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vn::detail {

enum class param_kind : unsigned char { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct param {
    std::string name;
    py::object pyname;      // interned
    param_kind kind;
    py::object default_;    // null: no default
    py::object annotation;  // null: none
    PyTypeObject* exact = nullptr;  // the exact-type check, if any
    bool none_ok = false;
};

struct signature {
    std::vector<param> params;
    py::object return_annotation;  // null: none
    Py_ssize_t n_positional = 0;   // positional-only and positional-or-keyword
    Py_ssize_t n_posonly = 0;
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;

    static signature parse(std::string_view python_signature, const std::vector<py::object>& objects);
};

}  // namespace vn::detail
