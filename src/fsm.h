// StateMachine: event-driven transitions over a definition dictionary.
#pragma once

#include "binding/ref.h"

namespace quarl {

struct StateMachine {
    static PyTypeObject* type();
};

}  // namespace quarl
