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
    for (const DeltaEntry& entry : deltas_) {
        if (int r = entry.value_.visit(visit, arg)) return r;
        if (int r = entry.old_value_.visit(visit, arg)) return r;
        if (int r = entry.target_.visit(visit, arg)) return r;
        // The key is an exact str, which refers to nothing.
    }
    if (!shadow_cache_) return 0;
    for (const auto& [id, pair] : *shadow_cache_) {
        if (int r = pair.original.visit(visit, arg)) return r;
        if (int r = pair.shadow.visit(visit, arg)) return r;
    }
    return 0;
}

void TransactionState::clear() noexcept {
    // Move out first: destructors that run while the old contents are
    // released must find the transaction already empty.
    auto old_deltas = std::move(deltas_);
    auto old_cache = std::move(shadow_cache_);
    deltas_.clear();
}

namespace {

TypeCell transaction_cell;

std::uintptr_t identity(PyObject* obj) noexcept { return reinterpret_cast<std::uintptr_t>(obj); }

// The pending error, which is consumed, as describe_error gives it.
std::string describe_pending() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    return describe_error(exc.get());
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

// The slots that the copy protocol carried over to the shadow.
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

}  // namespace

// ---- entries ---------------------------------------------------------------

DeltaEntry::DeltaEntry(Logged, std::string path, std::string_view op, Ref value, Ref old_value,
                       Ref target, Ref key)
    : DeltaEntry(delta_op(op), std::move(path), std::move(value), std::move(old_value),
                 std::move(target), std::move(key)) {
    if (op_ == DeltaOp::Custom) custom_op_ = std::make_unique<const std::string>(op);
}

bool DeltaEntry::undoable() const noexcept {
    return op_ == DeltaOp::Set && target_ && key_ && (old_value_ || created_);
}

void DeltaEntry::undo() const {
    PyObject* name = key_.get();
    if (old_value_) {
        require_status(PyObject_SetAttr(target_.get(), name, old_value_.get()));
        return;
    }
    // The run created this attribute: take it away again.
    if (PyObject_DelAttr(target_.get(), name) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
    }
}

// ---- shadows ---------------------------------------------------------------

// A replaced pair is released only after the map is consistent.
void TransactionState::enter(PyObject* key_object, const ShadowPair& pair) {
    ShadowPair replaced;
    if (!shadow_cache_) shadow_cache_ = std::make_unique<ShadowCache>();
    auto [it, inserted] = shadow_cache_->try_emplace(identity(key_object), pair);
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = pair;
    }
}

// The object stands for itself.
Ref TransactionState::own_shadow(PyObject* original) {
    Ref self = Ref::borrow(original);
    enter(original, ShadowPair{self, self});
    return self;
}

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

std::string describe_error(PyObject* error) {
    std::string text = qualname_of(error);
    Ref str = Ref::steal(PyObject_Str(error));
    if (str) {
        text += ": ";
        text += lossy_utf8(str.get(), Lossy::PerCharacter);
    } else {
        discard_pending();
        text += msg::exception_str_failed;
    }
    return text;
}

bool Transaction::check(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, type()); }

Ref Transaction::create() { return new_instance<Transaction>(type(), TransactionState{}); }

bool TransactionHold::empty_for_reuse() && noexcept {
    TransactionState& tx = *state_;
    auto old_deltas = std::move(tx.deltas_);
    auto old_cache = std::move(tx.shadow_cache_);
    borrow_.release();
    old_deltas.clear();
    old_cache.reset();
    // A destructor that reached the transaction may have logged into it.
    if (!tx.deltas_.empty() || tx.shadow_cache_ || !tx.borrow_.free()) return false;
    tx.deltas_ = std::move(old_deltas);
    return true;
}

Ref TransactionHold::shadow(PyObject* original, const std::string_view* path) {
    TransactionState& tx = *state_;
    if (tx.shadow_cache_) {
        auto hit = tx.shadow_cache_->find(identity(original));
        if (hit != tx.shadow_cache_->end()) return hit->second.shadow;
    }

    if (path && resolve_zone(last_segment(*path)) == ContextZone::Heavy) {
        diag_line(msg::heavy_skip(*path));
        return tx.own_shadow(original);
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
        return tx.own_shadow(original);
    }

    // Lists and dicts refuse new attributes; not asking spares an exception.
    PyTypeObject* shadow_type = Py_TYPE(shadow.get());
    if (shadow_type != &PyList_Type && shadow_type != &PyDict_Type) {
        if (PyObject_SetAttrString(shadow.get(), "_lock_manager", Py_None) < 0) discard_pending();
    }

    ShadowPair pair{Ref::borrow(original), shadow};
    tx.enter(original, pair);
    tx.enter(shadow.get(), pair);
    return shadow;
}

void TransactionHold::commit() {
    if (!state_->shadow_cache_) return;
    for (const auto& [id, pair] : *state_->shadow_cache_) {
        if (pair.original.is(pair.shadow.get())) continue;
        // Held for the entry: Python code may run while it is written back.
        ShadowPair held = pair;
        write_back(held.original.get(), held.shadow.get());
    }
}

void TransactionHold::rollback() {
    auto& deltas = state_->deltas_;
    for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
        if (it->undoable()) it->undo();
    }
    state_->clear();
}

// ---- Python surface --------------------------------------------------------

namespace {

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
        auto tx = TransactionHold::take(self);
        std::string path = convert_arg("path", [&] { return std::string(text_value(a[0])); });
        std::string_view op = convert_arg("op", [&] { return text_value(a[1]); });
        Ref key = optional_key_arg("key", a[5]);
        tx.append(DeltaEntry::Logged{}, std::move(path), op, Ref::borrow(a.optional(2)),
                  Ref::borrow(a.optional(3)), Ref::borrow(a.optional(4)), std::move(key));
        return Ref::borrow(Py_None);
    });
}

PyObject* transaction_get_shadow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
    static constexpr Signature<2> sig{"Transaction.get_shadow", {{{"original"}, {"path", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto tx = TransactionHold::take(self);
        std::optional<std::string_view> path;
        if (PyObject* given = a.optional(1))
            path = convert_arg("path", [&] { return text_value(given); });
        return tx.shadow(a[0], path ? &*path : nullptr);
    });
}

PyObject* transaction_commit(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        TransactionHold::take(self).commit();
        return Ref::borrow(Py_None);
    });
}

PyObject* transaction_rollback(PyObject* self, PyObject*) noexcept {
    return call_object([&] {
        TransactionHold::take(self).rollback();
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
