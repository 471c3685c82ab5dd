// StateMachine: event-driven transitions over a definition dictionary.
#include "fsm.h"

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/convert.h"
#include "binding/diag.h"
#include "binding/lookup.h"
#include "binding/names.h"
#include "binding/text.h"
#include "binding/types.h"
#include "messages.h"

#include <string_view>
#include <utility>

namespace quarl {

namespace {

struct StateMachineState {
    BorrowFlag borrow;
    // Held by reference and read afresh by every trigger.
    Ref definition;
    // Always an exact str that encodes as UTF-8, so it serves directly as a
    // plain dictionary key.
    Ref current_state;

    int traverse(visitproc visit, void* arg) const {
        // current_state is an exact str: it refers to nothing.
        return definition.visit(visit, arg);
    }

    void clear() noexcept {
        // None keeps the machine usable: a later trigger refuses it as a
        // definition instead of reading a null field.
        Ref old = std::exchange(definition, Ref::borrow(Py_None));
    }
};

struct StateMachineObject {
    PyObject_HEAD
    StateMachineState state;
};

// The dictionary keys the machine looks up, and the default start state.
StaticName events_key("events");
StaticName on_key("on");
StaticName transitions_key("transitions");
StaticName entry_key("entry");
StaticName process_key("process");
StaticName idle_state("IDLE");

TypeCell fsm_cell;

StateMachineState& self_state(PyObject* self) noexcept {
    return state_of<StateMachineObject>(self);
}

// The exact str holding `text`: `obj` itself when it is one, so that a str
// subclass's own hashing and comparison never take part in a lookup.
Ref exact_text(PyObject* obj, std::string_view text) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    return make_str(text);
}

Ref empty_list() { return require(PyList_New(0)); }

// The transition map of a state: "events", else "on" (a bool there is a
// mistaken YAML reading and gives no map), else "transitions". Null when
// there is none.
Ref transition_map(PyObject* state) {
    if (Ref events = dict_item(state, events_key.get())) return events;
    if (Ref on = dict_item(state, on_key.get())) {
        if (!PyDict_Check(on.get()) && is_bool_value(on.get())) {
            log::record(log::Level::Warn, msg::fsm_log_target,
                        [] { return std::string(msg::fsm_on_is_bool); });
            return Ref();
        }
        return on;
    }
    return dict_item(state, transitions_key.get());
}

void append_text(PyObject* list, PyObject* item) {
    Ref text = text_copy(item);
    require_status(PyList_Append(list, text.get()));
}

// The processes to run on entering a state, as a new list of new exact strs.
Ref entry_action(PyObject* state) {
    Ref action = dict_item(state, entry_key.get());
    if (!action) action = dict_item(state, process_key.get());
    if (!action) return empty_list();

    if (PyUnicode_Check(action.get())) {
        Ref text = text_copy(action.get());
        Ref result = require(PyList_New(1));
        PyList_SET_ITEM(result.get(), 0, text.release());
        return result;
    }
    Ref result = empty_list();
    if (PyList_CheckExact(action.get())) {
        // Allocation may run a collection and with it finalizers that change
        // the list: the size is read afresh for every element.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(action.get()); ++i) {
            Ref item = require(PyList_GetItemRef(action.get(), i));
            append_text(result.get(), item.get());
        }
    } else if (PyList_Check(action.get())) {
        Ref iterator = require(PyObject_GetIter(action.get()));
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            append_text(result.get(), item.get());
        }
        if (PyErr_Occurred()) throw_pending();
    }
    return result;
}

Ref trigger(StateMachineState& fsm, PyObject* event_arg) {
    auto held = ExclusiveBorrow::take(fsm.borrow);
    std::string_view event = convert_arg("event", [&] { return text_value(event_arg); });

    Ref definition = fsm.definition;
    dict_value(definition.get());
    Ref state = dict_item(definition.get(), fsm.current_state.get());
    if (!state) return empty_list();
    dict_value(state.get());

    Ref map = transition_map(state.get());
    if (!map) return empty_list();
    dict_value(map.get());
    Ref event_key = exact_text(event_arg, event);
    Ref next = dict_item(map.get(), event_key.get());
    if (!next) return empty_list();
    std::string_view next_text = text_value(next.get());
    Ref next_state = exact_text(next.get(), next_text);

    log::record(log::Level::Info, msg::fsm_log_target, [&] {
        return msg::fsm_transition(utf8_of(fsm.current_state.get()), event, next_text);
    });
    // The move stands from here on, whatever follows.
    fsm.current_state = next_state;

    Ref entered = dict_item(definition.get(), next_state.get());
    if (!entered) return empty_list();
    dict_value(entered.get());
    return entry_action(entered.get());
}

// A new str: the caller never shares the machine's own object.
Ref current_state_text(PyObject* self) {
    StateMachineState& fsm = self_state(self);
    auto held = SharedBorrow::take(fsm.borrow);
    return make_str(utf8_of(fsm.current_state.get()));
}

// ---- slots and methods ----------------------------------------------------

PyObject* fsm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature<2> sig{"StateMachine.__new__",
                                      {{{"definition"}, {"start_state", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, kwargs);
        // Only an omitted start_state takes the default; a given None is refused.
        Ref start = a.has(1) ? convert_arg("start_state",
                                           [&] { return exact_text(a[1], text_value(a[1])); })
                             : Ref::borrow(idle_state.get());
        return new_instance<StateMachineObject>(
            type, StateMachineState{BorrowFlag{}, Ref::borrow(a[0]), std::move(start)});
    });
}

int fsm_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<StateMachineObject>(self, visit, arg);
}

int fsm_clear(PyObject* self) noexcept { return clear_instance<StateMachineObject>(self); }

PyObject* fsm_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"StateMachine.trigger", {{{"event"}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        return trigger(self_state(self), a[0]);
    });
}

PyObject* fsm_get_current_state(PyObject* self, PyObject*) noexcept {
    return call_object([&] { return current_state_text(self); });
}

PyObject* fsm_current_state_get(PyObject* self, void*) noexcept {
    return call_object([&] { return current_state_text(self); });
}

PyMethodDef fsm_methods[] = {
    {"trigger", method_pointer(&fsm_trigger), METH_FASTCALL | METH_KEYWORDS,
     "trigger($self, event)\n--\n\n"},
    {"get_current_state", method_pointer(&fsm_get_current_state), METH_NOARGS,
     "get_current_state($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fsm_getset[] = {
    {"current_state", &fsm_current_state_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fsm_slots[] = {
    {Py_tp_doc, const_cast<char*>("StateMachine(definition, start_state=...)\n--\n\n")},
    {Py_tp_new, slot_pointer(&fsm_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<StateMachineObject>)},
    {Py_tp_traverse, slot_pointer(&fsm_traverse)},
    {Py_tp_clear, slot_pointer(&fsm_clear)},
    {Py_tp_methods, fsm_methods},
    {Py_tp_getset, fsm_getset},
    {0, nullptr},
};

PyTypeObject* make_fsm_type() {
    return create_type("builtins.StateMachine", sizeof(StateMachineObject), true,
                       Subclassing::Refused, fsm_slots);
}

}  // namespace

PyTypeObject* StateMachine::type() { return fsm_cell.get(make_fsm_type); }

}  // namespace quarl
