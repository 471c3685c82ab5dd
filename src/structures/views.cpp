// Helpers shared by the four views.
#include "structures/views.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/names.h"
#include "messages.h"
#include "structures/structures.h"

#include <utility>

namespace quarl::views {

namespace {

// `obj` when it is the container a view of `kind` shows, else the conversion
// error. Borrowed.
PyObject* container_value(ExactKind kind, PyObject* obj) {
    // Any kind but List is handled as a dict, so callers must not pass Other.
    return kind == ExactKind::List ? list_value(obj) : dict_value(obj);
}

}  // namespace

void refuse_cleared() { throw InternalFailure{std::string(msg::view_cleared)}; }

Ref frozen_nested_slow(Ref value) {
    ExactKind kind = container_kind(value.get());
    // container_kind may answer from the type's name alone, so list_value still checks the object
    // before a view is built over it.
    if (kind == ExactKind::List) return FrozenList::create(list_value(value.get()));
    if (kind == ExactKind::Dict) return FrozenDict::create(dict_value(value.get()));
    return value;
}

Ref tracked_nested(ExactKind kind, PyObject* shadow, PyObject* tx, std::string path) {
    if (kind == ExactKind::List)
        return TrackedList::create(list_value(shadow), tx, std::move(path));
    // Reached for every kind except List; a caller holding Other has to return before this, as the
    // subscript slot does.
    return TrackedDict::create(dict_value(shadow), tx, std::move(path));
}

Ref iterate(PyObject* data) {
    static StaticName name("__iter__");
    return require(PyObject_CallMethodNoArgs(data, name.get()));
}

Ref str_of(PyObject* data, Lossy mode, std::string_view prefix, std::string_view suffix) {
    std::string text = display_text(data, mode);
    // Without a frame the text is converted directly, saving a second string.
    if (prefix.empty() && suffix.empty()) return make_str(text);
    std::string framed;
    framed.reserve(prefix.size() + text.size() + suffix.size());
    framed += prefix;
    framed += text;
    framed += suffix;
    return make_str(framed);
}

std::int64_t index_arg_slow(const char* name, PyObject* index) {
    return convert_arg(name, [&] { return index_value(index); });
}

Ref state_tuple(const TrackedState& state) {
    // A cleared view raises here or on the next line, before any tuple exists.
    PyObject* data = data_of(state.data);
    Ref tx = tx_of(state);
    Ref path = make_str(state.path);
    // PyTuple_Pack takes its own references, so the borrowed container and the local Refs need no
    // release.
    return require(PyTuple_Pack(3, data, tx.get(), path.get()));
}

Ref tracked_new(const Signature<3>& sig, ExactKind kind, PyObject* args, PyObject* kwargs) {
    auto a = parse(sig, args, kwargs);
    // The arguments are checked in this order, so with several bad ones the error names the first.
    // No view is created until all three have passed.
    PyObject* data = convert_arg("data", [&] { return container_value(kind, a[0]); });
    convert_arg("tx", [&] { Transaction::check_arg(a[1]); });
    std::string path = convert_arg("path", [&] { return std::string(text_value(a[2])); });
    return tracked_nested(kind, data, a[1], std::move(path));
}

void set_state(TrackedState& state, PyObject* state_arg, ExactKind kind) {
    // Called only for its type check. The length is not tested here: a tuple of two items replaces
    // data and tx, then raises when item 2 is fetched.
    tuple_value(state_arg);
    // Each field is replaced as soon as its item passes; the one it replaces
    // is released only after the field holds the new value.
    PyObject* data = PyTuple_GetItem(state_arg, 0);  // borrowed
    if (!data) throw_pending();
    container_value(kind, data);
    // The new value goes in before the old one is released, because that release can run a
    // destructor, which must not find the field half changed.
    Ref old_data = std::exchange(state.data, Ref::borrow(data));
    old_data.reset();

    PyObject* tx = PyTuple_GetItem(state_arg, 1);  // borrowed
    if (!tx) throw_pending();
    Transaction::check_arg(tx);
    Ref old_tx = std::exchange(state.tx, Ref::borrow(tx));
    old_tx.reset();

    PyObject* path = PyTuple_GetItem(state_arg, 2);  // borrowed
    if (!path) throw_pending();
    // Copied into the state's own string, since the text belongs to an object that the view does
    // not keep.
    state.path = std::string(text_value(path));
}

}  // namespace quarl::views
