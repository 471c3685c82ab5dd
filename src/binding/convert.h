// Conversions of Python values to what the module works with, each failing
// with "'<type>' object cannot be converted to '<target>'".
#pragma once

#include "binding/messages.h"
#include "binding/text.h"
#include "binding/text_list.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarl {

// TypeError "'<qualname of obj's type>' object cannot be converted to '<target>'".
[[noreturn]] void refuse_conversion(PyObject* obj, std::string_view target);

// A str or subclass, as UTF-8 (UnicodeEncodeError passes unchanged). The view
// lives as long as `obj`.
inline std::string_view text_value(PyObject* obj) {
    if (!PyUnicode_Check(obj)) refuse_conversion(obj, target::text);
    return utf8_of(obj);
}

// A new exact str holding the text of a str or subclass, else the conversion
// error (UnicodeEncodeError passes unchanged).
Ref text_copy(PyObject* obj);

// True, False or a numpy boolean scalar (by its truth value).
bool bool_value(PyObject* obj);
// Whether bool_value accepts `obj`, without converting it or raising.
bool is_bool_value(PyObject* obj);

// The interpreter's integer-index conversion to a signed 64-bit integer.
// TypeError for non-integers, OverflowError outside the range.
std::int64_t index_value(PyObject* obj);

// A list, dict or tuple (or subclass), else the conversion error.
inline PyObject* list_value(PyObject* obj) {
    if (!PyList_Check(obj)) refuse_conversion(obj, target::list);
    return obj;
}
inline PyObject* dict_value(PyObject* obj) {
    if (!PyDict_Check(obj)) refuse_conversion(obj, target::dict);
    return obj;
}
inline PyObject* tuple_value(PyObject* obj) {
    if (!PyTuple_Check(obj)) refuse_conversion(obj, target::tuple);
    return obj;
}

// A sequence of texts, appended to `texts`: a single str is refused, a
// non-sequence gives 'Sequence', an element that is not a str gives
// 'PyString'.
void text_sequence(PyObject* obj, TextList& texts);

}  // namespace quarl
