// FrozenList: a read-only view over a list; nested lists and dictionaries
// read through it come out as frozen views too.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/types.h"
#include "messages.h"
#include "structures/structures.h"
#include "structures/views.h"

#include <cstdint>

namespace quarl {

namespace {

struct FrozenListObject {
    PyObject_HEAD
    views::FrozenState state;
};

TypeCell frozen_list_cell;

views::FrozenState& self_state(PyObject* self) noexcept { return state_of<FrozenListObject>(self); }

// ---- slots -------------------------------------------------------------------

PyObject* frozen_list_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature<1> sig{"FrozenList.__new__", {{{"data"}}}};
    return call_object([&] {
        auto a = parse(sig, args, kwargs);
        PyObject* data = convert_arg("data", [&] { return list_value(a[0]); });
        return FrozenList::create(data);
    });
}

int frozen_list_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<FrozenListObject>(self, visit, arg);
}
int frozen_list_clear(PyObject* self) noexcept { return clear_instance<FrozenListObject>(self); }

// The place of `position` in a list of `size`, counting a negative one from
// the end; -1 when there is none.
Py_ssize_t place_of(std::int64_t position, Py_ssize_t size) noexcept {
    if (position < 0) position += size;
    if (static_cast<std::uint64_t>(position) >= static_cast<std::uint64_t>(size)) return -1;
    return static_cast<Py_ssize_t>(position);
}

// The element at a small int index when it is a plain value, else null.
// Borrowed. Runs no Python code and raises nothing, so a shared take could
// not be seen and is skipped (a frozen view is never taken exclusively); a
// cleared view and an index out of range are left to the full read and its
// errors.
PyObject* plain_element(const views::FrozenState& state, PyObject* index) noexcept {
    auto position = views::small_index(index);
    if (!position || !state.data) return nullptr;
    PyObject* data = state.data.get();
    Py_ssize_t place = place_of(*position, PyList_GET_SIZE(data));
    if (place < 0) return nullptr;
    PyObject* item = PyList_GET_ITEM(data, place);
    return views::plainly_unwrapped(item) ? item : nullptr;
}

// Any index, any element: the view is taken shared for the read, since the
// index conversion can run Python code. Kept out of line so the slot's plain
// path sets up no frame for it. New ref.
[[gnu::noinline]] Ref element(views::FrozenState& state, PyObject* index) {
    auto shared = SharedBorrow::take(state.borrow);
    std::int64_t position = views::index_arg("index", index);
    PyObject* data = views::data_of(state.data);
    Py_ssize_t place = place_of(position, PyList_GET_SIZE(data));
    if (place < 0) raise(PyExc_IndexError, msg::list_index_out_of_range);
    // Nothing ran since the size was read: the element is there.
    return views::frozen_nested(Ref::borrow(PyList_GET_ITEM(data, place)));
}

PyObject* frozen_list_getitem(PyObject* self, PyObject* index) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        if (PyObject* item = plain_element(state, index)) return Ref::borrow(item);
        return element(state, index);
    });
}

int frozen_list_setitem(PyObject*, PyObject* index, PyObject* value) noexcept {
    return call_status([&] {
        if (!value) raise(PyExc_NotImplementedError, msg::cannot_delete_item);
        views::index_arg("_index", index);
        raise_type_error(msg::frozen_list_no_assignment);
    });
}

PyObject* frozen_list_str(PyObject* self) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        return views::str_of(views::data_of(state.data), Lossy::PerCharacter,
                             msg::frozen_list_prefix, msg::frozen_suffix);
    });
}

// ---- methods -----------------------------------------------------------------

PyObject* frozen_list_append(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"FrozenList.append", {{{"_value"}}}};
    return call_object([&]() -> Ref {
        parse(sig, args, nargs, kwnames);
        raise_type_error(msg::frozen_list_immutable);
    });
}

PyMethodDef frozen_list_methods[] = {
    {"append", method_pointer(&frozen_list_append), METH_FASTCALL | METH_KEYWORDS,
     "append($self, _value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot frozen_list_slots[] = {
    {Py_tp_doc, const_cast<char*>("FrozenList(data)\n--\n\n")},
    {Py_tp_new, slot_pointer(&frozen_list_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<FrozenListObject>)},
    {Py_tp_traverse, slot_pointer(&frozen_list_traverse)},
    {Py_tp_clear, slot_pointer(&frozen_list_clear)},
    {Py_mp_subscript, slot_pointer(&frozen_list_getitem)},
    {Py_mp_ass_subscript, slot_pointer(&frozen_list_setitem)},
    {Py_mp_length, slot_pointer(&views::length_slot<FrozenListObject, views::list_size>)},
    {Py_sq_contains, slot_pointer(&views::contains_slot<FrozenListObject, PySequence_Contains>)},
    {Py_tp_iter, slot_pointer(&views::iter_slot<FrozenListObject>)},
    {Py_tp_str, slot_pointer(&frozen_list_str)},
    {Py_tp_methods, frozen_list_methods},
    {0, nullptr},
};

PyTypeObject* make_frozen_list_type() {
    return create_type("builtins.FrozenList", sizeof(FrozenListObject), true, Subclassing::Refused,
                       frozen_list_slots);
}

}  // namespace

PyTypeObject* FrozenList::type() { return frozen_list_cell.get(make_frozen_list_type); }

Ref FrozenList::create(PyObject* list) {
    views::FrozenState state;
    state.data = Ref::borrow(list);
    return new_instance<FrozenListObject>(type(), std::move(state));
}

}  // namespace quarl
