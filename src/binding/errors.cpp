// Error travel: the pending-error throw, escalation of our own internal-failure
// exception, and the parts of the boundary that are not templates.
#include "binding/errors.h"

#include "binding/diag.h"
#include "binding/messages.h"
#include "binding/text.h"

namespace quarl {

namespace {

// Created on first use and kept for the life of the process.
PyObject* g_internal_failure = nullptr;

// The message an internal-failure exception carries: its first argument when
// that is a text, else its str().
std::string failure_message(PyObject* exc) {
    PyObject* args = PyException_GetArgs(exc);  // new ref
    Ref args_ref = Ref::steal(args);
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
        PyObject* first = PyTuple_GET_ITEM(args, 0);
        if (PyUnicode_Check(first)) {
            if (std::optional<std::string_view> text = try_utf8(first)) return std::string(*text);
            // A lone surrogate in the argument leaves an encode error pending; it is cleared
            // because PyObject_Str below must not run with an error set.
            PyErr_Clear();
        }
    }
    Ref text = Ref::steal(PyObject_Str(exc));
    if (text) {
        if (std::optional<std::string_view> utf8 = try_utf8(text.get())) return std::string(*utf8);
    }
    PyErr_Clear();
    return std::string(msg::unprintable_unknown);
}

// Best effort: a failed import, call or conversion costs the traceback or a line of it, and its
// error is cleared at the end. The formatted lines carry their own line feeds, hence diag_write.
// Python code runs here, so the caller takes `exc` out of the error indicator first.
void write_traceback(PyObject* exc) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines;
    if (module) lines = Ref::steal(PyObject_CallMethod(module.get(), "format_exception", "O", exc));
    if (lines && PyList_Check(lines.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
            PyObject* line = PyList_GET_ITEM(lines.get(), i);
            if (!PyUnicode_Check(line)) continue;
            if (std::optional<std::string_view> text = try_utf8(line)) diag_write(*text);
        }
    }
    PyErr_Clear();
}

}  // namespace

// Returns a borrowed pointer, or null with an error pending when creation fails; the global then
// stays null and the next call tries again.
PyObject* internal_failure_type() {
    if (!g_internal_failure) {
        g_internal_failure =
            PyErr_NewException("quarl_core.InternalFailure", PyExc_BaseException, nullptr);
    }
    return g_internal_failure;
}

void throw_pending() {
    // PythonError's constructor asserts that there is an error to carry, so a call that failed
    // without setting one is given a SystemError here.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, msg::no_pending_error.data());
        throw PythonError();
    }
    if (g_internal_failure && PyErr_ExceptionMatches(g_internal_failure)) {
        // Taking the exception out clears the indicator for the Python calls below. It is still
        // clear when InternalFailure is thrown: the message travels in C++, and boundary() sets a
        // new exception from it.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        std::string message = failure_message(exc.get());
        std::string notice(msg::internal_failure_returned);
        notice += message;
        diag_line(notice);
        write_traceback(exc.get());
        throw InternalFailure{std::move(message)};
    }
    throw PythonError();
}

bool internal_failure_pending() noexcept {
    return g_internal_failure && PyErr_ExceptionMatches(g_internal_failure);
}

bool ordinary_pending() noexcept { return PyErr_ExceptionMatches(PyExc_Exception); }

void throw_unless_ordinary() {
    // With nothing pending this returns quietly, which makes discard_pending() a no-op in that
    // case.
    if (PyErr_Occurred() && !ordinary_pending()) throw_pending();
}

void discard_pending() {
    throw_unless_ordinary();
    PyErr_Clear();
}

// The exception is taken out to read its type, then handed back, which returns the reference too.
// A pending KeyError tested against LookupError gives false here, where PyErr_ExceptionMatches
// would give true.
bool pending_is_exact(PyObject* type) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    bool same = exc && reinterpret_cast<PyObject*>(Py_TYPE(exc)) == type;
    PyErr_SetRaisedException(exc);
    return same;
}

void raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // When the message cannot be made into a str, the error from that attempt is already pending
    // and is thrown in place of `type`.
    if (text) PyErr_SetObject(type, text.get());
    throw_pending();
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }

void set_internal_failure(const InternalFailure& failure) noexcept {
    // Building the report can run out of memory, and this function is noexcept. A lost report must
    // not stop the Python error from being set below, since boundary() returns its error value
    // straight afterwards.
    try {
        std::string report(msg::internal_failure_report);
        report += failure.message;
        diag_line(report);
    } catch (...) {
    }
    PyObject* type = internal_failure_type();
    if (!type) return;  // its own creation error is pending
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(
        failure.message.data(), static_cast<Py_ssize_t>(failure.message.size())));
    if (text) PyErr_SetObject(type, text.get());
}

namespace detail {
void set_unknown_failure() noexcept {
    PyErr_SetString(PyExc_SystemError, msg::unknown_failure.data());
}
}  // namespace detail

}  // namespace quarl
