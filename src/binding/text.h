// Texts of Python objects: type names, exact type-name tests, UTF-8 views of
// str objects, and str() of arbitrary objects that never fails.
#pragma once

#include "binding/errors.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarl {

// The type's __name__ (what the interpreter's type-name query gives).
// Throws when it cannot be read.
std::string type_name(PyTypeObject* type);
// The type's __qualname__, for messages. Never fails: falls back to tp_name.
std::string type_qualname(PyTypeObject* type) noexcept;
inline std::string qualname_of(PyObject* obj) noexcept { return type_qualname(Py_TYPE(obj)); }

// Decisions that go by the exact __name__ of a value's type. Built-in types
// are recognised by pointer; anything else by its name, so that a foreign
// type that merely calls itself "list" takes the list row.
enum class ExactKind { Int, Str, Bool, Float, None, List, Dict, Other };
// Throws when the type's name cannot be read.
ExactKind exact_kind(PyObject* value);
inline bool is_plain_value(ExactKind kind) noexcept {
    return kind == ExactKind::Int || kind == ExactKind::Str || kind == ExactKind::Bool ||
           kind == ExactKind::Float || kind == ExactKind::None;
}
// A value of one of the built-in plain types exactly, told apart inline;
// what is_plain_value(exact_kind(value)) gives for them.
inline bool is_builtin_plain(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type ||
           type == &PyBool_Type || value == Py_None;
}

// UTF-8 of a str (a str subclass included), or nothing when UTF-8 cannot
// hold it (a lone surrogate) with the interpreter's error pending. The view
// lives as long as the str object.
std::optional<std::string_view> try_utf8_general(PyObject* str) noexcept;
inline std::optional<std::string_view> try_utf8(PyObject* str) noexcept {
    // A compact ASCII str is its own UTF-8, which is what the interpreter's
    // conversion hands back for it.
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
    }
    return try_utf8_general(str);
}

// The same, the interpreter's UnicodeEncodeError passing unchanged.
inline std::string_view utf8_of(PyObject* str) {
    std::optional<std::string_view> text = try_utf8(str);
    if (!text) throw_pending();
    return *text;
}

// How characters that UTF-8 cannot hold come out.
enum class Lossy {
    PerCharacter,    // each lone surrogate becomes one U+FFFD
    SurrogateBytes,  // surrogates passed through as bytes, then each byte replaced: three U+FFFD
};
std::string lossy_utf8(PyObject* str, Lossy mode);

// str(obj) as UTF-8. When str() raises an ordinary error, it goes to the
// unraisable hook and the text is "<unprintable <type> object>"; any other
// error (an interrupt, our internal failure) is thrown instead.
std::string display_text(PyObject* obj, Lossy mode = Lossy::PerCharacter);

// New Python str from UTF-8 we made ourselves.
Ref make_str(std::string_view utf8);

}  // namespace quarl
