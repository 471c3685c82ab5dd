// Value conversions of the binding layer.
#include "binding/convert.h"

#include "binding/messages.h"

#include <cstring>

namespace quarl {

void refuse_conversion(PyObject* obj, std::string_view target) {
    raise_type_error(msg::cannot_convert(qualname_of(obj), target));
}

Ref text_copy(PyObject* obj) {
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
        // Its characters are its UTF-8: copied as they are.
        Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
        // A maximum character of 127 gives the compact ASCII layout with one byte per character,
        // so `length` bytes are the whole text. PyUnicode_New has already placed the terminator.
        Ref copy = require(PyUnicode_New(length, 127));
        std::memcpy(PyUnicode_DATA(copy.get()), PyUnicode_DATA(obj), static_cast<size_t>(length));
        return copy;
    }
    // Subclasses and non-ASCII texts go through UTF-8, and anything that is not a str is refused
    // by text_value.
    return make_str(text_value(obj));
}

namespace {

// numpy's boolean scalar, recognised by name and module without importing it.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        discard_pending();
        return false;
    }
    // The name is tested first, so most types are turned away before the attribute lookup. Both
    // spellings are accepted, and the module check below keeps out other classes with these names.
    if (!PyUnicode_EqualToUTF8(name.get(), "bool_") && !PyUnicode_EqualToUTF8(name.get(), "bool"))
        return false;
    PyObject* module = nullptr;
    int found =
        PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(type), "__module__", &module);
    Ref module_ref = Ref::steal(module);
    if (found < 0) {
        discard_pending();
        return false;
    }
    return found == 1 && PyUnicode_Check(module) && PyUnicode_EqualToUTF8(module, "numpy");
}

}  // namespace

bool bool_value(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // The truth test can itself raise, which require_status turns into a throw.
    if (is_numpy_bool(obj)) return require_status(PyObject_IsTrue(obj)) == 1;
    refuse_conversion(obj, target::boolean);
}

bool is_bool_value(PyObject* obj) {
    return obj == Py_True || obj == Py_False || is_numpy_bool(obj);
}

std::int64_t index_value(PyObject* obj) {
    long long value = PyLong_AsLongLong(obj);
    // -1 is a valid value too, so the pending error decides.
    if (value == -1 && PyErr_Occurred()) throw_pending();
    return static_cast<std::int64_t>(value);
}

void text_sequence(PyObject* obj, TextList& texts) {
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Neither a text nor lacking the sequence protocol, and reading its
        // items runs no Python code: walking its storage is its iterator's walk.
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        // A refused item throws midway, with the texts before it already appended to `texts`.
        for (Py_ssize_t i = 0; i < size; ++i) texts.push_back(text_value(items[i]));
        return;
    }
    // Must precede the sequence check, which a str passes: it would otherwise be split into its
    // characters.
    if (PyUnicode_Check(obj)) raise_type_error(msg::single_text_refused);
    if (!PySequence_Check(obj)) refuse_conversion(obj, target::sequence);
    Ref iterator = require(PyObject_GetIter(obj));
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            // PyIter_Next gives null both at the end and on failure; only a pending error is
            // passed on.
            if (PyErr_Occurred()) throw_pending();
            break;
        }
        texts.push_back(text_value(item.get()));
    }
}

}  // namespace quarl
