// Interned strs: attribute and key names the module looks up, and names read
// from recipes.
#pragma once

#include "binding/errors.h"

#include <string_view>

namespace quarl {

// The interned str of `text` (new ref). A lookup by it compares by identity.
inline Ref intern(std::string_view text) {
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!str) throw_pending();
    PyUnicode_InternInPlace(&str);
    return Ref::steal(str);
}

// A name made on first use and kept for the life of the process (the module
// runs in one interpreter), so a lookup by it allocates nothing.
class StaticName {
public:
    explicit constexpr StaticName(std::string_view text) noexcept : text_(text) {}

    // Borrowed.
    PyObject* get() {
        if (!str_) str_ = intern(text_).release();
        return str_;
    }

private:
    std::string_view text_;
    PyObject* str_ = nullptr;
};

}  // namespace quarl
