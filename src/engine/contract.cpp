// Reading a process's contract, and keeping what was read across runs.
#include "engine/contract.h"

#include "binding/convert.h"
#include "binding/lookup.h"
#include "binding/names.h"
#include "messages.h"

#include <cstring>
#include <optional>
#include <utility>

namespace quarl {

namespace {

StaticName pop_contract_name("_pop_contract");
StaticName inputs_name("inputs");
StaticName outputs_name("outputs");
StaticName errors_name("errors");

// The attribute dictionary at the offset the type gives (borrowed; null
// when the object has none yet).
PyObject* instance_dict(PyObject* obj) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) +
                                         Py_TYPE(obj)->tp_dictoffset);
}

// `_pop_contract` of the callable, as PyObject_GetOptionalAttr gives it. On
// an exact function the generic lookup finds nothing on the type (function
// and object are built-in types that take no new attributes), so it comes
// down to the function's own attribute dictionary, asked here directly.
int lookup_contract(PyObject* func, PyObject** found) {
    if (Py_TYPE(func) != &PyFunction_Type)
        return PyObject_GetOptionalAttr(func, pop_contract_name.get(), found);
    // Held: a key's __eq__ may assign the function a new __dict__.
    Ref dict = Ref::borrow(instance_dict(func));
    *found = nullptr;
    return dict ? PyDict_GetItemRef(dict.get(), pop_contract_name.get(), found) : 0;
}

// The built-in types.SimpleNamespace, what the process decorator makes: a
// static type, which no Python class can pass for.
bool is_namespace_type(PyTypeObject* type) noexcept {
    static PyTypeObject* known = nullptr;
    if (type == known) return true;
    if (known || (type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(type->tp_name, "types.SimpleNamespace") != 0 || type->tp_dictoffset <= 0 ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    known = type;
    return true;
}

// The attribute `name` of the contract. On an exact SimpleNamespace the
// generic lookup finds nothing on the type (it and object are built-in types
// that take no new attributes), so it comes down to the instance's attribute
// dictionary, asked here directly; a name not found there takes the generic
// lookup, for its error.
inline Ref contract_sequence(PyObject* contract, StaticName& name) {
    if (is_namespace_type(Py_TYPE(contract))) {
        // Its __dict__ cannot be replaced: it lives as long as the contract.
        PyObject* dict = instance_dict(contract);
        if (Ref found = dict ? dict_item(dict, name.get()) : Ref()) return found;
    }
    return require(PyObject_GetAttr(contract, name.get()));
}

bool exact_sequence(PyObject* seq) noexcept {
    return PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
}

}  // namespace

// An exact list or tuple stays one, and an exact str never changes: the
// same objects give the same texts. A list can change its items in place,
// hence the item comparison; anything else may answer differently each time.
bool ContractCache::Seen::same(PyObject* seq) const noexcept {
    if (!seq_.is(seq)) return false;
    auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
    if (size != items_.size()) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (std::size_t i = 0; i < size; ++i)
        if (!items_[i].is(items[i])) return false;
    return true;
}

void ContractCache::Seen::convert(PyObject* seq, TextList& texts) {
    forget();
    text_sequence(seq, texts);
    // Converting an exact sequence ran no Python code: its items are still
    // the ones converted.
    remember(seq);
}

void ContractCache::Seen::remember(PyObject* seq) {
    if (!exact_sequence(seq)) return;
    Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!PyUnicode_CheckExact(items[i])) return;
    items_.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items_.push_back(Ref::borrow(items[i]));
    seq_ = Ref::borrow(seq);
}

void ContractCache::Seen::forget() noexcept {
    // The sequence may have come to hold objects whose destructors run any
    // code: it goes last, once the entry is empty. Releasing exact strs runs
    // none.
    Ref old_seq = std::move(seq_);
    items_.clear();
}

void ContractCache::read(PyObject* func, std::string_view process_name) {
    PyObject* raw = nullptr;
    int found = lookup_contract(func, &raw);
    Ref held = Ref::steal(raw);
    if (found < 0) discard_pending();
    if (found <= 0) raise(PyExc_AttributeError, msg::process_needs_decorator(process_name));
    PyObject* contract = held.get();

    Ref inputs = contract_sequence(contract, inputs_name);
    bool kept = paths_ && inputs_.same(inputs.get());
    std::optional<PathIndexBuilder> built;
    if (!kept) {
        built.emplace(std::move(paths_));
        inputs_.convert(inputs.get(), built->inputs());
    }
    Ref outputs = contract_sequence(contract, outputs_name);
    if (kept && !outputs_.same(outputs.get())) {
        kept = false;
        // The inputs were found unchanged when read.
        TextList read_inputs = paths_->inputs();
        built.emplace(std::move(paths_));
        built->inputs() = read_inputs;
    }
    if (!kept) {
        outputs_.convert(outputs.get(), built->outputs());
        paths_ = built->seal();
    }
    Ref errors = contract_sequence(contract, errors_name);
    if (!errors_.same(errors.get())) {
        error_texts_.clear();
        errors_.convert(errors.get(), error_texts_);
    }
}

int ContractCache::traverse(visitproc visit, void* arg) const {
    // The items are exact strs, which refer to nothing; a sequence may have
    // come to hold anything since.
    for (const Seen* seen : {&inputs_, &outputs_, &errors_})
        if (int r = seen->traverse(visit, arg)) return r;
    return 0;
}

void ContractCache::clear() noexcept {
    inputs_.forget();
    outputs_.forget();
    errors_.forget();
}

}  // namespace quarl
