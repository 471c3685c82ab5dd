// The one argument parser: positional and keyword arguments matched by name,
// with the argument-count errors the module promises.
#pragma once

#include "binding/errors.h"

#include <array>
#include <cstddef>

namespace quarl {

struct Param {
    const char* name;
    bool required = true;
};

// `qualname` is "Class.method" ("Class.__new__" for a constructor).
template <std::size_t N>
struct Signature {
    const char* qualname;
    std::array<Param, N> params;
    // Collect unknown keyword arguments (in the order given) instead of
    // refusing them.
    bool var_keywords = false;
};

template <std::size_t N>
struct Parsed {
    std::array<PyObject*, N> values{};  // borrowed for the call; null when absent
    Ref extra_keywords;                 // dict, or null when none were given

    PyObject* operator[](std::size_t i) const noexcept { return values[i]; }
    bool has(std::size_t i) const noexcept { return values[i] != nullptr; }
    // An optional argument whose default is None: given as None means absent.
    PyObject* optional(std::size_t i) const noexcept {
        return values[i] == Py_None ? nullptr : values[i];
    }
};

namespace detail {
void parse_vector(const char* qualname, const Param* params, std::size_t count, bool var_keywords,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                  Ref* extra);
void parse_tuple(const char* qualname, const Param* params, std::size_t count, bool var_keywords,
                 PyObject* args, PyObject* kwargs, PyObject** out, Ref* extra);
}  // namespace detail

// METH_FASTCALL | METH_KEYWORDS and vectorcall.
template <std::size_t N>
Parsed<N> parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
    Parsed<N> parsed;
    Py_ssize_t given = PyVectorcall_NARGS(nargs);
    // Every parameter given by position and no keyword: nothing to match.
    if (!kwnames && given == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) parsed.values[i] = args[i];
        return parsed;
    }
    detail::parse_vector(sig.qualname, sig.params.data(), N, sig.var_keywords, args, given, kwnames,
                         parsed.values.data(), &parsed.extra_keywords);
    return parsed;
}

// tp_new: an argument tuple and an optional keyword dict.
template <std::size_t N>
Parsed<N> parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    Parsed<N> parsed;
    detail::parse_tuple(sig.qualname, sig.params.data(), N, sig.var_keywords, args, kwargs,
                        parsed.values.data(), &parsed.extra_keywords);
    return parsed;
}

// Runs a conversion of the argument `name`. A TypeError (exactly that type)
// becomes "argument '<name>': <text>", keeping the original's cause; every
// other error passes unchanged.
void prefix_argument_error(const char* name);

template <class Fn>
auto convert_arg(const char* name, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PythonError& error) {
        error.restore();
        prefix_argument_error(name);
        throw PythonError();
    }
}

}  // namespace quarl
