// Pieces shared by the four views: their instance states and the helpers for
// nesting, text, iteration and the pickling state of the tracked views.
#pragma once

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/ref.h"
#include "binding/text.h"
#include "binding/types.h"
#include "delta.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::views {

// A frozen view: the container it shows, nothing else.
struct FrozenState {
    BorrowFlag borrow;
    Ref data;

    int traverse(visitproc visit, void* arg) const { return data.visit(visit, arg); }
    void clear() noexcept { Ref old = std::move(data); }
};

// A tracked view: its container, the transaction that records its changes
// and the context path of the container.
struct TrackedState {
    BorrowFlag borrow;
    Ref data;
    Ref tx;
    std::string path;

    int traverse(visitproc visit, void* arg) const {
        if (int r = data.visit(visit, arg)) return r;
        return tx.visit(visit, arg);
    }
    void clear() noexcept {
        Ref old_data = std::move(data);
        Ref old_tx = std::move(tx);
    }
};

// The container of a view; a view emptied by the cycle collector refuses to
// work instead of reading a null field. Borrowed.
[[noreturn]] void refuse_cleared();
inline PyObject* data_of(const Ref& data) {
    if (!data) refuse_cleared();
    return data.get();
}
// The transaction of a tracked view, held for the caller.
inline Ref tx_of(const TrackedState& state) {
    if (!state.tx) refuse_cleared();
    return state.tx;
}

// True for the values of built-in plain types, which no view wraps; lets
// the hot paths skip the type-name query.
inline bool plainly_unwrapped(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type ||
           type == &PyBool_Type || value == Py_None;
}

// Whether a value is wrapped: List or Dict by the exact type name, else Other.
inline ExactKind container_kind(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyList_Type) return ExactKind::List;
    if (type == &PyDict_Type) return ExactKind::Dict;
    if (plainly_unwrapped(value)) return ExactKind::Other;
    ExactKind kind = exact_kind(value);
    return kind == ExactKind::List || kind == ExactKind::Dict ? kind : ExactKind::Other;
}

// frozen_nested past its test for plain values; takes any value. New ref.
Ref frozen_nested_slow(Ref value);

// Frozen nesting: an exact "list" or "dict" becomes a frozen view over the
// same object; anything else is handed back itself. New ref.
inline Ref frozen_nested(Ref value) {
    // Plain values first: the usual element, and never a container.
    if (plainly_unwrapped(value.get())) return value;
    return frozen_nested_slow(std::move(value));
}

// A tracked view over `shadow` for a value of kind List or Dict; the shadow
// must be a list or dict (a subclass included). New ref.
Ref tracked_nested(ExactKind kind, PyObject* shadow, PyObject* tx, std::string path);

// What calling the container's own `__iter__` gives. New ref.
Ref iterate(PyObject* data);

// "<prefix>" + str(data) + "<suffix>"; never fails on str().
Ref str_of(PyObject* data, Lossy mode, std::string_view prefix = {}, std::string_view suffix = {});

// Item index conversion for argument `name`: a signed 64-bit integer.
std::int64_t index_arg_slow(const char* name, PyObject* index);
// The value of an exact int that fits a machine word, read in place.
inline std::optional<std::int64_t> small_index(PyObject* index) noexcept {
    if (PyLong_CheckExact(index)) {
        auto* number = reinterpret_cast<PyLongObject*>(index);
        if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number);
    }
    return std::nullopt;
}
inline std::int64_t index_arg(const char* name, PyObject* index) {
    if (auto small = small_index(index)) return *small;
    return index_arg_slow(name, index);
}

// The tuple (data, tx, path) of __getstate__ and __getnewargs__. New ref.
Ref state_tuple(const TrackedState& state);

// The constructor of a tracked view over a container of `kind` (List or
// Dict): data, tx and path converted in turn. New ref.
Ref tracked_new(const Signature<3>& sig, ExactKind kind, PyObject* args, PyObject* kwargs);

// __setstate__: replaces data, tx and path in turn from `state`, each at
// once, so a failure leaves the earlier ones replaced. `kind` is the
// view's container, List or Dict.
void set_state(TrackedState& state, PyObject* state_arg, ExactKind kind);

// Appends the entry of `kind` made of `args` to the view's transaction,
// taken for just that append. The view's hold on the transaction is enough:
// no Python code runs during the append.
template <class Kind, class... Args>
void record(const TrackedState& state, Kind kind, Args&&... args) {
    if (!state.tx) refuse_cleared();
    TransactionHold::take_internal(state.tx.get()).append(kind, std::forward<Args>(args)...);
}

// Slots that all four views answer the same way from their container, taking
// the view shared: the length (the container's stored size), membership (the
// dict's own storage, or the list type's containment) and iteration (the
// container's own __iter__).
inline Py_ssize_t list_size(PyObject* data) noexcept { return PyList_GET_SIZE(data); }
inline Py_ssize_t dict_size(PyObject* data) noexcept { return PyDict_GET_SIZE(data); }

template <class Obj, Py_ssize_t (*size)(PyObject*)>
Py_ssize_t length_slot(PyObject* self) noexcept {
    return boundary(
        [&]() -> Py_ssize_t {
            auto& state = state_of<Obj>(self);
            auto shared = SharedBorrow::take(state.borrow);
            return size(data_of(state.data));
        },
        -1);
}

template <class Obj, int (*contains)(PyObject*, PyObject*)>
int contains_slot(PyObject* self, PyObject* item) noexcept {
    return boundary(
        [&] {
            auto& state = state_of<Obj>(self);
            auto shared = SharedBorrow::take(state.borrow);
            return require_status(contains(data_of(state.data), item));
        },
        -1);
}

template <class Obj>
PyObject* iter_slot(PyObject* self) noexcept {
    return call_object([&] {
        auto& state = state_of<Obj>(self);
        auto shared = SharedBorrow::take(state.borrow);
        return iterate(data_of(state.data));
    });
}

// items, keys and values of the two dictionary views: the dictionary's own
// lists, taking the view shared.
template <class Obj, PyObject* (*part)(PyObject*)>
PyObject* dict_part_method(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        auto& state = state_of<Obj>(self);
        auto shared = SharedBorrow::take(state.borrow);
        return require(part(data_of(state.data)));
    });
}

// The constructor and __setstate__ of the two tracked views. `Obj` names its
// container's kind and the two signatures (`kind`, `new_signature`,
// `setstate_signature`).
template <class Obj>
PyObject* tracked_new_slot(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return call_object([&] { return tracked_new(Obj::new_signature, Obj::kind, args, kwargs); });
}

template <class Obj>
PyObject* set_state_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return call_object([&] {
        auto a = parse(Obj::setstate_signature, args, nargs, kwnames);
        auto& state = state_of<Obj>(self);
        auto exclusive = ExclusiveBorrow::take(state.borrow);
        set_state(state, a[0], Obj::kind);
        return Ref::borrow(Py_None);
    });
}

}  // namespace quarl::views
