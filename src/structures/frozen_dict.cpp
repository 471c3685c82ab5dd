// FrozenDict: a read-only view over a dictionary; nested lists and
// dictionaries read through it come out as frozen views too.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/lookup.h"
#include "binding/types.h"
#include "messages.h"
#include "structures/structures.h"
#include "structures/views.h"

#include <utility>

namespace quarl {

namespace {

// The object header must come first, so that a pointer to this struct is also a valid PyObject
// pointer. The state keeps a reference to the viewed dictionary and the borrow mark that the
// readers below take.
struct FrozenDictObject {
    PyObject_HEAD
    views::FrozenState state;
};

TypeCell frozen_dict_cell;

views::FrozenState& self_state(PyObject* self) noexcept { return state_of<FrozenDictObject>(self); }

// Key lookup on the dictionary's storage: a subclass's own item lookup and
// missing-key hook are not called.
Ref item(PyObject* data, PyObject* key) {
    // Null stands for a missing key here; the KeyError is then built from the key's text, not from
    // the key object.
    Ref found = dict_item(data, key);
    if (!found) raise(PyExc_KeyError, display_text(key));
    return views::frozen_nested(std::move(found));
}

// ---- slots -------------------------------------------------------------------

PyObject* frozen_dict_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    // The requested type is ignored: subclassing is refused, so create() can always use the one
    // FrozenDict type.
    static constexpr Signature<1> sig{"FrozenDict.__new__", {{{"data"}}}};
    return call_object([&] {
        auto a = parse(sig, args, kwargs);
        // The conversion runs inside convert_arg, which is given the argument's name for its
        // errors.
        PyObject* data = convert_arg("data", [&] { return dict_value(a[0]); });
        return FrozenDict::create(data);
    });
}

// Lets the cycle collector see the dictionary behind the view. A dictionary that holds a view of
// itself forms a cycle that reference counts alone would never free.
int frozen_dict_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<FrozenDictObject>(self, visit, arg);
}
// Breaks such a cycle by dropping the state's references. A view that is still reached afterwards
// has no data, which is why the readers go through data_of instead of using the field directly.
int frozen_dict_clear(PyObject* self) noexcept { return clear_instance<FrozenDictObject>(self); }

PyObject* frozen_dict_getitem(PyObject* self, PyObject* key) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        // Held across the lookup because hashing and comparing keys can run Python code.
        auto shared = SharedBorrow::take(state.borrow);
        return item(views::data_of(state.data), key);
    });
}

// Python uses this one slot for both `view[k] = v` and `del view[k]`. Neither the view nor the key
// is looked at, so the outcome is the same whether or not the key exists.
int frozen_dict_setitem(PyObject*, PyObject*, PyObject* value) noexcept {
    return call_status([&] {
        // A null value is how the slot is told to delete.
        if (!value) raise(PyExc_NotImplementedError, msg::cannot_delete_item);
        raise_type_error(msg::frozen_dict_no_assignment);
    });
}

PyObject* frozen_dict_str(PyObject* self) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        // Stays held while the text is made, since the contents' own repr methods may run Python
        // code.
        auto shared = SharedBorrow::take(state.borrow);
        return views::str_of(views::data_of(state.data), Lossy::PerCharacter,
                             msg::frozen_dict_prefix, msg::frozen_suffix);
    });
}

// ---- methods -----------------------------------------------------------------

PyObject* frozen_dict_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    static constexpr Signature<2> sig{"FrozenDict.get", {{{"key"}, {"default", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        PyObject* data = views::data_of(state.data);
        // Asking first keeps an absent key from becoming a KeyError. A key stored with the value
        // None returns that None, not the default. A failing hash or comparison is passed on as an
        // error, not taken as absent.
        if (require_status(PyDict_Contains(data, a[0])) == 1) return item(data, a[0]);
        // Null when the caller gave no default; the result is then None. A given default is
        // returned as it is, without a frozen view around it.
        PyObject* fallback = a.optional(1);
        return Ref::borrow(fallback ? fallback : Py_None);
    });
}

// The part methods are built on PyDict_Items, PyDict_Keys and PyDict_Values, which make lists and
// not live dictionary views. The first line of each doc string, up to the "--", is what Python's
// introspection reads as the signature.
PyMethodDef frozen_dict_methods[] = {
    {"items", method_pointer(&views::dict_part_method<FrozenDictObject, PyDict_Items>),
     METH_NOARGS, "items($self)\n--\n\n"},
    {"keys", method_pointer(&views::dict_part_method<FrozenDictObject, PyDict_Keys>),
     METH_NOARGS, "keys($self)\n--\n\n"},
    {"values", method_pointer(&views::dict_part_method<FrozenDictObject, PyDict_Values>),
     METH_NOARGS, "values($self)\n--\n\n"},
    {"get", method_pointer(&frozen_dict_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// With the contains slot set, `key in view` is a hash lookup; without it Python would fall back to
// iterating. The zero entry ends the table and must stay last.
PyType_Slot frozen_dict_slots[] = {
    {Py_tp_doc, const_cast<char*>("FrozenDict(data)\n--\n\n")},
    {Py_tp_new, slot_pointer(&frozen_dict_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<FrozenDictObject>)},
    {Py_tp_traverse, slot_pointer(&frozen_dict_traverse)},
    {Py_tp_clear, slot_pointer(&frozen_dict_clear)},
    {Py_mp_subscript, slot_pointer(&frozen_dict_getitem)},
    {Py_mp_ass_subscript, slot_pointer(&frozen_dict_setitem)},
    {Py_mp_length, slot_pointer(&views::length_slot<FrozenDictObject, views::dict_size>)},
    {Py_sq_contains, slot_pointer(&views::contains_slot<FrozenDictObject, PyDict_Contains>)},
    {Py_tp_iter, slot_pointer(&views::iter_slot<FrozenDictObject>)},
    {Py_tp_str, slot_pointer(&frozen_dict_str)},
    {Py_tp_methods, frozen_dict_methods},
    {0, nullptr},
};

// The part before the dot becomes the class's __module__ and the rest its __name__.
PyTypeObject* make_frozen_dict_type() {
    return create_type("builtins.FrozenDict", sizeof(FrozenDictObject), true, Subclassing::Refused,
                       frozen_dict_slots);
}

}  // namespace

PyTypeObject* FrozenDict::type() { return frozen_dict_cell.get(make_frozen_dict_type); }

// Stores the dictionary itself, not a copy: later changes made to it elsewhere show through the
// view. The view takes its own reference, so the caller keeps the one it has.
Ref FrozenDict::create(PyObject* dict) {
    views::FrozenState state;
    state.data = Ref::borrow(dict);
    return new_instance<FrozenDictObject>(type(), std::move(state));
}

}  // namespace quarl
