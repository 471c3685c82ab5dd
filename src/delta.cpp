// Transaction: log entries, shadow copies, commit (write-back) and rollback.
#include "delta.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/diag.h"
#include "binding/text.h"
#include "binding/types.h"
#include "messages.h"
#include "zones.h"

namespace quarl {

// ---- state ---------------------------------------------------------------

int TransactionState::traverse(visitproc visit, void* arg) const {
    for (const DeltaEntry& entry : deltas) {
        if (int r = entry.value.visit(visit, arg)) return r;
        if (int r = entry.old_value.visit(visit, arg)) return r;
        if (int r = entry.target.visit(visit, arg)) return r;
        // The key is an exact str, which refers to nothing.
    }
    if (!shadow_cache) return 0;
    for (const auto& [id, pair] : *shadow_cache) {
        if (int r = pair.original.visit(visit, arg)) return r;
        if (int r = pair.shadow.visit(visit, arg)) return r;
    }
    return 0;
}

void TransactionState::clear() noexcept {
    // Move out first: destructors that run while the old contents are
    // released must find the transaction already empty.
    auto old_deltas = std::move(deltas);
    auto old_cache = std::move(shadow_cache);
    deltas.clear();
}

namespace {

TypeCell transaction_cell;

std::uintptr_t identity(PyObject* obj) noexcept { return reinterpret_cast<std::uintptr_t>(obj); }

// Enters a pair; a replaced pair is released only after the map is consistent.
void enter(TransactionState& tx, PyObject* key_object, const ShadowPair& pair) {
    ShadowPair replaced;
    if (!tx.shadow_cache) tx.shadow_cache = std::make_unique<TransactionState::ShadowCache>();
    auto [it, inserted] = tx.shadow_cache->try_emplace(identity(key_object), pair);
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = pair;
    }
}

Ref own_shadow(TransactionState& tx, PyObject* original) {
    Ref self = Ref::borrow(original);
    enter(tx, original, ShadowPair{self, self});
    return self;
}

// "<qualname>: <text>" of the pending error, which is consumed.
std::string describe_pending() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    std::string text = qualname_of(exc.get());
    Ref str = Ref::steal(PyObject_Str(exc.get()));
    if (str) {
        text += ": ";
        text += lossy_utf8(str.get(), Lossy::PerCharacter);
    } else {
        discard_pending();
        text += msg::exception_str_failed;
    }
    return text;
}

Ref whole_slice() {
    Ref builtins = require(PyImport_ImportModule("builtins"));
    Ref slice_type = require(PyObject_GetAttrString(builtins.get(), "slice"));
    return require(PyObject_CallOneArg(slice_type.get(), Py_None));
}

void write_back_list(PyObject* original, PyObject* shadow) {
    Ref slice = whole_slice();
    require_status(PyObject_SetItem(original, slice.get(), shadow));
}

void write_back_dict(PyObject* original, PyObject* shadow) {
    require(PyObject_CallMethod(original, "clear", nullptr));
    Ref update = require(PyObject_GetAttrString(original, "update"));
    require(PyObject_CallOneArg(update.get(), shadow));
}

// The attribute dictionary; a failing lookup of either side skips this step.
void write_back_attributes(PyObject* original, PyObject* shadow) {
    Ref mine = Ref::steal(PyObject_GetAttrString(original, "__dict__"));
    if (!mine) {
        discard_pending();
        return;
    }
    Ref theirs = Ref::steal(PyObject_GetAttrString(shadow, "__dict__"));
    if (!theirs) {
        discard_pending();
        return;
    }
    Ref update = require(PyObject_GetAttrString(mine.get(), "update"));
    require(PyObject_CallOneArg(update.get(), theirs.get()));
}

// The slots that the copy protocol carried over to the shadow.
// The slot names the copy protocol copies for the type. copyreg._slotnames
// keeps its answer in the class's own dict as __slotnames__; reading that
// first spares an import and a call per written-back object.
Ref slot_names(PyTypeObject* type) {
    Ref type_dict = require(PyType_GetDict(type));
    PyObject* cached = nullptr;
    if (require_status(PyDict_GetItemStringRef(type_dict.get(), "__slotnames__", &cached)) == 1) {
        Ref names = Ref::steal(cached);
        if (PyList_CheckExact(names.get())) return names;
    }
    Ref copyreg = require(PyImport_ImportModule("copyreg"));
    return require(
        PyObject_CallMethod(copyreg.get(), "_slotnames", "O", reinterpret_cast<PyObject*>(type)));
}

void write_back_slots(PyObject* original, PyObject* shadow) {
    Ref names = slot_names(Py_TYPE(original));
    if (PyList_CheckExact(names.get()) && PyList_GET_SIZE(names.get()) == 0) return;
    Ref iterator = require(PyObject_GetIter(names.get()));
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttr(shadow, name.get(), &value) < 0) throw_pending();
        Ref value_ref = Ref::steal(value);
        if (value_ref) {
            require_status(PyObject_SetAttr(original, name.get(), value_ref.get()));
            continue;
        }
        int present = PyObject_HasAttrWithError(original, name.get());
        if (require_status(present) == 1) require_status(PyObject_DelAttr(original, name.get()));
    }
    if (PyErr_Occurred()) throw_pending();
}

void write_back(PyObject* original, PyObject* shadow) {
    std::string name = type_name(Py_TYPE(original));
    if (name == "list") {
        write_back_list(original, shadow);
        return;
    }
    if (name == "dict") {
        write_back_dict(original, shadow);
        return;
    }
    write_back_attributes(original, shadow);
    write_back_slots(original, shadow);
    if (PyList_Check(original)) {
        write_back_list(original, shadow);
    } else if (PyDict_Check(original)) {
        write_back_dict(original, shadow);
    }
}

void undo(const DeltaEntry& entry) {
    PyObject* name = entry.key.get();
    if (entry.old_value) {
        require_status(PyObject_SetAttr(entry.target.get(), name, entry.old_value.get()));
        return;
    }
    // The run created this attribute: take it away again.
    if (PyObject_DelAttr(entry.target.get(), name) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
    }
}

bool undoable(const DeltaEntry& entry) noexcept {
    return entry.op == DeltaOp::Set && entry.target && entry.key &&
           (entry.old_value || entry.created);
}

}  // namespace

// ---- in-module operations -----------------------------------------------

DeltaOp delta_op(std::string_view text) noexcept {
    if (text == msg::op_set) return DeltaOp::Set;
    if (text == msg::op_set_item) return DeltaOp::SetItem;
    if (text == msg::op_remove) return DeltaOp::Remove;
    if (text == msg::op_append) return DeltaOp::Append;
    if (text == msg::op_pop) return DeltaOp::Pop;
    return DeltaOp::Custom;
}

Ref entry_key(PyObject* text, std::string_view utf8) {
    if (PyUnicode_CheckExact(text)) return Ref::borrow(text);
    return make_str(utf8);
}

bool Transaction::check(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, type()); }

TransactionState& Transaction::of(PyObject* tx) noexcept { return state_of<Transaction>(tx); }

void Transaction::empty(TransactionState& tx) noexcept {
    auto old_deltas = std::move(tx.deltas);
    auto old_cache = std::move(tx.shadow_cache);
    old_deltas.clear();
    old_cache.reset();
    // Released values' destructors ran against an empty transaction; the
    // block goes back only if none of them logged anything meanwhile.
    if (tx.deltas.empty()) tx.deltas = std::move(old_deltas);
}

Ref Transaction::create() { return new_instance<Transaction>(type(), TransactionState{}); }

void Transaction::log_internal(TransactionState& tx, DeltaEntry entry) {
    tx.deltas.push_back(std::move(entry));
}

Ref Transaction::get_shadow(TransactionState& tx, PyObject* original,
                            const std::string_view* path) {
    if (tx.shadow_cache) {
        auto hit = tx.shadow_cache->find(identity(original));
        if (hit != tx.shadow_cache->end()) return hit->second.shadow;
    }

    if (path && resolve_zone(last_segment(*path)) == ContextZone::Heavy) {
        diag_line(msg::heavy_skip(*path));
        return own_shadow(tx, original);
    }

    Ref copy_module = require(PyImport_ImportModule("copy"));
    Ref copy_fn = Ref::steal(PyObject_GetAttrString(copy_module.get(), "copy"));
    Ref shadow;
    if (copy_fn) shadow = Ref::steal(PyObject_CallOneArg(copy_fn.get(), original));
    if (!shadow) {
        throw_unless_ordinary();
        std::string error = describe_pending();
        std::string name;
        if (Ref type_name_ref = Ref::steal(PyType_GetName(Py_TYPE(original)))) {
            name = lossy_utf8(type_name_ref.get(), Lossy::PerCharacter);
        } else {
            discard_pending();
            name = "unknown";
        }
        diag_line(msg::cannot_copy(path ? *path : std::string_view("unknown"), name, error));
        return own_shadow(tx, original);
    }

    // Lists and dicts refuse new attributes; not asking spares an exception.
    PyTypeObject* shadow_type = Py_TYPE(shadow.get());
    if (shadow_type != &PyList_Type && shadow_type != &PyDict_Type) {
        if (PyObject_SetAttrString(shadow.get(), "_lock_manager", Py_None) < 0) discard_pending();
    }

    ShadowPair pair{Ref::borrow(original), shadow};
    enter(tx, original, pair);
    enter(tx, shadow.get(), pair);
    return shadow;
}

void Transaction::commit(TransactionState& tx) {
    if (!tx.shadow_cache) return;
    for (const auto& [id, pair] : *tx.shadow_cache) {
        if (pair.original.is(pair.shadow.get())) continue;
        // Held for the entry: Python code may run while it is written back.
        ShadowPair held = pair;
        write_back(held.original.get(), held.shadow.get());
    }
}

void Transaction::rollback(TransactionState& tx) {
    for (auto it = tx.deltas.rbegin(); it != tx.deltas.rend(); ++it) {
        if (undoable(*it)) undo(*it);
    }
    tx.clear();
}

// ---- Python surface --------------------------------------------------------

namespace {

TransactionState& self_state(PyObject* self) { return Transaction::of(self); }

PyObject* transaction_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature<0> sig{"Transaction.__new__", {}};
    return call_object([&] {
        parse(sig, args, kwargs);
        return Transaction::create();
    });
}

int transaction_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<Transaction>(self, visit, arg);
}
int transaction_clear(PyObject* self) noexcept { return clear_instance<Transaction>(self); }

// Optional text argument as an entry key: None or absent gives none.
Ref optional_key_arg(const char* name, PyObject* value) {
    if (!value || value == Py_None) return Ref();
    std::string_view text = convert_arg(name, [&] { return text_value(value); });
    return entry_key(value, text);
}

PyObject* transaction_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    static constexpr Signature<6> sig{"Transaction.log",
                                      {{{"path"},
                                        {"op"},
                                        {"value", false},
                                        {"old_value", false},
                                        {"target", false},
                                        {"key", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        TransactionState& tx = self_state(self);
        auto held = ExclusiveBorrow::take(tx.borrow);
        DeltaEntry entry;
        entry.path = convert_arg("path", [&] { return std::string(text_value(a[0])); });
        std::string_view op = convert_arg("op", [&] { return text_value(a[1]); });
        entry.op = delta_op(op);
        if (entry.op == DeltaOp::Custom) entry.custom_op = std::make_unique<const std::string>(op);
        entry.value = Ref::borrow(a.optional(2));
        entry.old_value = Ref::borrow(a.optional(3));
        entry.target = Ref::borrow(a.optional(4));
        entry.key = optional_key_arg("key", a[5]);
        Transaction::log_internal(tx, std::move(entry));
        return Ref::borrow(Py_None);
    });
}

PyObject* transaction_get_shadow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
    static constexpr Signature<2> sig{"Transaction.get_shadow", {{{"original"}, {"path", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        TransactionState& tx = self_state(self);
        auto held = ExclusiveBorrow::take(tx.borrow);
        std::optional<std::string_view> path;
        if (PyObject* given = a.optional(1))
            path = convert_arg("path", [&] { return text_value(given); });
        return Transaction::get_shadow(tx, a[0], path ? &*path : nullptr);
    });
}

PyObject* transaction_commit(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        TransactionState& tx = self_state(self);
        auto held = ExclusiveBorrow::take(tx.borrow);
        Transaction::commit(tx);
        return Ref::borrow(Py_None);
    });
}

PyObject* transaction_rollback(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        TransactionState& tx = self_state(self);
        auto held = ExclusiveBorrow::take(tx.borrow);
        Transaction::rollback(tx);
        return Ref::borrow(Py_None);
    });
}

PyMethodDef transaction_methods[] = {
    {"log", method_pointer(&transaction_log), METH_FASTCALL | METH_KEYWORDS,
     "log($self, path, op, value=None, old_value=None, target=None, key=None)\n--\n\n"},
    {"get_shadow", method_pointer(&transaction_get_shadow), METH_FASTCALL | METH_KEYWORDS,
     "get_shadow($self, original, path=None)\n--\n\n"},
    {"commit", method_pointer(&transaction_commit), METH_NOARGS, "commit($self)\n--\n\n"},
    {"rollback", method_pointer(&transaction_rollback), METH_NOARGS, "rollback($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_doc, const_cast<char*>("Transaction()\n--\n\n")},
    {Py_tp_new, slot_pointer(&transaction_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<Transaction>)},
    {Py_tp_traverse, slot_pointer(&transaction_traverse)},
    {Py_tp_clear, slot_pointer(&transaction_clear)},
    {Py_tp_methods, transaction_methods},
    {0, nullptr},
};

PyTypeObject* make_transaction_type() {
    return create_type("builtins.Transaction", sizeof(Transaction), true, Subclassing::Refused,
                       transaction_slots);
}

}  // namespace

PyTypeObject* Transaction::type() { return transaction_cell.get(make_transaction_type); }

}  // namespace quarl
