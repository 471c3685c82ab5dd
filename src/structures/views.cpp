// Helpers shared by the four views.
#include "structures/views.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/names.h"
#include "messages.h"
#include "structures/structures.h"

#include <utility>

namespace quarl::views {

void refuse_cleared() { throw InternalFailure{std::string(msg::view_cleared)}; }

Ref frozen_nested_slow(Ref value) {
    ExactKind kind = container_kind(value.get());
    if (kind == ExactKind::List) return FrozenList::create(list_value(value.get()));
    if (kind == ExactKind::Dict) return FrozenDict::create(dict_value(value.get()));
    return value;
}

Ref tracked_nested(ExactKind kind, PyObject* shadow, PyObject* tx, std::string path) {
    if (kind == ExactKind::List)
        return TrackedList::create(list_value(shadow), tx, std::move(path));
    return TrackedDict::create(dict_value(shadow), tx, std::move(path));
}

Ref iterate(PyObject* data) {
    static StaticName name("__iter__");
    return require(PyObject_CallMethodNoArgs(data, name.get()));
}

Ref str_of(PyObject* data, Lossy mode, std::string_view prefix, std::string_view suffix) {
    std::string text = display_text(data, mode);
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
    PyObject* data = data_of(state.data);
    Ref tx = tx_of(state);
    Ref path = make_str(state.path);
    return require(PyTuple_Pack(3, data, tx.get(), path.get()));
}

void set_state(TrackedState& state, PyObject* state_arg, bool want_list) {
    tuple_value(state_arg);
    // Each field is replaced as soon as its item passes; the one it replaces
    // is released only after the field holds the new value.
    PyObject* data = PyTuple_GetItem(state_arg, 0);  // borrowed
    if (!data) throw_pending();
    if (want_list) {
        list_value(data);
    } else {
        dict_value(data);
    }
    Ref old_data = std::exchange(state.data, Ref::borrow(data));
    old_data.reset();

    PyObject* tx = PyTuple_GetItem(state_arg, 1);  // borrowed
    if (!tx) throw_pending();
    if (!Transaction::check(tx)) refuse_conversion(tx, msg::transaction_target);
    Ref old_tx = std::exchange(state.tx, Ref::borrow(tx));
    old_tx.reset();

    PyObject* path = PyTuple_GetItem(state_arg, 2);  // borrowed
    if (!path) throw_pending();
    state.path = std::string(text_value(path));
}

void record(PyObject* tx, std::string path, DeltaOp op, PyObject* value, Ref old_value) {
    auto held = take_tx(tx);
    DeltaEntry& entry = Transaction::of(tx).deltas.emplace_back();
    entry.path = std::move(path);
    entry.op = op;
    entry.value = Ref::borrow(value);
    entry.old_value = std::move(old_value);
}

void record_logged(PyObject* tx, std::string path, DeltaOp op, PyObject* value, Ref old_value) {
    auto held = take_tx(tx);
    DeltaEntry entry;
    entry.path = std::move(path);
    entry.op = op;
    entry.value = Ref::borrow(value);
    entry.old_value = std::move(old_value);
    Transaction::log_internal(Transaction::of(tx), std::move(entry));
}

}  // namespace quarl::views
