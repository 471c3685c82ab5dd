// Lookups whose "absent" is a null Ref rather than an error.
#pragma once

#include "binding/errors.h"

namespace quarl {

// What the dict's own storage holds under `key` (new ref): a subclass's item
// lookup and missing-key hook play no part. Null when the key is absent.
inline Ref dict_item(PyObject* dict, PyObject* key) {
    PyObject* found = nullptr;
    require_status(PyDict_GetItemRef(dict, key, &found));
    return Ref::steal(found);
}

// `obj.<name>` as the generic lookup gives it (new ref); null when there is
// no such attribute.
inline Ref optional_attribute(PyObject* obj, PyObject* name) {
    PyObject* found = nullptr;
    require_status(PyObject_GetOptionalAttr(obj, name, &found));
    return Ref::steal(found);
}

}  // namespace quarl
