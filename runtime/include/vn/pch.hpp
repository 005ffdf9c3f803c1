// The heavy headers every translation unit needs, compiled once.
#pragma once
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
