// ContextGuard: construction, checked reads with value wrapping, and checked,
// logged writes.
#include "guards.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/names.h"
#include "binding/text.h"
#include "binding/types.h"
#include "delta.h"
#include "guards/paths.h"
#include "messages.h"
#include "structures/structures.h"
#include "zones.h"

#include <utility>

namespace quarl {

// ---- state ---------------------------------------------------------------

int GuardState::traverse(visitproc visit, void* arg) const {
    if (int r = target.visit(visit, arg)) return r;
    return tx.visit(visit, arg);
}

void GuardState::clear() noexcept {
    // The transaction is kept: every operation relies on it, and a cycle
    // through it is broken by clearing the transaction itself.
    Ref old = std::move(target);
    target = Ref::borrow(Py_None);
}

namespace {

TypeCell guard_cell;

// Attribute names the guard asks for.
StaticName iter_name("__iter__");
StaticName target_name("_target");
StaticName data_name("_data");

GuardState& state(PyObject* self) noexcept { return state_of<ContextGuard>(self); }

[[noreturn]] void refuse_permission(std::string_view text) { raise(PyExc_PermissionError, text); }

// ---- reads ---------------------------------------------------------------

// What a read hands out for `value`, read at `path`: a plain built-in value,
// the most common, is told apart inline.
inline Ref guarded_value(const GuardState& guard, Ref value, std::string_view path) {
    if (is_builtin_plain(value.get())) return value;
    return ContextGuard::apply_guard(guard, value.get(), path);
}

// The guard's own __getattr__: what the generic lookup on the guard did not find.
Ref read_attribute(PyObject* self, PyObject* name) {
    GuardState& guard = state(self);
    std::string_view text = utf8_of(name);
    if (!text.empty() && text.front() == '_') {
        if (guard.strict_mode) refuse_permission(msg::private_attribute_denied(text));
        return require(PyObject_GetAttr(guard.target.get(), name));
    }
    PathText path;
    path.attribute(guard.path_prefix, text);
    ContextGuard::check_permissions(guard, path.view(), false);
    return guarded_value(guard, require(PyObject_GetAttr(guard.target.get(), name)), path.view());
}

// target[key] by the ordinary item lookup; null when it failed (its error
// dropped). A plain dict has no missing-key hook, so it is asked directly.
Ref lookup_item(PyObject* target, PyObject* key) {
    PyObject* found = nullptr;
    if (PyDict_CheckExact(target)) {
        if (PyDict_GetItemRef(target, key, &found) < 0) discard_pending();
        return Ref::steal(found);
    }
    found = PyObject_GetItem(target, key);
    if (!found) discard_pending();
    return Ref::steal(found);
}

bool is_utf8_text(PyObject* key, std::string_view* text) {
    if (!PyUnicode_Check(key)) return false;
    std::optional<std::string_view> utf8 = try_utf8(key);
    if (!utf8) {
        discard_pending();
        return false;
    }
    *text = *utf8;
    return true;
}

Ref read_item(PyObject* self, PyObject* key) {
    GuardState& guard = state(self);
    Ref value = lookup_item(guard.target.get(), key);
    if (!value) {
        std::string_view text;
        if (is_utf8_text(key, &text)) return read_attribute(self, key);
        value = require(PyObject_GetItem(guard.target.get(), key));
    }
    PathText path;
    path.item(guard.path_prefix, key);
    ContextGuard::check_permissions(guard, path.view(), false);
    return guarded_value(guard, std::move(value), path.view());
}

// ---- writes --------------------------------------------------------------

[[gnu::noinline]] Ref unwrapped_value(PyObject* value) {
    // A guard answers _target with its target and runs nothing to do so.
    if (Py_TYPE(value) == ContextGuard::type()) return state(value).target;
    for (PyObject* name : {target_name.get(), data_name.get()}) {
        PyObject* found = nullptr;
        int status = PyObject_GetOptionalAttr(value, name, &found);
        if (status > 0) return Ref::steal(found);
        if (status < 0) discard_pending();
    }
    return Ref::borrow(value);
}

// What an assignment stores: the value's _target, else its _data, else the
// value itself. Exact built-in values cannot carry either attribute: they
// are told apart inline, the lookups stay out of line.
inline Ref stored_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (is_builtin_plain(value) || type == &PyList_Type || type == &PyDict_Type ||
        type == &PyTuple_Type) {
        return Ref::borrow(value);
    }
    return unwrapped_value(value);
}

// PyObject_SetAttr for a name it would leave as it is: an interned str goes
// straight to the type's slot, as PyObject_SetAttr would pass it.
inline int set_attribute(PyObject* target, PyObject* name, PyObject* value) {
    setattrofunc slot = Py_TYPE(target)->tp_setattro;
    if (slot && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name))
        return slot(target, name, value);
    return PyObject_SetAttr(target, name, value);
}

// The target refused the logged assignment: its entry stays in the log, and
// rollback must not try to undo what never happened (the refusal would only
// come again). The target's error travels on.
[[gnu::noinline]] [[noreturn]] void refused(GuardState& guard, const EntryMark& logged) {
    if (auto tx = TransactionHold::try_take(guard.tx.get())) tx->mark_refused(logged);
    throw_pending();
}

void assign_attribute(GuardState& guard, PyObject* name, std::string_view text, PyObject* value) {
    PathText path;
    path.attribute(guard.path_prefix, text);
    ContextGuard::check_permissions(guard, path.view(), true);

    PyObject* old_raw = nullptr;
    int found = PyObject_GetOptionalAttr(guard.target.get(), name, &old_raw);
    Ref old_value = Ref::steal(old_raw);
    if (found < 0) discard_pending();
    Ref stored = stored_value(value);

    if (resolve_zone(text) == ContextZone::Heavy) {
        require_status(set_attribute(guard.target.get(), name, stored.get()));
        return;
    }
    EntryMark logged = [&] {
        Ref key = entry_key(name, text);
        // At top level the path is the name, which the key holds.
        std::string_view entry_path = guard.path_prefix.empty() ? std::string_view() : path.view();
        auto tx = TransactionHold::take_internal(guard.tx.get());
        // found == 0: the attribute did not exist, so undoing the
        // assignment means taking the attribute away again.
        if (found == 0) {
            return tx.append(DeltaEntry::AttributeCreated{}, entry_path, stored, guard.target,
                             std::move(key));
        }
        return tx.append(DeltaEntry::AttributeSet{}, entry_path, stored, std::move(old_value),
                         guard.target, std::move(key));
    }();
    if (set_attribute(guard.target.get(), name, stored.get()) < 0) refused(guard, logged);
}

void assign_item(GuardState& guard, PyObject* key, PyObject* value) {
    std::string_view text;
    if (is_utf8_text(key, &text)) {
        assign_attribute(guard, key, text, value);
        return;
    }
    PathText path;
    path.item(guard.path_prefix, key);
    ContextGuard::check_permissions(guard, path.view(), true);
    Ref stored = stored_value(value);
    Ref old_value = lookup_item(guard.target.get(), key);
    {
        auto tx = TransactionHold::take_internal(guard.tx.get());
        // str() of the key runs while the transaction is held.
        Ref key_string = make_str(key_text(key));
        tx.append(DeltaEntry::ItemSet{}, std::string(path.view()), stored, std::move(old_value),
                  guard.target, std::move(key_string));
    }
    require_status(PyObject_SetItem(guard.target.get(), key, stored.get()));
}

// ---- slots ---------------------------------------------------------------

PyObject* guard_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature<6> sig{"ContextGuard.__new__",
                                      {{{"target"},
                                        {"inputs"},
                                        {"outputs"},
                                        {"tx"},
                                        {"is_admin", false},
                                        {"strict_mode", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, kwargs);
        PathIndexBuilder contract;
        convert_arg("inputs", [&] { text_sequence(a[1], contract.inputs()); });
        convert_arg("outputs", [&] { text_sequence(a[2], contract.outputs()); });
        convert_arg("tx", [&] { Transaction::check_arg(a[3]); });
        bool is_admin = a.has(4) && convert_arg("is_admin", [&] { return bool_value(a[4]); });
        bool strict_mode = a.has(5) && convert_arg("strict_mode", [&] { return bool_value(a[5]); });
        return ContextGuard::new_internal(a[0], contract.seal(), a[3], is_admin, strict_mode);
    });
}

int guard_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<ContextGuard>(self, visit, arg);
}
int guard_clear(PyObject* self) noexcept { return clear_instance<ContextGuard>(self); }

PyObject* guard_getattro(PyObject* self, PyObject* name) noexcept {
    return call_object([&]() -> Ref {
        auto shared = SharedBorrow::take(state(self).borrow);
        if (!PyUnicode_Check(name)) return require(PyObject_GenericGetAttr(self, name));
        // Only a name the class knows can be found on the guard itself (it
        // has no instance dictionary); asking first spares an AttributeError.
        // Private, as only it reads the type's lookup cache; later interpreters: _PyType_LookupRef.
        if (_PyType_Lookup(Py_TYPE(self), name)) {
            if (PyObject* found = PyObject_GenericGetAttr(self, name)) return Ref::steal(found);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
            discard_pending();
        }
        return read_attribute(self, name);
    });
}

int guard_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    return call_status([&] {
        if (!value) raise(PyExc_AttributeError, msg::guard_cannot_delete_attribute);
        GuardState& guard = state(self);
        auto shared = SharedBorrow::take(guard.borrow);
        if (!PyUnicode_Check(name)) {
            convert_arg("name", [&] { refuse_conversion(name, target::text); });
        }
        std::string_view text = utf8_of(name);
        assign_attribute(guard, name, text, value);
    });
}

PyObject* guard_subscript(PyObject* self, PyObject* key) noexcept {
    return call_object([&] {
        auto shared = SharedBorrow::take(state(self).borrow);
        return read_item(self, key);
    });
}

int guard_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return call_status([&] {
        if (!value) raise(PyExc_NotImplementedError, msg::cannot_delete_item);
        GuardState& guard = state(self);
        auto shared = SharedBorrow::take(guard.borrow);
        assign_item(guard, key, value);
    });
}

int guard_contains(PyObject* self, PyObject* key) noexcept {
    return boundary(
        [&]() -> int {
            GuardState& guard = state(self);
            auto shared = SharedBorrow::take(guard.borrow);
            return require_status(PySequence_Contains(guard.target.get(), key));
        },
        -1);
}

PyObject* guard_iter(PyObject* self) noexcept {
    return call_object([&] {
        GuardState& guard = state(self);
        auto shared = SharedBorrow::take(guard.borrow);
        return require(PyObject_CallMethodNoArgs(guard.target.get(), iter_name.get()));
    });
}

PyObject* guard_get_target(PyObject* self, void*) noexcept {
    return call_object([&] {
        GuardState& guard = state(self);
        auto shared = SharedBorrow::take(guard.borrow);
        return guard.target;
    });
}

// ---- tables and type -----------------------------------------------------

PyGetSetDef guard_getset[] = {
    {"_target", &guard_get_target, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot guard_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ContextGuard(target, inputs, outputs, tx, is_admin=False, strict_mode=False)"
                    "\n--\n\n")},
    {Py_tp_new, slot_pointer(&guard_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<ContextGuard>)},
    {Py_tp_traverse, slot_pointer(&guard_traverse)},
    {Py_tp_clear, slot_pointer(&guard_clear)},
    {Py_tp_getattro, slot_pointer(&guard_getattro)},
    {Py_tp_setattro, slot_pointer(&guard_setattro)},
    {Py_tp_getset, guard_getset},
    {Py_tp_iter, slot_pointer(&guard_iter)},
    {Py_mp_subscript, slot_pointer(&guard_subscript)},
    {Py_mp_ass_subscript, slot_pointer(&guard_ass_subscript)},
    {Py_sq_contains, slot_pointer(&guard_contains)},
    {0, nullptr},
};

PyTypeObject* make_guard_type() {
    return create_type("builtins.ContextGuard", sizeof(ContextGuard), true, Subclassing::Refused,
                       guard_slots);
}

}  // namespace

// ---- in-module operations -----------------------------------------------

PyTypeObject* ContextGuard::type() { return guard_cell.get(make_guard_type); }

bool ContextGuard::check(PyObject* obj) noexcept { return Py_TYPE(obj) == type(); }

void ContextGuard::refuse_control_plane(const PathIndexRef& contract, bool strict_mode) {
    if (strict_mode) {
        if (auto segment = control_plane_segment(contract->inputs()))
            refuse_permission(msg::control_plane_refused(*segment));
    }
}

Ref ContextGuard::new_internal(PyObject* target, PathIndexRef contract, PyObject* tx, bool is_admin,
                               bool strict_mode) {
    refuse_control_plane(contract, strict_mode);
    return new_instance<ContextGuard>(
        type(), GuardState{BorrowFlag{}, Ref::borrow(target), std::move(contract), std::string(),
                           Ref::borrow(tx), is_admin, strict_mode});
}

Ref ContextGuard::new_admin(PyObject* target, PyObject* tx, bool strict_mode) {
    return new_instance<ContextGuard>(
        type(), GuardState{BorrowFlag{}, Ref::borrow(target), PathIndex::empty(), std::string(),
                           Ref::borrow(tx), true, strict_mode});
}

void ContextGuard::refuse_path(std::string_view path, bool is_write) {
    refuse_permission(is_write ? msg::illegal_write(path) : msg::illegal_read(path));
}

Ref ContextGuard::apply_guard(const GuardState& guard, PyObject* value, std::string_view path) {
    ExactKind kind = exact_kind(value);
    if (is_plain_value(kind) || PyCallable_Check(value)) return Ref::borrow(value);

    Ref tx = guard.tx;
    Ref shadow = TransactionHold::take_internal(tx.get()).shadow(value, &path);
    if (kind == ExactKind::List) {
        bool writable = permits(guard, path, true);
        if (!PyList_Check(shadow.get())) refuse_conversion(shadow.get(), target::list);
        if (writable) return TrackedList::create(shadow.get(), tx.get(), std::string(path));
        return FrozenList::create(shadow.get());
    }
    if (kind == ExactKind::Dict) {
        bool writable = permits(guard, path, true);
        if (!PyDict_Check(shadow.get())) refuse_conversion(shadow.get(), target::dict);
        if (writable) return TrackedDict::create(shadow.get(), tx.get(), std::string(path));
        return FrozenDict::create(shadow.get());
    }
    return new_instance<ContextGuard>(
        type(), GuardState{BorrowFlag{}, std::move(shadow), guard.contract, std::string(path),
                           std::move(tx), guard.is_admin, guard.strict_mode});
}

}  // namespace quarl
