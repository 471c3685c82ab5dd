// Argument matching and the argument errors.
#include "binding/args.h"

#include "binding/messages.h"
#include "binding/text.h"

#include <string>
#include <vector>

namespace quarl {

namespace {

// Counts the required parameters so that the error can give both bounds: with three parameters of
// which one is optional, it is handed 2 and 3.
[[noreturn]] void too_many_positional(const char* qualname, const Param* params, std::size_t count,
                                      Py_ssize_t given) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (params[i].required) ++required;
    raise_type_error(
        msg::too_many_positional(qualname, required, count, static_cast<std::size_t>(given)));
}

// Places one keyword argument. Unknown names go to `extra` when allowed.
void place_keyword(const char* qualname, const Param* params, std::size_t count, bool var_keywords,
                   PyObject* name, PyObject* value, PyObject** out, Ref* extra) {
    for (std::size_t i = 0; i < count; ++i) {
        // The type check comes first because a keyword dict passed to tp_new may hold keys that
        // are not str, and PyUnicode_EqualToUTF8 accepts only a str.
        if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, params[i].name)) {
            // A filled slot means the parameter was already given by position or by an earlier
            // keyword. This relies on the caller passing `out` with null in each slot.
            if (out[i]) raise_type_error(msg::multiple_values(qualname, params[i].name));
            out[i] = value;
            return;
        }
    }
    if (!var_keywords) {
        std::string shown = PyUnicode_Check(name) ? lossy_utf8(name, Lossy::PerCharacter) : "?";
        raise_type_error(msg::unexpected_keyword(qualname, shown));
    }
    if (!*extra) *extra = require(PyDict_New());
    require_status(PyDict_SetItem(extra->get(), name, value));
}

// Collects every absent name in parameter order, so one error reports them all.
void check_missing(const char* qualname, const Param* params, std::size_t count, PyObject** out) {
    std::vector<const char*> absent;
    for (std::size_t i = 0; i < count; ++i)
        if (params[i].required && !out[i]) absent.push_back(params[i].name);
    if (!absent.empty()) raise_type_error(msg::missing_arguments(qualname, absent));
}

}  // namespace

namespace detail {

void parse_vector(const char* qualname, const Param* params, std::size_t count, bool var_keywords,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                  Ref* extra) {
    // Checked before the copy loop, since `out` has room for only `count` values.
    if (static_cast<std::size_t>(nargs) > count)
        too_many_positional(qualname, params, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positional ones in `args`: with nargs 2, the first
            // keyword's value is args[2].
            place_keyword(qualname, params, count, var_keywords, PyTuple_GET_ITEM(kwnames, k),
                          args[nargs + k], out, extra);
        }
    }
    // Must come last, because a required parameter may have been filled by keyword.
    check_missing(qualname, params, count, out);
}

void parse_tuple(const char* qualname, const Param* params, std::size_t count, bool var_keywords,
                 PyObject* args, PyObject* kwargs, PyObject** out, Ref* extra) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > count)
        too_many_positional(qualname, params, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next forbids resizing the dict during the walk; unknown names are stored in the
        // separate `extra` dict, so `kwargs` stays untouched.
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            place_keyword(qualname, params, count, var_keywords, name, value, out, extra);
        }
    }
    check_missing(qualname, params, count, out);
}

}  // namespace detail

void prefix_argument_error(const char* name) {
    // Subclasses of TypeError do not match and stay pending as they are.
    if (!pending_is_exact(PyExc_TypeError)) return;
    // Taking the exception also clears the pending state, so the Python calls below do not run
    // with an error set.
    Ref original = Ref::steal(PyErr_GetRaisedException());
    std::string text = msg::argument_prefix(name);
    text += display_text(original.get());
    Ref cause = Ref::steal(PyException_GetCause(original.get()));
    Ref replacement = require(PyObject_CallOneArg(PyExc_TypeError, make_str(text).get()));
    // PyException_SetCause and PyErr_SetRaisedException both steal their reference, hence the
    // release() calls.
    if (cause) PyException_SetCause(replacement.get(), cause.release());
    PyErr_SetRaisedException(replacement.release());
}

}  // namespace quarl
