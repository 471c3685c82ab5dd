// Type names, exact type-name tests and safe text conversion.
#include "binding/text.h"

#include "binding/messages.h"

#include <cstring>

namespace quarl {

namespace {

// The kind a type's __name__ names. The names are ASCII, so a name that is
// not can name none of them; read in place, as it is on every object read.
ExactKind kind_named(PyObject* name) noexcept {
    // The ASCII test also makes the view below valid: such a str stores one byte per character, so
    // its length is its byte count.
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return ExactKind::Other;
    std::string_view text(static_cast<const char*>(PyUnicode_DATA(name)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
    // Choosing by length first leaves at most three comparisons for a name, and none for a length
    // that no known name has.
    switch (text.size()) {
    case 3:
        if (text == "int") return ExactKind::Int;
        if (text == "str") return ExactKind::Str;
        break;
    case 4:
        if (text == "bool") return ExactKind::Bool;
        if (text == "list") return ExactKind::List;
        if (text == "dict") return ExactKind::Dict;
        break;
    case 5:
        if (text == "float") return ExactKind::Float;
        break;
    case 8:
        if (text == "NoneType") return ExactKind::None;
        break;
    default:
        break;
    }
    return ExactKind::Other;
}

// Encodes one code point in one to four bytes: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
// Surrogates are not filtered here and would come out as three bytes that are not valid UTF-8, so
// lossy_utf8() handles them before calling.
void append_utf8(std::string& out, Py_UCS4 cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::string type_name(PyTypeObject* type) {
    Ref name = require(PyType_GetName(type));
    // The view points into `name`, so the text is copied before that reference is dropped.
    return std::string(utf8_of(name.get()));
}

std::string type_qualname(PyTypeObject* type) noexcept {
    try {
        Ref name = Ref::steal(PyType_GetQualName(type));
        if (name) {
            if (std::optional<std::string_view> text = try_utf8(name.get()))
                return std::string(*text);
        }
        // The failed lookup or conversion must not leave its error behind, as the caller gets a
        // usable name. The fallback keeps what follows the last dot of tp_name: "pkg.mod.Thing"
        // gives "Thing".
        PyErr_Clear();
        const char* full = type->tp_name;
        const char* dot = std::strrchr(full, '.');
        return std::string(dot ? dot + 1 : full);
    } catch (...) {
        // Reached when copying the name runs out of memory; the caller then gets an empty name.
        return std::string();
    }
}

ExactKind exact_kind(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    // Pointer equality leaves subclasses out, so True, whose type derives from int, passes this
    // test by and is matched as Bool.
    if (type == &PyLong_Type) return ExactKind::Int;
    if (type == &PyUnicode_Type) return ExactKind::Str;
    if (type == &PyBool_Type) return ExactKind::Bool;
    if (type == &PyFloat_Type) return ExactKind::Float;
    if (value == Py_None) return ExactKind::None;
    if (type == &PyList_Type) return ExactKind::List;
    if (type == &PyDict_Type) return ExactKind::Dict;
    // Any other type, a subclass of a built-in included, goes by its own name.
    Ref name = require(PyType_GetName(type));
    // A subclass of int named "Count" is therefore Other, while a class of any origin named "dict"
    // is Dict.
    return kind_named(name.get());
}

std::optional<std::string_view> try_utf8_general(PyObject* str) noexcept {
    Py_ssize_t size = 0;
    // The interpreter caches the encoded bytes inside the str object and keeps ownership of them,
    // so the view needs no freeing but must not outlive `str`.
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) return std::nullopt;
    return std::string_view(data, static_cast<size_t>(size));
}

std::string lossy_utf8(PyObject* str, Lossy mode) {
    if (std::optional<std::string_view> text = try_utf8(str)) return std::string(*text);
    // try_utf8() left its error pending; it has to go before the text is rebuilt, or the caller
    // would return a result with an error set.
    discard_pending();
    // Holds lone surrogates: rebuild character by character.
    std::string out;
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    int kind = PyUnicode_KIND(str);
    const void* chars = PyUnicode_DATA(str);
    out.reserve(static_cast<size_t>(length) + 8);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 cp = PyUnicode_READ(kind, chars, i);
        // A str stores a character above U+FFFF as one code point, so a value in this range is a
        // surrogate standing alone. For "a" followed by U+D800 the result is 4 bytes in
        // PerCharacter mode and 10 in SurrogateBytes mode.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += replacement;
            // A surrogate written out as UTF-8 would take three bytes, hence two more replacements
            // after the first.
            if (mode == Lossy::SurrogateBytes) {
                out += replacement;
                out += replacement;
            }
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::string display_text(PyObject* obj, Lossy mode) {
    Ref text = Ref::steal(PyObject_Str(obj));
    if (text) return lossy_utf8(text.get(), mode);
    // The order matters: an interrupt or internal failure must leave by this throw before
    // PyErr_WriteUnraisable, which reports the pending error and clears it. The type name is then
    // looked up with no error set.
    throw_unless_ordinary();
    PyErr_WriteUnraisable(obj);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) {
        if (std::optional<std::string_view> text = try_utf8(name.get()))
            return msg::unprintable(*text);
    }
    // Either the type's name could not be read or UTF-8 cannot hold it; both leave an error
    // pending.
    discard_pending();
    return std::string(msg::unprintable_unknown);
}

// Bytes that are not valid UTF-8 make the interpreter raise a decode error, which require() throws
// as a PythonError.
Ref make_str(std::string_view utf8) {
    return require(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

}  // namespace quarl
