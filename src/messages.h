// Every message text of the module, in one place, so code and tests cannot
// drift apart. Builders take the variable parts. The binding layer's own
// texts are in binding/messages.h, included here.
#pragma once

#include "binding/messages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarl::msg {

// Module.
inline constexpr std::string_view module_doc =
    "Native core of the quarl framework: guarded process execution, transactions and views.";
// Goes out as the ImportError text when an interpreter other than the first one to import the
// module tries to import it.
inline constexpr std::string_view subinterpreters_unsupported =
    "quarl_core does not support sub-interpreters";
// Carried by an InternalFailure after the Python error from the append has been cleared, so this
// text is all that remains of that failure.
inline constexpr std::string_view append_all_failed = "could not append __name__ to __all__";
// Text of the RuntimeError that wraps a failed type creation; the original exception travels
// beside it as the cause, so its message is not repeated here.
inline std::string class_init_failed(std::string_view name) {
    // The view becomes a std::string first because a literal and a string_view cannot be joined
    // with +.
    return "An error occurred while initializing class " + std::string(name);
}

// Zones.
inline constexpr std::string_view zone_no_constructor = "No constructor defined for ContextZone";

// Transaction.
inline std::string heavy_skip(std::string_view path) {
    return "[Quarl] HEAVY zone: skipping shadow copy for '" + std::string(path) + "'";
}
// All three parameters have the same type, so swapped arguments would compile unnoticed: the order
// is path, type name, error text. With "a.b", "socket" and "no copy" the text starts "[Quarl]
// WARNING: Cannot copy 'a.b' (type: socket): no copy."
inline std::string cannot_copy(std::string_view path, std::string_view type_name,
                               std::string_view error) {
    return "[Quarl] WARNING: Cannot copy '" + std::string(path) +
           "' (type: " + std::string(type_name) + "): " + std::string(error) +
           ". Using reference instead.";
}
// Brings its own colon and space, so it can follow other text with no separator added.
inline constexpr std::string_view exception_str_failed = ": <exception str() failed>";

// ---- Views -------------------------------------------------------------------
// (frozen and tracked views)
inline constexpr std::string_view frozen_dict_no_assignment =
    "'FrozenDict' object does not support item assignment";
// Raised for `view[i] = x`, and only after the index itself has been converted; a bad index is
// reported first.
inline constexpr std::string_view frozen_list_no_assignment =
    "'FrozenList' object does not support item assignment";
// Raised by FrozenList.append, which exists only to refuse with this text.
inline constexpr std::string_view frozen_list_immutable = "'FrozenList' object is immutable";
// Shared by both frozen views and raised as NotImplementedError, while a refused assignment is a
// TypeError.
inline constexpr std::string_view cannot_delete_item = "can't delete item";
inline constexpr std::string_view list_index_out_of_range = "list index out of range";
// Ends TrackedDict.update when the source dictionary has grown or shrunk after one of the
// assignments.
inline constexpr std::string_view dict_changed_size = "dictionary changed size during iteration";
// Ends the same walk when the size is unchanged but more pairs have come out than the source held
// at the start.
inline constexpr std::string_view dict_keys_changed = "dictionary keys changed during iteration";
inline constexpr std::string_view view_cleared = "view used after the cycle collector cleared it";
// Conversion target named after the module's own class.
inline constexpr std::string_view transaction_target = "Transaction";
// Opens a parenthesis that frozen_suffix closes; the two are passed together, so a change to one
// needs the matching change to the other.
inline constexpr std::string_view frozen_dict_prefix = "FrozenDict(";
inline constexpr std::string_view frozen_list_prefix = "FrozenList(";
// Serves both frozen prefixes.
inline constexpr std::string_view frozen_suffix = ")";
// Op names of the entries the tracked views record.
inline constexpr std::string_view op_set = "SET";
inline constexpr std::string_view op_remove = "REMOVE";
inline constexpr std::string_view op_append = "APPEND";
inline constexpr std::string_view op_pop = "POP";

// ---- Guard -------------------------------------------------------------------
// (context guard)
inline std::string control_plane_refused(std::string_view segment) {
    return "SECURITY VIOLATION: Using Control Plane '" + std::string(segment) +
           "' as input is forbidden in Strict Mode.";
}
inline std::string illegal_read(std::string_view path) {
    return "Illegal Read: '" + std::string(path) + "'";
}
inline std::string illegal_write(std::string_view path) {
    return "Illegal Write: '" + std::string(path) + "'";
}
inline std::string private_attribute_denied(std::string_view name) {
    return "Access to private attribute '" + std::string(name) + "' denied in Strict Mode";
}
// Differs from cannot_delete_item, which the frozen views use for items; this one is about
// attributes.
inline constexpr std::string_view guard_cannot_delete_attribute = "can't delete attribute";
// Op name of a guarded item assignment (an attribute assignment logs op_set).
inline constexpr std::string_view op_set_item = "SET_ITEM";

// ---- Audit -------------------------------------------------------------------
// (audit policy)
inline constexpr std::string_view audit_log_target = "quarl_core::audit";
// Five views in a row, so the argument order matters. The values "input", "x > 0", "x", "-1" and
// "S" give "[input] Rule 'x > 0' violated on 'x'. Value=-1. Level S".
inline std::string audit_violation(std::string_view side, std::string_view condition,
                                   std::string_view target_field, std::string_view value_text,
                                   std::string_view level) {
    std::string s;
    // One allocation is enough: the fixed pieces below take 1 + 8 + 15 + 9 + 8 = 41 bytes, within
    // the 48 added to the variable parts. If the wording grows past 48, the result stays right but
    // the string may have to grow again.
    s.reserve(side.size() + condition.size() + target_field.size() + value_text.size() +
              level.size() + 48);
    s += '[';
    s += side;
    s += "] Rule '";
    s += condition;
    s += "' violated on '";
    s += target_field;
    s += "'. Value=";
    s += value_text;
    s += ". Level ";
    s += level;
    return s;
}
// Has neither side nor value, unlike audit_violation, but a running number: "x > 0", "x" and 3
// give "[EARLY WARNING] Rule 'x > 0' violated on 'x'. Count: 3".
inline std::string audit_early_warning(std::string_view condition, std::string_view target_field,
                                       std::uint32_t count) {
    return "[EARLY WARNING] Rule '" + std::string(condition) + "' violated on '" +
           std::string(target_field) + "'. Count: " + std::to_string(count);
}

// ---- Registry and engine -----------------------------------------------------
// (process registry, engine, workflows)
inline constexpr std::string_view registry_poisoned =
    "process registry unusable: an earlier operation failed while it was locked";
// A fixed text: the reason for the parse failure is not part of it.
inline constexpr std::string_view audit_policy_parse_failed =
    "WARNING: Failed to parse Audit Policy";
inline std::string process_not_found(std::string_view name) {
    return "Process '" + std::string(name) + "' not found";
}
inline std::string process_needs_decorator(std::string_view name) {
    return "Process '" + std::string(name) + "' usually needs @process decorator";
}
// "<qualname>: <str(E)>" is the error text.
inline std::string undeclared_error(std::string_view type_name, std::string_view error_text) {
    // A type name "ValueError" with the error text "bad" ends the message in "Caught ValueError:
    // bad". An empty error text still leaves the colon and space at the end.
    return "Undeclared Error Violation: Caught " + std::string(type_name) + ": " +
           std::string(error_text);
}
// The same wording the Python interpreter uses when something other than an exception is raised.
inline constexpr std::string_view not_an_exception = "exceptions must derive from BaseException";
inline constexpr std::string_view flux_loop_safety_trip = "Flux Loop Safety Trip";
// Starts with a space because it is a tail for another text, not a message of its own.
inline constexpr std::string_view in_workflow = " in workflow";
inline std::string invalid_cstring(std::size_t offset) {
    // The offset is printed exactly as passed in; whether it counts from 0 is decided by the
    // caller.
    return "Invalid CString: nul byte found in provided data at position: " +
           std::to_string(offset);
}

// ---- State machine -----------------------------------------------------------
// (state machine)
inline constexpr std::string_view fsm_log_target = "quarl_core::fsm";
// The records begin with U+26A0 U+FE0F and U+1F504.
inline constexpr std::string_view fsm_on_is_bool =
    "\u26A0\uFE0F FSM Warning: 'on' key parsed as Boolean. Use 'events' instead.";
// Moving from "idle" to "running" on "start" reads "FSM Transition: idle --[start]--> running"
// after the leading symbol.
inline std::string fsm_transition(std::string_view old_state, std::string_view event,
                                  std::string_view next_state) {
    // Starting from a std::string lets the views be appended with += without a temporary string
    // for each.
    std::string s = "\U0001F504 FSM Transition: ";
    s += old_state;
    s += " --[";
    s += event;
    s += "]--> ";
    s += next_state;
    return s;
}

}  // namespace quarl::msg
