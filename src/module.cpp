// The module: its single-phase init, the owner-interpreter check and the
// class table in registration order.
#include "binding/errors.h"
#include "binding/text.h"
#include "delta.h"
#include "engine.h"
#include "fsm.h"
#include "guards.h"
#include "messages.h"
#include "structures/structures.h"
#include "zones.h"

#include <atomic>
#include <cstdint>

namespace quarl {

namespace {

// One exported class. The name is used three times: as the attribute on the module, as the entry
// in __all__ and in the error text. The getter is only an address here, so no Python type is made
// before the import runs.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*get)();
};

// Registration order is part of the module's surface (__all__).
constexpr ClassEntry class_table[] = {
    {"Engine", &Engine::type},

    {"Transaction", &Transaction::type},

    {"ContextGuard", &ContextGuard::type},

    {"ContextZone", &context_zone_type},

    {"TrackedList", &TrackedList::type},
    {"TrackedDict", &TrackedDict::type},
    {"FrozenList", &FrozenList::type},
    {"FrozenDict", &FrozenDict::type},

    {"StateMachine", &StateMachine::type},
};

// Interpreter ids are never negative, so -1 can stand for "not claimed yet". The claim is not
// undone when an import fails; the same interpreter may simply try again.
std::atomic<std::int64_t> owner_interpreter{-1};
// Set only after every class has been added, so a failed import leaves it null and the next one
// starts afresh.
PyObject* module_cell = nullptr;  // owned for the life of the process

// Must have static storage, since the module object keeps pointing to it. The doc pointer may come
// from data() because that view covers a whole literal, which ends in a nul.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quarl_core",
    msg::module_doc.data(),
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Returns the type, or replaces a Python failure by a RuntimeError that names the class and has
// the first error as its __cause__.
PyTypeObject* class_type(const ClassEntry& entry) {
    try {
        return entry.get();
    } catch (const PythonError& failed) {
        // The caught error goes back to the interpreter first, so that it can be fetched as one
        // exception object. Fetching also clears it, which leaves the calls below free to run
        // without a pending error.
        failed.restore();
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        Ref error = require(PyObject_CallOneArg(
            PyExc_RuntimeError, make_str(msg::class_init_failed(entry.name)).get()));
        // SetCause and SetRaisedException both steal the reference they are given, hence the two
        // release() calls.
        PyException_SetCause(error.get(), cause.release());
        PyErr_SetRaisedException(error.release());
        throw PythonError();
    }
}

// Returns a new reference to the module's __all__, made on the first call and found again on later
// ones.
Ref all_list(PyObject* module) {
    PyObject* existing = nullptr;
    // Negative means an error; a missing attribute is no error and just leaves `existing` null.
    if (PyObject_GetOptionalAttrString(module, "__all__", &existing) < 0) throw_pending();
    if (existing) return Ref::steal(existing);
    Ref fresh = require(PyList_New(0));
    require_status(PyObject_SetAttrString(module, "__all__", fresh.get()));
    return fresh;
}

void initialize(PyObject* module) {
    for (const ClassEntry& entry : class_table) {
        PyTypeObject* type = class_type(entry);
        Ref all = all_list(module);
        Ref name = make_str(entry.name);
        // Fails, for instance, when __all__ is not a list.
        if (PyList_Append(all.get(), name.get()) < 0) {
            PyErr_Clear();
            throw InternalFailure{std::string(msg::append_all_failed)};
        }
        require_status(
            PyObject_SetAttrString(module, entry.name, reinterpret_cast<PyObject*>(type)));
    }
}

Ref init_module() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) throw_pending();
    std::int64_t expected = -1;
    // The first import swaps -1 for its id. Later the swap fails and `expected` receives the
    // stored id: with owner 0, a repeat from interpreter 0 passes and interpreter 1 is refused.
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        raise(PyExc_ImportError, msg::subinterpreters_unsupported);
    }
    // A repeated import gets the same module object, with no second pass over the class table.
    if (module_cell) return Ref::borrow(module_cell);
    Ref module = require(PyModule_Create2(&module_def, 1013));
    initialize(module.get());
    // The copy adds a second reference, which the cell keeps; the first goes to the caller.
    module_cell = Ref(module).release();
    return module;
}

}  // namespace

}  // namespace quarl

// The interpreter finds this function by name: PyInit_ plus the module name, so it must change
// together with the name in module_def.
PyMODINIT_FUNC PyInit_quarl_core(void) {
    return quarl::call_object([] { return quarl::init_module(); });
}
