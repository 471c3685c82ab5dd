// The texts of the binding layer: borrow errors, conversions, argument
// matching and error travel. The module's own texts are in messages.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarl {

// What a conversion names as its target.
namespace target {
// These names appear in the text that cannot_convert() builds, so changing one changes what
// callers read in the error.
inline constexpr std::string_view text = "PyString";
inline constexpr std::string_view list = "PyList";
inline constexpr std::string_view dict = "PyDict";
inline constexpr std::string_view tuple = "PyTuple";
inline constexpr std::string_view boolean = "PyBool";
inline constexpr std::string_view sequence = "Sequence";
}  // namespace target

namespace msg {

inline constexpr std::string_view already_borrowed = "Already borrowed";
inline constexpr std::string_view already_mutably_borrowed = "Already mutably borrowed";
inline constexpr std::string_view single_text_refused =
    "a str is not accepted as a sequence of texts";
// Passed to PyErr_SetString through data(), which reads up to a null byte: this must remain a
// whole string literal, not a slice of one. The same holds for no_pending_error.
inline constexpr std::string_view unknown_failure = "quarl_core: unexpected internal error";
// The trailing space separates this prefix from the failure message that set_internal_failure()
// appends.
inline constexpr std::string_view internal_failure_report = "quarl_core: internal failure: ";
inline constexpr std::string_view internal_failure_returned =
    "quarl_core: internal failure raised inside a call made by the module: ";
inline constexpr std::string_view no_pending_error =
    "attempted to fetch exception but none was set";

inline std::string cannot_convert(std::string_view type_name, std::string_view target) {
    std::string s;
    // The fixed parts take 35 characters (33 in the middle piece and the two outer quotes), so 36
    // builds the text in one allocation. For "int" and target::text the result is "'int' object
    // cannot be converted to 'PyString'".
    s.reserve(type_name.size() + target.size() + 36);
    s += '\'';
    s += type_name;
    s += "' object cannot be converted to '";
    s += target;
    s += '\'';
    return s;
}
// Ends in a colon and a space so that another message can follow it directly.
inline std::string argument_prefix(std::string_view name) {
    return "argument '" + std::string(name) + "': ";
}
inline std::string unprintable(std::string_view type_name) {
    return "<unprintable " + std::string(type_name) + " object>";
}
// Stands in for unprintable() when not even the type's name can be read.
inline constexpr std::string_view unprintable_unknown = "<unprintable object>";

// Argument matching. `qualname` is "Class.method".
inline std::string too_many_positional(std::string_view qualname, std::size_t required,
                                       std::size_t count, std::size_t given) {
    std::string text(qualname);
    text += "()";
    // Equal numbers mean no parameter is optional. With required 2, count 2 and given 3 the text
    // says "takes 2 positional arguments but 3 were given"; with required 1, count 3 and given 4
    // it says "takes from 1 to 3 positional arguments but 4 were given".
    if (required == count) {
        text += " takes " + std::to_string(count);
    } else {
        text += " takes from " + std::to_string(required) + " to " + std::to_string(count);
    }
    text += " positional arguments but " + std::to_string(given) +
            (given == 1 ? " was given" : " were given");
    return text;
}
// `names` lists the missing parameters in order.
inline std::string missing_arguments(std::string_view qualname,
                                     const std::vector<const char*>& names) {
    std::string text(qualname);
    text += "() missing " + std::to_string(names.size()) + " required positional " +
            (names.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first. Two names give "'a' and 'b'"; three
        // give "'a', 'b', and 'c'", with the comma kept before the last "and".
        if (i > 0) {
            if (names.size() == 2) {
                text += " and ";
            } else {
                text += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}
// Like unexpected_keyword() below, this follows the wording CPython uses when a Python function is
// called wrongly.
inline std::string multiple_values(std::string_view qualname, std::string_view name) {
    return std::string(qualname) + "() got multiple values for argument '" + std::string(name) +
           "'";
}
inline std::string unexpected_keyword(std::string_view qualname, std::string_view name) {
    return std::string(qualname) + "() got an unexpected keyword argument '" +
           std::string(name) + "'";
}

}  // namespace msg
}  // namespace quarl
