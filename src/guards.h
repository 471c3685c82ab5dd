// ContextGuard: the checked view of the context handed to a process.
#pragma once

#include "binding/ref.h"

#include <string>
#include <vector>

namespace quarl {

struct ContextGuard {
    static PyTypeObject* type();
    // A top-level guard (empty path prefix). Takes over the lists. In strict
    // mode an input naming a control-plane section is refused with
    // PermissionError and nothing is built.
    static Ref new_internal(PyObject* target, std::vector<std::string> inputs,
                            std::vector<std::string> outputs, PyObject* tx, bool is_admin,
                            bool strict_mode);
};

}  // namespace quarl
