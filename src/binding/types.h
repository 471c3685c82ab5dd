// Making classes from type specs, and the instance life cycle shared by all
// of them: C++ state placed after the object header, GC hooks, dealloc.
#pragma once

#include "binding/errors.h"

#include <new>
#include <type_traits>
#include <utility>

namespace quarl {

enum class Subclassing { Refused, Allowed };

// Creates a class named "builtins.<name>": module "builtins", no instance
// dict, no weak references. `slots` ends with {0, nullptr}; a class holding
// references passes `gc` so its traverse/clear take part in cycle collection.
PyTypeObject* create_type(const char* qualified_name, int basicsize, bool gc,
                          Subclassing subclassing, PyType_Slot* slots);

// A process-wide cell that holds one class, made on first use and never cleared.
class TypeCell {
public:
    template <class Make>
    PyTypeObject* get(Make&& make) {
        if (!type_) type_ = make();
        return type_;
    }

private:
    PyTypeObject* type_ = nullptr;
};

// Instances are `struct X { PyObject_HEAD; State state; }`; State is a C++
// object with traverse(visit, arg) and clear() when it holds references.
template <class Obj>
auto& state_of(PyObject* self) noexcept {
    return reinterpret_cast<Obj*>(self)->state;
}

template <class Obj, class State>
Ref new_instance(PyTypeObject* type, State&& state) {
    static_assert(std::is_nothrow_move_constructible_v<std::decay_t<State>>);
    PyObject* raw = type->tp_alloc(type, 0);
    if (!raw) throw_pending();
    using Target = std::decay_t<decltype(reinterpret_cast<Obj*>(raw)->state)>;
    new (&reinterpret_cast<Obj*>(raw)->state) Target(std::forward<State>(state));
    return Ref::steal(raw);
}

template <class Obj>
void destroy_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    using State = std::decay_t<decltype(reinterpret_cast<Obj*>(self)->state)>;
    reinterpret_cast<Obj*>(self)->state.~State();
    type->tp_free(self);
    Py_DECREF(type);
}

// The tp_dealloc of every class; it is the slot itself, so that the trashcan
// recognises it (a Python subclass's own dealloc brackets it instead).
template <class Obj>
void dealloc_instance(PyObject* self) noexcept {
    if (!PyType_IS_GC(Py_TYPE(self))) {
        destroy_instance<Obj>(self);
        return;
    }
    // The trashcan parks objects in their collector links: untracked first.
    PyObject_GC_UnTrack(self);
    // The state can hold the next link of a long chain of instances; past a
    // bounded depth the rest is freed later from a shallower frame.
    Py_TRASHCAN_BEGIN(self, dealloc_instance<Obj>)
    destroy_instance<Obj>(self);
    Py_TRASHCAN_END
}

template <class Obj>
int traverse_instance(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return reinterpret_cast<Obj*>(self)->state.traverse(visit, arg);
}

template <class Obj>
int clear_instance(PyObject* self) noexcept {
    reinterpret_cast<Obj*>(self)->state.clear();
    return 0;
}

// Method tables store every function as PyCFunction; the interpreter casts it
// back to the real signature named by the flags before calling it.
template <class Fn>
PyCFunction method_pointer(Fn* fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <class Fn>
void* slot_pointer(Fn* fn) noexcept {
    return reinterpret_cast<void*>(fn);
}

}  // namespace quarl
