// The workflow methods of Engine, defined beside the workflow code and listed
// in the class's method table.
#pragma once

#include "binding/ref.h"

namespace quarl::engine_methods {

PyObject* execute_flux_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
PyObject* evaluate_condition(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept;
PyObject* execute_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept;

}  // namespace quarl::engine_methods
