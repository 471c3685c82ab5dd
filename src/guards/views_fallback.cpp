// Weak stand-ins for the view constructors, so the guard links before the
// views are part of the module; the views' own definitions replace them.
#include "structures/structures.h"

#include "binding/errors.h"
#include "messages.h"

namespace quarl {

namespace {
[[noreturn]] void views_missing() { throw InternalFailure{std::string(msg::guard_views_missing)}; }
}  // namespace

[[gnu::weak]] Ref FrozenList::create(PyObject*) { views_missing(); }
[[gnu::weak]] Ref FrozenDict::create(PyObject*) { views_missing(); }
[[gnu::weak]] Ref TrackedList::create(PyObject*, PyObject*, std::string) { views_missing(); }
[[gnu::weak]] Ref TrackedDict::create(PyObject*, PyObject*, std::string) { views_missing(); }

}  // namespace quarl
