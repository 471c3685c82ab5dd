// ContextZone: the four zone members as a Python class without a constructor.
#include "zones.h"

#include "binding/borrow.h"
#include "binding/text.h"
#include "binding/types.h"
#include "messages.h"

#include <array>

namespace quarl {

namespace {

// Exposes the ContextZone enumeration to Python as a class that carries its four members as
// attributes. The type is created first, then one instance per enumerator is built and stored on
// it, because calling the class raises TypeError. Conversion to int, repr and comparison read the
// number through value_of, so a zone equals a zone or an integer with the same number.
struct ZoneState {
    // Every class's instances carry one; no operation on a zone takes it.
    BorrowFlag borrow;
    ContextZone zone = ContextZone::Data;
};

struct ContextZoneObject {
    PyObject_HEAD
    ZoneState state;
};

// Indexed by the enumerator's number, both for repr and when the members are created, so the order
// must follow the enum: 3 has to be "Heavy".
constexpr std::array<const char*, 4> member_names = {"Data", "Signal", "Meta", "Heavy"};

TypeCell zone_cell;

std::uint8_t value_of(PyObject* self) noexcept {
    return static_cast<std::uint8_t>(state_of<ContextZoneObject>(self).zone);
}

// Slots.

PyObject* zone_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, msg::zone_no_constructor.data());
    return nullptr;
}


PyObject* zone_repr(PyObject* self) noexcept {
    return call_object([&] {
        std::string text = "ContextZone.";
        text += member_names[value_of(self)];
        return make_str(text);
    });
}

PyObject* zone_int(PyObject* self) noexcept {
    return call_object([&] { return require(PyLong_FromLong(value_of(self))); });
}

PyObject* zone_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return call_object([&]() -> Ref {
        // Ordering is left to Python, which raises TypeError when the other operand does not
        // support it either.
        if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
        long long mine = value_of(self);
        long long theirs = 0;
        if (PyObject_TypeCheck(other, Py_TYPE(self))) {
            theirs = value_of(other);
        } else {
            theirs = PyLong_AsLongLong(other);
            // -1 is also a legitimate integer, so only a pending exception marks failure. Text or
            // an integer too large for long long ends here, and == then normally gives False.
            if (theirs == -1 && PyErr_Occurred()) {
                discard_pending();
                return Ref::borrow(Py_NotImplemented);
            }
        }
        bool equal = mine == theirs;
        // One test serves both operators: for zones 1 and 2 under !=, equal is false and op ==
        // Py_EQ is false, so they match and the result is True.
        return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
    });
}

PyType_Slot zone_slots[] = {
    {Py_tp_new, slot_pointer(&zone_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<ContextZoneObject>)},
    {Py_tp_repr, slot_pointer(&zone_repr)},
    {Py_nb_int, slot_pointer(&zone_int)},
    {Py_tp_richcompare, slot_pointer(&zone_richcompare)},
    {0, nullptr},
};

PyTypeObject* make_zone_type() {
    PyTypeObject* type = create_type("builtins.ContextZone", sizeof(ContextZoneObject), false,
                                     Subclassing::Refused, zone_slots);
    for (std::size_t i = 0; i < member_names.size(); ++i) {
        ZoneState state;
        state.zone = static_cast<ContextZone>(i);
        Ref member = new_instance<ContextZoneObject>(type, std::move(state));
        // The class takes its own reference to the member, so the local one may end with the loop
        // pass.
        require_status(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), member_names[i],
                                              member.get()));
    }
    return type;
}

}  // namespace

PyTypeObject* context_zone_type() { return zone_cell.get(make_zone_type); }

}  // namespace quarl
