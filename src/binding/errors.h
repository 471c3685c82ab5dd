// How errors travel inside the module, and the one boundary that turns them
// back into Python exceptions.
#pragma once

#include "binding/ref.h"

#include <cassert>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace quarl {

// Thrown while the Python error indicator is set. The error is taken out of
// the indicator and carried: the references released while the exception
// unwinds may run Python code (a __del__, an instance-dict detach that
// allocates) that would clear or replace a pending error. A handler puts it
// back with restore() before it looks at the error or returns to Python.
class PythonError {
public:
    PythonError() noexcept : error_(Ref::steal(PyErr_GetRaisedException())) { assert(error_); }

    // Sets the carried error pending again (once).
    void restore() const noexcept { PyErr_SetRaisedException(error_.release()); }
    // For a fallback: drops the carried error as discard_pending() does, so an
    // error that does not derive from Exception is thrown again instead.
    void discard() const;

private:
    mutable Ref error_;
};

// An internal invariant failure. At the boundary it becomes the module's
// internal-failure exception (a BaseException subclass) carrying `message`.
struct InternalFailure {
    std::string message;
};

// Raises the pending Python error as a C++ exception. When the pending error
// is our own internal-failure exception coming back out of Python code, it is
// not an ordinary error: a notice and its traceback go to fd 2 and it becomes
// an InternalFailure, which no handler of ordinary errors catches.
[[noreturn]] void throw_pending();

// Sets a Python exception of `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);

// NULL means a Python error is pending.
inline Ref require(PyObject* result) {
    if (!result) throw_pending();
    return Ref::steal(result);
}

// -1 (or any negative value) means a Python error is pending.
inline int require_status(int status) {
    if (status < 0) throw_pending();
    return status;
}

// Fallbacks that drop an error drop only ordinary ones, those that derive
// from Exception. Anything else (KeyboardInterrupt, SystemExit, GeneratorExit,
// our internal-failure exception) asks to stop rather than reports a failure a
// fallback could stand in for: it goes through throw_pending instead.
bool ordinary_pending() noexcept;
// Throws unless the pending error is ordinary; an ordinary one stays pending
// for the fallback to consume (report, describe).
void throw_unless_ordinary();
// Drops the pending error when it is ordinary; throws it otherwise.
void discard_pending();

inline void PythonError::discard() const {
    restore();
    discard_pending();
}

// True (and leaves it pending) when the pending error's type is exactly
// `type`, not a subclass of it.
bool pending_is_exact(PyObject* type) noexcept;

// True when the pending error is our internal-failure exception.
bool internal_failure_pending() noexcept;

// The internal-failure exception type, created on first use.
PyObject* internal_failure_type();

// Sets the Python error for an InternalFailure (after a report on fd 2).
void set_internal_failure(const InternalFailure& failure) noexcept;

namespace detail {
void set_unknown_failure() noexcept;
}

// The catch ladder, written once. Every slot and method body runs through it.
template <class Fn>
auto boundary(Fn&& fn, decltype(fn()) on_error) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (const PythonError& error) {
        error.restore();
        assert(PyErr_Occurred());
    } catch (const InternalFailure& failure) {
        set_internal_failure(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        detail::set_unknown_failure();
    }
    return on_error;
}

template <class Fn>
PyObject* call_object(Fn&& fn) noexcept {
    return boundary([&]() -> PyObject* { return fn().release(); }, nullptr);
}

template <class Fn>
int call_status(Fn&& fn) noexcept {
    return boundary(
        [&]() -> int {
            fn();
            return 0;
        },
        -1);
}

}  // namespace quarl
