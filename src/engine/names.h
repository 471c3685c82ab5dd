// Attribute and key names the engine looks up on every run, made once.
#pragma once

#include "binding/errors.h"

namespace quarl {

// An interned str made on first use and kept for the life of the process, so
// a lookup by it allocates nothing.
class StaticName {
public:
    explicit constexpr StaticName(const char* text) noexcept : text_(text) {}

    // Borrowed.
    PyObject* get() {
        if (!str_) {
            str_ = PyUnicode_InternFromString(text_);
            if (!str_) throw_pending();
        }
        return str_;
    }

private:
    const char* text_;
    PyObject* str_ = nullptr;
};

}  // namespace quarl
