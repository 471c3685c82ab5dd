// The process registry: one map from process name to callable, shared by
// every engine in the program.
#pragma once

#include "binding/ref.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarl {

// Stores `func` under `name`. A callable registered before under the same
// name is released only after the registry is unlocked, so its finaliser may
// use the registry itself.
void register_process(std::string name, Ref func);

// One engine's last successful lookup: valid while the registry has not
// changed since, so that the callable, which the registry keeps alive until
// it is replaced, may be held borrowed.
struct ProcessLookup {
    std::string name;
    // The exact str that asked for `name`, if one did: asking by the same
    // object again needs no comparison of the texts.
    Ref asked_by;
    PyObject* func = nullptr;
    std::uint64_t generation = 0;  // 0: empty
};

// New ref to the callable registered under `name`, the UTF-8 of the str
// `name_str` (borrowed), or null when there is none: from `last` while that
// is valid, else from the map, and then a found callable becomes `last`.
Ref get_process(PyObject* name_str, std::string_view name, ProcessLookup& last);

}  // namespace quarl
