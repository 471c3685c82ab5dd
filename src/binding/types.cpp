// Class creation from type specs.
#include "binding/types.h"

namespace quarl {

PyTypeObject* create_type(const char* qualified_name, int basicsize, bool gc,
                          Subclassing subclassing, PyType_Slot* slots) {
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (gc) flags |= Py_TPFLAGS_HAVE_GC;
    if (subclassing == Subclassing::Allowed) flags |= Py_TPFLAGS_BASETYPE;
    PyType_Spec spec{qualified_name, basicsize, 0, flags, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw_pending();
    // Kept for the life of the process: the cell owns this reference.
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quarl
