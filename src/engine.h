// Engine: runs registered processes by name under their contracts.
#pragma once

#include "binding/ref.h"

namespace quarl {

struct Engine {
    static PyTypeObject* type();
};

}  // namespace quarl
