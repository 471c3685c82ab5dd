// TrackedList: the writable view over a list. Changes are applied to the
// list and then recorded in the transaction; nested lists and dictionaries
// are replaced by their shadows and handed out as tracked views.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/names.h"
#include "binding/types.h"
#include "messages.h"
#include "structures/structures.h"
#include "structures/views.h"

#include <cstdint>
#include <utility>

namespace quarl {

namespace {

// Implements the Python type that lets a list be changed under a transaction. The operations on
// its contents take the view's shared borrow, fetch the container through data_of and work on that
// list itself. Changes go to the list first, and views::record runs only once they have succeeded,
// so a failed change leaves no entry. Reading a nested list or dict asks the transaction for its
// shadow and returns another tracked view with the same transaction and a longer path. Instances
// are built by TrackedList::create, which the Python constructor reaches through
// views::tracked_new.
struct TrackedListObject {
    PyObject_HEAD
    views::TrackedState state;

    // What the shared constructor and __setstate__ (views.h) read.
    static constexpr ExactKind kind = ExactKind::List;
    static constexpr Signature<3> new_signature{"TrackedList.__new__",
                                                {{{"data"}, {"tx"}, {"path"}}}};
    static constexpr Signature<1> setstate_signature{"TrackedList.__setstate__", {{{"state"}}}};
};

TypeCell tracked_list_cell;

views::TrackedState& self_state(PyObject* self) noexcept {
    return state_of<TrackedListObject>(self);
}

// A negative index counts from the end; anything outside the list is refused.
Py_ssize_t position_of(PyObject* data, std::int64_t index) {
    std::int64_t size = PyList_GET_SIZE(data);
    // With three elements, -1 becomes 2 and -4 becomes -1, which the next test refuses. The sum
    // cannot overflow, because a negative index is added to a size that is zero or more.
    std::int64_t position = index < 0 ? index + size : index;
    // The unsigned comparison covers both ends at once: a position still below zero turns into a
    // huge number and fails like one that is too large. An empty list refuses every index.
    if (static_cast<std::uint64_t>(position) >= static_cast<std::uint64_t>(size))
        raise(PyExc_IndexError, msg::list_index_out_of_range);
    return static_cast<Py_ssize_t>(position);
}

// The index as the caller wrote it, not the position it names.
std::string element_path(std::string_view parent, std::int64_t index) {
    std::string digits = std::to_string(index);
    std::string path;
    // The two extra bytes are the brackets: parent "a.b" with index -1 needs 3 + 2 + 2 = 7 bytes
    // for "a.b[-1]".
    path.reserve(parent.size() + digits.size() + 2);
    path += parent;
    path += '[';
    path += digits;
    path += ']';
    return path;
}

// ---- slots -------------------------------------------------------------------

int tracked_list_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Both data and tx are reported to the collector, so a cycle such as a list that contains its
    // own view can be found.
    return traverse_instance<TrackedListObject>(self, visit, arg);
}
// Leaves data and tx null; from then on data_of and tx_of raise instead of handing out a null
// pointer.
int tracked_list_clear(PyObject* self) noexcept { return clear_instance<TrackedListObject>(self); }

PyObject* tracked_list_getitem(PyObject* self, PyObject* index_arg) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        // Held until the lambda returns, so __setstate__, which needs the exclusive borrow, cannot
        // swap the container or the transaction while the element is being copied.
        auto shared = SharedBorrow::take(state.borrow);
        std::int64_t index = views::index_arg("index", index_arg);
        PyObject* data = views::data_of(state.data);
        Py_ssize_t position = position_of(data, index);
        // The list lends only a borrowed pointer. The element needs its own reference because code
        // run by the copy below may drop it from the list, and its address is compared afterwards.
        Ref element = Ref::borrow(PyList_GET_ITEM(data, position));
        ExactKind kind = views::container_kind(element.get());
        // Other values are returned as they are, without touching the transaction.
        if (kind == ExactKind::Other) return element;

        // An owned reference, since Python code can run while the shadow is made and the
        // transaction must outlive that.
        Ref tx = views::tx_of(state);
        auto held = TransactionHold::take_internal(tx.get());
        Ref shadow = held.shadow(element.get(), nullptr);
        // The copy ran Python code, which may have moved the element: the
        // shadow takes its place only where it still stands, and otherwise
        // reaches it at commit.
        if (!shadow.is(element.get()) && position < PyList_GET_SIZE(data) &&
            PyList_GET_ITEM(data, position) == element.get())
            require_status(PyList_SetItem(data, position, Ref(shadow).release()));
        // The view is built over the shadow whether or not it was put into the list. Its path
        // keeps the index as given, so reading -1 under "a.b" yields "a.b[-1]".
        return views::tracked_nested(kind, shadow.get(), tx.get(), element_path(state.path, index));
    });
}

int tracked_list_setitem(PyObject* self, PyObject* index_arg, PyObject* value) noexcept {
    return call_status([&] {
        // Python calls this same slot with a null value for `del view[i]`; refusing it first
        // leaves the list and the transaction untouched.
        if (!value) raise(PyExc_NotImplementedError, msg::cannot_delete_item);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        std::int64_t index = views::index_arg("index", index_arg);
        PyObject* data = views::data_of(state.data);
        // No Python code runs between this check and the store, which is what makes the unchecked
        // PyList_GET_ITEM below valid. Keep anything that could resize the list above this line.
        Py_ssize_t position = position_of(data, index);
        // The previous element is held: its destructor runs only after the
        // store and the entry.
        Ref previous = Ref::borrow(PyList_GET_ITEM(data, position));
        // PyList_SetItem takes over the reference it is given, even when it fails, so it gets a
        // fresh one and the caller's reference stays intact.
        require_status(PyList_SetItem(data, position, Ref::borrow(value).release()));
        views::record(state, DeltaEntry::ViewSet{}, element_path(state.path, index),
                      Ref::borrow(value), std::move(previous));
    });
}

PyObject* tracked_list_str(PyObject* self) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        return views::str_of(views::data_of(state.data), Lossy::SurrogateBytes);
    });
}

// ---- methods -----------------------------------------------------------------

PyObject* tracked_list_state(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        // One tuple serves both pickling hooks: its order matches the constructor's parameters and
        // the items that __setstate__ reads.
        return views::state_tuple(state);
    });
}

// Gives Python the same rule the subscripts use: with five elements, -2 gives 3, while 5 and -6
// raise IndexError. Nothing is recorded.
PyObject* tracked_list_normalize_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"TrackedList.normalize_index", {{{"index"}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        std::int64_t index = views::index_arg("index", a[0]);
        return require(PyLong_FromSsize_t(position_of(views::data_of(state.data), index)));
    });
}

PyObject* tracked_list_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"TrackedList.append", {{{"value"}}}};
    return call_object([&] {
        PyObject* value = parse(sig, args, nargs, kwnames)[0];
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        // Goes straight to the list's storage, so unlike pop below, a subclass's own append is not
        // called. The list takes its own reference, leaving the argument borrowed.
        require_status(PyList_Append(views::data_of(state.data), value));
        // The entry carries the path of the container, not of the new element.
        views::record(state, DeltaEntry::ViewAppend{}, state.path, Ref::borrow(value));
        return Ref::borrow(Py_None);
    });
}

// Through the list's own `pop`, so a subclass's override decides.
PyObject* tracked_list_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"TrackedList.pop", {{{"index", false}}}};
    return call_object([&] {
        static StaticName name("pop");
        auto a = parse(sig, args, nargs, kwnames);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        // Without an argument the last element is removed, as with the built-in list.
        std::int64_t index = -1;
        if (PyObject* given = a.optional(0)) index = views::index_arg("index", given);
        // The index is passed on unresolved; position_of is not used here, so the container's pop
        // decides about range and about an empty list.
        Ref index_object = require(PyLong_FromLongLong(index));
        // If pop raises, require throws here and no entry is written.
        Ref removed = require(
            PyObject_CallMethodOneArg(views::data_of(state.data), name.get(), index_object.get()));
        // Passed as a copy, not moved, because the same reference is still needed as the return
        // value.
        views::record(state, DeltaEntry::ViewPop{}, state.path, removed);
        return removed;
    });
}

PyMethodDef tracked_list_methods[] = {
    {"__getnewargs__", method_pointer(&tracked_list_state), METH_NOARGS,
     "__getnewargs__($self)\n--\n\n"},
    {"normalize_index", method_pointer(&tracked_list_normalize_index),
     METH_FASTCALL | METH_KEYWORDS, "normalize_index($self, index)\n--\n\n"},
    {"append", method_pointer(&tracked_list_append), METH_FASTCALL | METH_KEYWORDS,
     "append($self, value)\n--\n\n"},
    {"pop", method_pointer(&tracked_list_pop), METH_FASTCALL | METH_KEYWORDS,
     "pop($self, index=None)\n--\n\n"},
    {"__getstate__", method_pointer(&tracked_list_state), METH_NOARGS,
     "__getstate__($self)\n--\n\n"},
    {"__setstate__", method_pointer(&views::set_state_method<TrackedListObject>),
     METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Subscripts use the mapping slots because the sequence slots would get negative indexes with the
// length already added, and element_path needs the index as written.
PyType_Slot tracked_list_slots[] = {
    {Py_tp_doc, const_cast<char*>("TrackedList(data, tx, path)\n--\n\n")},
    {Py_tp_new, slot_pointer(&views::tracked_new_slot<TrackedListObject>)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<TrackedListObject>)},
    {Py_tp_traverse, slot_pointer(&tracked_list_traverse)},
    {Py_tp_clear, slot_pointer(&tracked_list_clear)},
    {Py_mp_subscript, slot_pointer(&tracked_list_getitem)},
    {Py_mp_ass_subscript, slot_pointer(&tracked_list_setitem)},
    {Py_mp_length, slot_pointer(&views::length_slot<TrackedListObject, views::list_size>)},
    {Py_sq_contains, slot_pointer(&views::contains_slot<TrackedListObject, PySequence_Contains>)},
    {Py_tp_iter, slot_pointer(&views::iter_slot<TrackedListObject>)},
    {Py_tp_str, slot_pointer(&tracked_list_str)},
    {Py_tp_methods, tracked_list_methods},
    {0, nullptr},
};

PyTypeObject* make_tracked_list_type() {
    return create_type("builtins.TrackedList", sizeof(TrackedListObject), true,
                       Subclassing::Refused, tracked_list_slots);
}

}  // namespace

PyTypeObject* TrackedList::type() { return tracked_list_cell.get(make_tracked_list_type); }

// Checks nothing itself. The slots read the container with unchecked PyList macros, so the caller
// must pass a real list or subclass, as tracked_nested does through list_value.
Ref TrackedList::create(PyObject* list, PyObject* tx, std::string path) {
    views::TrackedState state;
    state.data = Ref::borrow(list);
    state.tx = Ref::borrow(tx);
    state.path = std::move(path);
    return new_instance<TrackedListObject>(type(), std::move(state));
}

}  // namespace quarl
