// The four views over lists and dictionaries: FrozenList, FrozenDict,
// TrackedList, TrackedDict. In-module constructors for the guard and for the
// views themselves (no argument checks: the caller already holds the right
// kinds of objects).
#pragma once

#include "binding/ref.h"

#include <string>

namespace quarl {

struct FrozenList {
    static PyTypeObject* type();
    // `list` passes PyList_Check.
    static Ref create(PyObject* list);
};

struct FrozenDict {
    static PyTypeObject* type();
    // `dict` passes PyDict_Check.
    static Ref create(PyObject* dict);
};

struct TrackedList {
    static PyTypeObject* type();
    // `list` passes PyList_Check; `tx` is a Transaction.
    static Ref create(PyObject* list, PyObject* tx, std::string path);
};

struct TrackedDict {
    static PyTypeObject* type();
    // `dict` passes PyDict_Check; `tx` is a Transaction.
    static Ref create(PyObject* dict, PyObject* tx, std::string path);
};

}  // namespace quarl
