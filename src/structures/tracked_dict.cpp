// TrackedDict: the writable view over a dictionary. Changes are applied to
// the dictionary and then recorded in the transaction; nested lists and
// dictionaries are replaced by their shadows and handed out as tracked views.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/lookup.h"
#include "binding/types.h"
#include "messages.h"
#include "structures/identifier_table.h"
#include "structures/structures.h"
#include "structures/views.h"

#include <cstring>
#include <utility>

namespace quarl {

namespace {

// A view is three things: the dictionary it writes to, the transaction that records the changes,
// and the path under which they are recorded. Nested reads create further views with the same
// transaction and a longer path.
struct TrackedDictObject {
    PyObject_HEAD
    views::TrackedState state;

    // What the shared constructor and __setstate__ (views.h) read.
    static constexpr ExactKind kind = ExactKind::Dict;
    // Takes the same three parts that the state tuple is made from, so the tuple returned by
    // __getnewargs__ can be passed back to __new__ when a view is unpickled or copied.
    static constexpr Signature<3> new_signature{"TrackedDict.__new__",
                                                {{{"data"}, {"tx"}, {"path"}}}};
    static constexpr Signature<1> setstate_signature{"TrackedDict.__setstate__", {{{"state"}}}};
};

TypeCell tracked_dict_cell;

views::TrackedState& self_state(PyObject* self) noexcept {
    return state_of<TrackedDictObject>(self);
}

// Used both for paths and for KeyError texts, so a key reads the same in either place.
std::string key_text(PyObject* key) { return display_text(key, Lossy::SurrogateBytes); }

// Sized once and written in place: every item assignment builds one.
std::string join(std::string_view parent, std::string_view text) {
    // An empty text counts as a word, so an empty key under "a" gives "a." and not "a[]".
    bool word = is_path_word(text);
    // A word needs one extra byte for the dot, anything else two for the brackets: "user" and
    // "name" give 4 + 4 + 1 = 9 bytes, "user.name", while "user" and "first-name" give 4 + 10 + 2
    // = 16, "user[first-name]". Filling with dots means the separator of the word case is already
    // in place.
    std::string path(parent.size() + text.size() + (word ? 1 : 2), '.');
    char* out = path.data();
    std::memcpy(out, parent.data(), parent.size());
    out += parent.size();
    // Overwrites the dot that follows the parent.
    if (!word) *out = '[';
    // The text starts one byte after the separator, whichever of the two it is.
    std::memcpy(out + 1, text.data(), text.size());
    // Until here the last byte is still a fill dot.
    if (!word) path.back() = ']';
    return path;
}

// The key's text joins with "." when it reads as one path word, else it
// goes in brackets.
std::string child_path(std::string_view parent, PyObject* key) {
    // An exact str is its own text; one that UTF-8 cannot hold takes the
    // general road.
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) return join(parent, utf8_of(key));
    // Takes non-ASCII strings, str subclasses and keys of other types. Two different keys with the
    // same text get the same path, so a path alone does not identify the key object.
    return join(parent, key_text(key));
}

// Reads one value for both indexing and get(). A plain value is returned as stored; a list or
// dictionary is first swapped for its shadow, so a read can change what the dictionary holds,
// though it records nothing itself.
Ref read_item(views::TrackedState& state, PyObject* key) {
    PyObject* data = views::data_of(state.data);
    Ref value = dict_item(data, key);
    if (!value) raise(PyExc_KeyError, key_text(key));
    ExactKind kind = views::container_kind(value.get());
    // Leaves before the transaction is touched, so plain reads take no hold on it.
    if (kind == ExactKind::Other) return value;

    // A reference of its own keeps the transaction alive through the copy, whatever the Python
    // code run there does to this view.
    Ref tx = views::tx_of(state);
    auto held = TransactionHold::take_internal(tx.get());
    // May hand back the value itself, in which case there is nothing to swap. `value` stays owned
    // throughout, so the identity test below cannot be fooled by a new object at a reused address.
    Ref shadow = held.shadow(value.get(), nullptr);
    // The copy ran Python code, which may have replaced or removed the value:
    // the shadow takes its place only while the key still holds it, and
    // otherwise reaches it at commit.
    if (!shadow.is(value.get()) && dict_item(data, key).is(value.get()))
        require_status(PyDict_SetItem(data, key, shadow.get()));
    // The view is built on the shadow, not on the original value, so writes through it reach the
    // copy. Key "items" in a view at "cart" gets the path "cart.items".
    return views::tracked_nested(kind, shadow.get(), tx.get(), child_path(state.path, key));
}

// Writes one pair, then records it. The order matters: the old value has to be read before it is
// overwritten, and the entry is made only once the dictionary has accepted the change.
void assign_item(views::TrackedState& state, PyObject* key, PyObject* value) {
    PyObject* data = views::data_of(state.data);
    // Null when the key is new; the entry then carries no previous value.
    Ref previous = dict_item(data, key);
    // Writes to the dictionary's storage directly, so a subclass's own __setitem__ is not called.
    require_status(PyDict_SetItem(data, key, value));
    std::string path = child_path(state.path, key);
    views::record(state, DeltaEntry::ViewSet{}, std::move(path), Ref::borrow(value),
                  std::move(previous));
}

void delete_item(views::TrackedState& state, PyObject* key) {
    PyObject* data = views::data_of(state.data);
    Ref previous = dict_item(data, key);
    // Checked before the delete so that the error carries the key's text and no entry is made for
    // a key that was not there.
    if (!previous) raise(PyExc_KeyError, key_text(key));
    require_status(PyDict_DelItem(data, key));
    std::string path = child_path(state.path, key);
    // Only the removed value is recorded. `previous` has kept it alive since before the delete,
    // when the dictionary may have held the last reference.
    views::record(state, DeltaEntry::ViewRemove{}, std::move(path), std::move(previous));
}

// ---- slots -------------------------------------------------------------------

int tracked_dict_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Reports the references held by the state to the cycle collector, which needs them to find
    // cycles that run through a view.
    return traverse_instance<TrackedDictObject>(self, visit, arg);
}
int tracked_dict_clear(PyObject* self) noexcept { return clear_instance<TrackedDictObject>(self); }

PyObject* tracked_dict_getitem(PyObject* self, PyObject* key) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        // Covers the whole read, including the Python code that key comparison or the shadow copy
        // may run.
        auto shared = SharedBorrow::take(state.borrow);
        return read_item(state, key);
    });
}

int tracked_dict_setitem(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return call_status([&] {
        auto& state = self_state(self);
        // Shared is enough even for a write: the dictionary changes, but the view's own data,
        // transaction and path do not. Python code run by the key's hash or comparison can
        // therefore still read through this same view.
        auto shared = SharedBorrow::take(state.borrow);
        // As in every item assignment slot, a null value means `del view[key]`.
        if (value) {
            assign_item(state, key, value);
        } else {
            delete_item(state, key);
        }
    });
}

PyObject* tracked_dict_str(PyObject* self) noexcept {
    return call_object([&] {
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        // No prefix or suffix is passed, unlike in FrozenDict, so the text does not name the
        // view's class.
        return views::str_of(views::data_of(state.data), Lossy::SurrogateBytes);
    });
}

// ---- methods -----------------------------------------------------------------

PyObject* tracked_dict_state(PyObject* self, PyObject*) noexcept {
    // Serves as both __getnewargs__ and __getstate__: the same tuple feeds __new__ and then
    // __setstate__.
    return call_object([&] {
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        return views::state_tuple(state);
    });
}

PyObject* tracked_dict_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    static constexpr Signature<2> sig{"TrackedDict.get", {{{"key"}, {"default", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        // A present key goes through read_item, so a nested container comes back as a tracked view
        // just as with indexing. An absent one neither raises nor adds anything to the dictionary.
        if (require_status(PyDict_Contains(views::data_of(state.data), a[0])) == 1)
            return read_item(state, a[0]);
        // The default is returned unwrapped; changes made to it are not recorded.
        PyObject* fallback = a.optional(1);
        return Ref::borrow(fallback ? fallback : Py_None);
    });
}

// One item assignment per pair of `other`, walked on its storage. Only Python
// code run by the assignments can change `other` meanwhile; that ends the
// walk as an internal failure.
PyObject* tracked_dict_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"TrackedDict.update", {{{"other"}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto& state = self_state(self);
        auto shared = SharedBorrow::take(state.borrow);
        PyObject* other = dict_value(a[0]);
        // The size to compare against is fixed before the first assignment, since PyDict_Next does
        // not itself report changes made during the walk.
        const Py_ssize_t start_size = PyDict_GET_SIZE(other);
        // The cursor belongs to PyDict_Next: it must start at 0 and is not an index into the
        // pairs.
        Py_ssize_t position = 0;
        Py_ssize_t yielded = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(other, &position, &key, &value)) {
            // PyDict_Next lends its key and value. Without references of our own, code run by the
            // assignment could remove the pair from `other` and free them while in use.
            Ref held_key = Ref::borrow(key);
            Ref held_value = Ref::borrow(value);
            ++yielded;
            // Each pair makes its own entry. Pairs already assigned stay in place, with their
            // entries, if a later one fails.
            assign_item(state, held_key.get(), held_value.get());
            if (PyDict_GET_SIZE(other) != start_size)
                throw InternalFailure{std::string(msg::dict_changed_size)};
            // Catches keys swapped for others at an unchanged size, which could otherwise prolong
            // the walk: if `other` started with 2 pairs, a third one ends it.
            if (yielded > start_size) throw InternalFailure{std::string(msg::dict_keys_changed)};
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef tracked_dict_methods[] = {
    {"__getnewargs__", method_pointer(&tracked_dict_state), METH_NOARGS,
     "__getnewargs__($self)\n--\n\n"},
    {"items", method_pointer(&views::dict_part_method<TrackedDictObject, PyDict_Items>),
     METH_NOARGS, "items($self)\n--\n\n"},
    {"keys", method_pointer(&views::dict_part_method<TrackedDictObject, PyDict_Keys>),
     METH_NOARGS, "keys($self)\n--\n\n"},
    {"values", method_pointer(&views::dict_part_method<TrackedDictObject, PyDict_Values>),
     METH_NOARGS, "values($self)\n--\n\n"},
    {"get", method_pointer(&tracked_dict_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"},
    {"update", method_pointer(&tracked_dict_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, other)\n--\n\n"},
    {"__getstate__", method_pointer(&tracked_dict_state), METH_NOARGS,
     "__getstate__($self)\n--\n\n"},
    {"__setstate__", method_pointer(&views::set_state_method<TrackedDictObject>),
     METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Reading, writing and deleting items all go through the two subscript slots. The table ends at
// the zero entry, so new slots belong above it.
PyType_Slot tracked_dict_slots[] = {
    {Py_tp_doc, const_cast<char*>("TrackedDict(data, tx, path)\n--\n\n")},
    {Py_tp_new, slot_pointer(&views::tracked_new_slot<TrackedDictObject>)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<TrackedDictObject>)},
    {Py_tp_traverse, slot_pointer(&tracked_dict_traverse)},
    {Py_tp_clear, slot_pointer(&tracked_dict_clear)},
    {Py_mp_subscript, slot_pointer(&tracked_dict_getitem)},
    {Py_mp_ass_subscript, slot_pointer(&tracked_dict_setitem)},
    {Py_mp_length, slot_pointer(&views::length_slot<TrackedDictObject, views::dict_size>)},
    {Py_sq_contains, slot_pointer(&views::contains_slot<TrackedDictObject, PyDict_Contains>)},
    {Py_tp_iter, slot_pointer(&views::iter_slot<TrackedDictObject>)},
    {Py_tp_str, slot_pointer(&tracked_dict_str)},
    {Py_tp_methods, tracked_dict_methods},
    {0, nullptr},
};

PyTypeObject* make_tracked_dict_type() {
    return create_type("builtins.TrackedDict", sizeof(TrackedDictObject), true,
                       Subclassing::Refused, tracked_dict_slots);
}

}  // namespace

PyTypeObject* TrackedDict::type() { return tracked_dict_cell.get(make_tracked_dict_type); }

// Takes new references to the dictionary and the transaction and moves the path in. Making a view
// copies nothing and records nothing; the arguments are trusted to be of the right kinds, as the
// constructor called from Python checks its own.
Ref TrackedDict::create(PyObject* dict, PyObject* tx, std::string path) {
    views::TrackedState state;
    state.data = Ref::borrow(dict);
    state.tx = Ref::borrow(tx);
    state.path = std::move(path);
    return new_instance<TrackedDictObject>(type(), std::move(state));
}

}  // namespace quarl
