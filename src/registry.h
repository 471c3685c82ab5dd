// The process registry: one map from process name to callable, shared by
// every engine in the program.
#pragma once

#include "binding/ref.h"

#include <string>
#include <string_view>

namespace quarl {

// Stores `func` under `name`. A callable registered before under the same
// name is released only after the registry is unlocked, so its finaliser may
// use the registry itself.
void register_process(std::string name, Ref func);

// New ref to the callable registered under `name`, or null when there is none.
// Allocates nothing.
Ref get_process(std::string_view name);

}  // namespace quarl
