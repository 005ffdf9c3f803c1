// What an extension module of the package includes.
#pragma once
#include "api.hpp"
#include "classes.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "ops.hpp"
#include "text.hpp"

// "name"_n in every module
using namespace vn::literals;
