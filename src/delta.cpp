// Transaction: log entries, shadow copies, commit (write-back) and rollback.
#include "delta.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/diag.h"
#include "binding/lookup.h"
#include "binding/names.h"
#include "binding/text.h"
#include "binding/types.h"
#include "messages.h"
#include "zones.h"

#include <algorithm>
#include <cstring>

namespace quarl {

// ---- state ---------------------------------------------------------------

void DeltaLog::release() noexcept {
    Block* block = head_;
    destroy_entries(head_, end_);
    while (block) {
        pymem_free(std::exchange(block, block->next));
    }
}

void DeltaLog::destroy_entries(Block* head, DeltaEntry* end) noexcept {
    for (Block* block = head; block; block = block->next) {
        DeltaEntry* stop = block->next ? block->entries() + block->capacity : end;
        for (DeltaEntry* it = block->entries(); it != stop; ++it) it->~DeltaEntry();
    }
}

void DeltaLog::clear() noexcept {
    if (!head_) return;
    destroy_entries(head_, end_);
    Block* rest = std::exchange(head_->next, nullptr);
    while (rest) {
        pymem_free(std::exchange(rest, rest->next));
    }
    tail_ = head_;
    end_ = head_->entries();
    limit_ = end_ + head_->capacity;
}

void DeltaLog::grow() {
    std::size_t capacity =
        tail_ ? std::min(tail_->capacity * 2, max_capacity) : first_capacity;
    void* memory = pymem_allocate(sizeof(Block) + capacity * sizeof(DeltaEntry));
    Block* block = new (memory) Block{nullptr, tail_, capacity};
    if (tail_) {
        tail_->next = block;
    } else {
        head_ = block;
    }
    tail_ = block;
    end_ = block->entries();
    limit_ = end_ + capacity;
}

int TransactionState::traverse(visitproc visit, void* arg) const {
    int r = deltas_.for_each([&](const DeltaEntry& entry) {
        if (int r = entry.value_.visit(visit, arg)) return r;
        if (int r = entry.old_value_.visit(visit, arg)) return r;
        // The key is an exact str, which refers to nothing.
        return entry.target_.visit(visit, arg);
    });
    if (r) return r;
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
    ++log_generation_;
}

namespace {

TypeCell transaction_cell;

std::uintptr_t identity(PyObject* obj) noexcept { return reinterpret_cast<std::uintptr_t>(obj); }

// The pending error, which is consumed, as describe_error gives it.
std::string describe_pending() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    return describe_error(exc.get());
}

// Names the shadow and write-back paths look up, made once.
StaticName copy_name("copy");
StaticName lock_manager_name("_lock_manager");
StaticName builtins_name("builtins");
StaticName slice_name("slice");
StaticName clear_name("clear");
StaticName update_name("update");
StaticName dict_name("__dict__");
StaticName slot_names_name("__slotnames__");
StaticName copyreg_name("copyreg");
StaticName copyreg_slot_names_name("_slotnames");
StaticName extend_name("extend");
StaticName collections_module_name("_collections");
StaticName deque_name("deque");
StaticName array_module_name("array");
StaticName array_name("array");

Ref whole_slice() {
    Ref builtins = require(PyImport_Import(builtins_name.get()));
    Ref slice_type = require(PyObject_GetAttr(builtins.get(), slice_name.get()));
    return require(PyObject_CallOneArg(slice_type.get(), Py_None));
}

void assign_whole_slice(PyObject* original, PyObject* shadow) {
    Ref slice = whole_slice();
    require_status(PyObject_SetItem(original, slice.get(), shadow));
}

// `target.update(source)`. The method of an exact dict cannot be replaced,
// and given an exact dict it is the merge itself.
void update_dict(PyObject* target, PyObject* source) {
    if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
        require_status(PyDict_Update(target, source));
        return;
    }
    Ref update = require(PyObject_GetAttr(target, update_name.get()));
    require(PyObject_CallOneArg(update.get(), source));
}

void write_back_dict(PyObject* original, PyObject* shadow) {
    if (PyDict_CheckExact(original)) {
        PyDict_Clear(original);
    } else {
        require(PyObject_CallMethodNoArgs(original, clear_name.get()));
    }
    update_dict(original, shadow);
}

// Whether reading `obj.__dict__` runs no Python code: the interpreter's own
// attribute lookup finds a C descriptor for it.
bool plain_dict_lookup(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // Private, as only it reads the type's lookup cache without running code;
    // later interpreters: _PyType_LookupRef.
    PyObject* descriptor = _PyType_Lookup(type, dict_name.get());
    return descriptor && Py_IS_TYPE(descriptor, &PyGetSetDescr_Type);
}

// Whether the generic assignment would refuse `_lock_manager` on an object
// of `type` (sets, deques, slotted classes): no attribute dict and no
// descriptor of that name. Not asking spares an exception.
bool refuses_new_attributes(PyTypeObject* type) {
    return type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset == 0 &&
           !_PyType_Lookup(type, lock_manager_name.get());
}

// Whether looking up `__dict__` on `obj` would fail without running code:
// the generic lookup, no attribute dict and no attribute of that name
// (slotted classes). Not asking spares an exception.
bool lacks_dict(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
           !_PyType_Lookup(type, dict_name.get());
}

// The attribute dictionary; a failing lookup of either side skips this step.
// True when the step ran no Python code, so that repeating it would change
// nothing: both dictionaries exact dicts, reached through plain lookups, or
// a side known to have none.
bool write_back_attributes(PyObject* original, PyObject* shadow) {
    if (lacks_dict(original) || lacks_dict(shadow)) return true;
    Ref mine = Ref::steal(PyObject_GetAttr(original, dict_name.get()));
    if (!mine) {
        discard_pending();
        return false;
    }
    Ref theirs = Ref::steal(PyObject_GetAttr(shadow, dict_name.get()));
    if (!theirs) {
        discard_pending();
        return false;
    }
    update_dict(mine.get(), theirs.get());
    return PyDict_CheckExact(mine.get()) && PyDict_CheckExact(theirs.get()) &&
           plain_dict_lookup(original) && plain_dict_lookup(shadow);
}

// The slot names the copy protocol copies for the type. copyreg._slotnames
// keeps its answer in the class's own dict as __slotnames__; reading that
// first spares an import and a call per written-back object. `cached` tells
// which way they came.
Ref slot_names(PyTypeObject* type, bool& cached) {
    Ref type_dict = require(PyType_GetDict(type));
    PyObject* found = nullptr;
    if (require_status(PyDict_GetItemRef(type_dict.get(), slot_names_name.get(), &found)) == 1) {
        Ref names = Ref::steal(found);
        cached = PyList_CheckExact(names.get());
        if (cached) return names;
    }
    Ref copyreg = require(PyImport_Import(copyreg_name.get()));
    return require(PyObject_CallMethodOneArg(copyreg.get(), copyreg_slot_names_name.get(),
                                             reinterpret_cast<PyObject*>(type)));
}

// The member descriptor that stores slot `name` of `type`: the first in the
// MRO, past any property or other attribute that a subclass gives the same
// name. Null when there is none. Runs no Python code: `name` is an exact str.
Ref slot_member(PyTypeObject* type, PyObject* name) {
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get()) || !PyUnicode_CheckExact(name)) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) continue;
        Ref base_dict = require(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        PyObject* found = nullptr;
        if (require_status(PyDict_GetItemRef(base_dict.get(), name, &found)) == 0) continue;
        Ref descriptor = Ref::steal(found);
        if (Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type)) return descriptor;
    }
    return Ref();
}

// The member that a slot's descriptor reads and writes in `obj` directly,
// as the descriptor itself would: an object field that nothing guards
// (not read-only, not audited), of a type the descriptor belongs to. Null
// when the descriptor must be asked instead.
PyMemberDef* direct_member(PyObject* descriptor, PyObject* obj) noexcept {
    auto* member_descriptor = reinterpret_cast<PyMemberDescrObject*>(descriptor);
    PyMemberDef* member = member_descriptor->d_member;
    if (member->type != Py_T_OBJECT_EX || member->flags != 0) return nullptr;
    if (!PyObject_TypeCheck(obj, member_descriptor->d_common.d_type)) return nullptr;
    return member;
}

// The value a direct member holds in `obj`; null when it is unset.
Ref member_value(PyObject* obj, const PyMemberDef* member) noexcept {
    return Ref::borrow(
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + member->offset));
}

// Some types leave an object that holds only plain values out of the cycle
// collector and take it back in their own assignment, which a descriptor
// write passes by: an object that now holds a collector object must be
// tracked, or a cycle through it is never freed.
void keep_collectable(PyObject* obj, PyObject* value) noexcept {
    if (value && PyObject_IS_GC(value) && PyObject_IS_GC(obj) && !PyObject_GC_IsTracked(obj))
        PyObject_GC_Track(obj);
}

// One slot, written only where the shadow's value is not the very object
// the original holds, and taken away only where the shadow lacks it. The
// slot's own member descriptor writes it, as the attribute dict is written
// back: neither the object's __setattr__ nor a frozen check, validator or
// property of the same name runs. True when that way was taken both for
// reading and for writing, which runs no Python code.
bool write_back_slot(PyObject* original, PyObject* shadow, PyObject* name) {
    Ref descriptor = slot_member(Py_TYPE(original), name);
    PyMemberDef* member = descriptor ? direct_member(descriptor.get(), original) : nullptr;
    if (member && direct_member(descriptor.get(), shadow)) {
        Ref wanted = member_value(shadow, member);
        Ref present = member_value(original, member);
        if (!wanted.is(present.get())) {
            require_status(
                PyMember_SetOne(reinterpret_cast<char*>(original), member, wanted.get()));
            keep_collectable(original, wanted.get());
        }
        return true;
    }
    // No slot both sides share: what the generic lookup finds, assigned the
    // ordinary way.
    Ref wanted = optional_attribute(shadow, name);
    Ref present = optional_attribute(original, name);
    if (wanted && !wanted.is(present.get())) {
        require_status(PyObject_SetAttr(original, name, wanted.get()));
    } else if (!wanted && present) {
        require_status(PyObject_DelAttr(original, name));
    }
    return false;
}

// The slots that the copy protocol carried over to the shadow. True when
// writing them ran no Python code: the names were cached and each slot was
// read and written through its descriptor.
bool write_back_slots(PyObject* original, PyObject* shadow) {
    bool cached = false;
    Ref names = slot_names(Py_TYPE(original), cached);
    if (PyList_CheckExact(names.get()) && PyList_GET_SIZE(names.get()) == 0) return cached;
    bool plain = cached;
    Ref iterator = require(PyObject_GetIter(names.get()));
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!write_back_slot(original, shadow, name.get())) plain = false;
    }
    if (PyErr_Occurred()) throw_pending();
    return plain;
}

// Whether the shadow of a list subclass holds the same objects in the same
// order: then writing it back would change nothing, and none of the
// subclass's methods need run.
bool same_elements(PyObject* original, PyObject* shadow) noexcept {
    if (!PyList_Check(shadow) || PyList_GET_SIZE(original) != PyList_GET_SIZE(shadow)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(original); ++i) {
        if (PyList_GET_ITEM(original, i) != PyList_GET_ITEM(shadow, i)) return false;
    }
    return true;
}

// The same for a dict subclass: the same keys, in the same order, bound to
// the same values. A type with an order of its own (OrderedDict) is asked
// for its keys; any other keeps them in the dict's order, read in place.
bool same_items(PyObject* original, PyObject* shadow) {
    if (!PyDict_Check(shadow) || PyDict_GET_SIZE(original) != PyDict_GET_SIZE(shadow)) return false;
    getiterfunc dict_iter = PyDict_Type.tp_iter;
    if (Py_TYPE(original)->tp_iter == dict_iter && Py_TYPE(shadow)->tp_iter == dict_iter) {
        Py_ssize_t mine = 0, theirs = 0;
        PyObject *key, *value, *shadow_key, *shadow_value;
        while (PyDict_Next(original, &mine, &key, &value)) {
            if (!PyDict_Next(shadow, &theirs, &shadow_key, &shadow_value)) return false;
            if (key != shadow_key || value != shadow_value) return false;
        }
        return true;
    }
    Ref keys = require(PyObject_GetIter(original));
    Ref shadow_keys = require(PyObject_GetIter(shadow));
    while (true) {
        Ref key = Ref::steal(PyIter_Next(keys.get()));
        if (!key && PyErr_Occurred()) throw_pending();
        Ref shadow_key = Ref::steal(PyIter_Next(shadow_keys.get()));
        if (!shadow_key && PyErr_Occurred()) throw_pending();
        if (!key || !shadow_key) return !key && !shadow_key;
        if (!key.is(shadow_key.get())) return false;
        Ref value = dict_item(original, key.get());
        if (!value || !value.is(dict_item(shadow, key.get()).get())) return false;
    }
}

// Whether `obj` is exactly of the extension type `tp_name`, which module
// `module` holds as `name`. Only a matching type name costs a lookup: no
// object of the type exists before its module is loaded, so sys.modules
// has it.
bool is_exact_extension_type(PyObject* obj, const char* tp_name, StaticName& module,
                             StaticName& name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (std::strcmp(tp_name, type->tp_name) != 0) return false;
    Ref loaded = Ref::steal(PyImport_GetModule(module.get()));
    if (!loaded) {
        if (PyErr_Occurred()) throw_pending();
        return false;
    }
    return optional_attribute(loaded.get(), name.get()).is(reinterpret_cast<PyObject*>(type));
}

// Containers of the built-in types that keep their contents outside an
// attribute dict and slots, written in place: a set by clearing and
// updating it, a deque by clearing and extending it, a bytearray and an
// array by assigning the whole slice. Each is an exact type, whose methods
// cannot be replaced.
enum class InPlaceKind { None, Set, Deque, Sequence };

InPlaceKind in_place_kind(PyObject* obj) {
    // None of them has an attribute dict.
    if (Py_TYPE(obj)->tp_dictoffset != 0) return InPlaceKind::None;
    if (PySet_CheckExact(obj)) return InPlaceKind::Set;
    if (PyByteArray_CheckExact(obj)) return InPlaceKind::Sequence;
    if (is_exact_extension_type(obj, "collections.deque", collections_module_name, deque_name))
        return InPlaceKind::Deque;
    if (is_exact_extension_type(obj, "array.array", array_module_name, array_name))
        return InPlaceKind::Sequence;
    return InPlaceKind::None;
}

void write_back_in_place(InPlaceKind kind, PyObject* original, PyObject* shadow) {
    switch (kind) {
    case InPlaceKind::Set:
        require_status(PySet_Clear(original));
        require(PyObject_CallMethodOneArg(original, update_name.get(), shadow));
        return;
    case InPlaceKind::Deque:
        require(PyObject_CallMethodNoArgs(original, clear_name.get()));
        require(PyObject_CallMethodOneArg(original, extend_name.get(), shadow));
        return;
    case InPlaceKind::Sequence:
        assign_whole_slice(original, shadow);
        return;
    case InPlaceKind::None:
        return;
    }
}

// Writes the shadow into the original: the items of an exact list or dict,
// or of a type of either name, and the contents of the containers above;
// the attributes and slots of anything else, and then the items of a list
// or dict subclass where they changed. True when a second write right after
// this one would put only the same objects in the same places and run no
// Python code: exact lists, dicts and the containers above written from
// their own kind, and objects whose write ran no Python code.
bool write_back(PyObject* original, PyObject* shadow) {
    ExactKind kind = exact_kind(original);
    if (kind == ExactKind::List) {
        assign_whole_slice(original, shadow);
        return PyList_CheckExact(original) && PyList_CheckExact(shadow);
    }
    if (kind == ExactKind::Dict) {
        write_back_dict(original, shadow);
        return PyDict_CheckExact(original) && PyDict_CheckExact(shadow);
    }
    if (InPlaceKind in_place = in_place_kind(original); in_place != InPlaceKind::None) {
        write_back_in_place(in_place, original, shadow);
        return Py_IS_TYPE(shadow, Py_TYPE(original));
    }
    bool attributes_plain = write_back_attributes(original, shadow);
    bool slots_plain = write_back_slots(original, shadow);
    if (PyList_Check(original)) {
        if (same_elements(original, shadow)) return attributes_plain && slots_plain;
        assign_whole_slice(original, shadow);
        return false;
    }
    if (PyDict_Check(original)) {
        // Asking an OrderedDict for its keys may run Python code.
        if (same_items(original, shadow)) return false;
        write_back_dict(original, shadow);
        return false;
    }
    return attributes_plain && slots_plain;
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
    return op_ == DeltaOp::Set && !refused_ && target_ && key_ && (old_value_ || created_);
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

void Transaction::check_arg(PyObject* obj) {
    if (!check(obj)) refuse_conversion(obj, msg::transaction_target);
}

Ref Transaction::create() { return new_instance<Transaction>(type(), TransactionState{}); }

bool TransactionHold::empty_for_reuse() && noexcept {
    TransactionState& tx = *state_;
    DeltaLog old_deltas;
    old_deltas.swap(tx.deltas_);
    auto old_cache = std::move(tx.shadow_cache_);
    ++tx.log_generation_;
    borrow_.release();
    old_deltas.clear();
    old_cache.reset();
    // A destructor that reached the transaction may have logged into it.
    if (!tx.deltas_.empty() || tx.shadow_cache_ || !tx.borrow_.free()) return false;
    tx.deltas_.swap(old_deltas);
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

    Ref copy_module = require(PyImport_Import(copy_name.get()));
    Ref copy_fn = Ref::steal(PyObject_GetAttr(copy_module.get(), copy_name.get()));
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

    PyTypeObject* shadow_type = Py_TYPE(shadow.get());
    if (shadow_type != &PyList_Type && shadow_type != &PyDict_Type &&
        !refuses_new_attributes(shadow_type)) {
        if (PyObject_SetAttr(shadow.get(), lock_manager_name.get(), Py_None) < 0) discard_pending();
    }

    ShadowPair pair{Ref::borrow(original), shadow};
    tx.enter(original, pair);
    tx.enter(shadow.get(), pair);
    return shadow;
}

void TransactionState::mark_twin(std::uintptr_t id, const ShadowPair& pair,
                                 std::uint64_t round) noexcept {
    PyObject* original = pair.original.get();
    PyObject* shadow = pair.shadow.get();
    std::uintptr_t other = id == identity(original) ? identity(shadow) : identity(original);
    auto twin = shadow_cache_->find(other);
    if (twin != shadow_cache_->end() && twin->second.original.is(original) &&
        twin->second.shadow.is(shadow))
        twin->second.written_in = round;
}

void TransactionHold::write_back_shadows() {
    std::uint64_t round = ++state_->commits_;
    for (auto& [id, pair] : *state_->shadow_cache_) {
        if (pair.original.is(pair.shadow.get())) continue;
        // A copy stands under two identities; where writing it twice cannot
        // be told from writing it once, the first write stands for both.
        if (pair.written_in == round) continue;
        // Held for the entry: Python code may run while it is written back.
        ShadowPair held = pair;
        if (write_back(held.original.get(), held.shadow.get())) state_->mark_twin(id, held, round);
    }
}

void TransactionHold::rollback() {
    state_->deltas_.newest_first([](const DeltaEntry& entry) {
        if (entry.undoable()) entry.undo();
    });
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
