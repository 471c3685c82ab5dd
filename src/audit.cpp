// The audit policy: recipe parsing (rules, thresholds, JSON values) and the
// evaluation of one side of a process's rules with its counters.
#include "audit.h"

#include "binding/convert.h"
#include "binding/diag.h"
#include "binding/errors.h"
#include "binding/names.h"
#include "binding/text.h"
#include "messages.h"

#include <cmath>
#include <limits>

namespace quarl {

namespace {

// ---- parsing helpers -----------------------------------------------------

Ref required_attr(PyObject* obj, const char* name) {
    return require(PyObject_GetAttrString(obj, name));
}

// The text is copied out because the view from text_value is good only while the attribute object
// lives, and `value` may be its last holder. An attribute that is not a str throws here.
std::string text_attr(PyObject* obj, const char* name) {
    Ref value = required_attr(obj, name);
    return std::string(text_value(value.get()));
}

// True for the kinds that can never be a numpy boolean scalar; they skip the
// bool conversion without raising and clearing its refusal.
bool surely_not_bool(PyObject* obj) noexcept {
    // Only the exact types match, so a subclass of int, float or str still takes the full bool
    // conversion.
    return obj == Py_None || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyUnicode_CheckExact(obj);
}

// The ints 0 and 1 give nothing, like other non-bools. That lets py_to_json keep them as numbers
// and makes parse_rule fall back to its default for reset_on_success.
std::optional<bool> try_bool(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (surely_not_bool(obj)) return std::nullopt;
    try {
        return bool_value(obj);
    } catch (const PythonError& error) {
        error.discard();
        return std::nullopt;
    }
}

// An int (a bool counts) or an object with __index__, from 0 to 2^32 - 1.
std::optional<std::uint32_t> try_u32(PyObject* obj) {
    // A float has no __index__, so 3.0 gives nothing here even though it is a whole number.
    if (!PyIndex_Check(obj)) return std::nullopt;
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        discard_pending();
        return std::nullopt;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legitimate result, so only the pending error tells a failure apart. A value too
    // big for long long raises nothing and is reported through `overflow` instead.
    if (value == -1 && PyErr_Occurred()) {
        discard_pending();
        return std::nullopt;
    }
    // 4294967295 is the last value accepted; 4294967296 and -1 both give nothing, so the final
    // cast cannot lose bits.
    if (overflow != 0 || value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// UTF-8 of a str, or nothing for a str that UTF-8 cannot hold.
std::optional<std::string> try_text(PyObject* str) {
    std::optional<std::string_view> text = try_utf8(str);
    if (!text) {
        discard_pending();
        return std::nullopt;
    }
    return std::string(*text);
}

// The interpreter's conversion to a double, tried only on objects that offer
// one, so that a refusal costs no exception.
bool offers_double(PyObject* obj) noexcept {
    if (PyFloat_Check(obj)) return true;
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    return number && (number->nb_float || number->nb_index);
}

// A str offers no float conversion, so the text "5" is not read as a number. An int too large for
// a double raises OverflowError, which is dropped and gives nothing.
std::optional<double> try_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    if (!offers_double(obj)) return std::nullopt;
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        discard_pending();
        return std::nullopt;
    }
    return value;
}

// The side's rule objects, all collected before any is parsed; nothing when
// the side is missing, unreadable, a text, not a sequence or fails to iterate.
std::optional<std::vector<Ref>> rule_objects(PyObject* definition, const char* side) {
    PyObject* raw = nullptr;
    int found = PyObject_GetOptionalAttrString(definition, side, &raw);
    // Ownership is taken before `found` is looked at, so each return below releases the object.
    Ref rules = Ref::steal(raw);
    if (found < 0) {
        discard_pending();
        return std::nullopt;
    }
    // The found == 0 test must come first: `rules` is null then, and the type checks would
    // dereference it. A dict, a set or a generator fails the sequence check and leaves the side
    // without rules.
    if (found == 0 || PyUnicode_Check(rules.get()) || !PySequence_Check(rules.get()))
        return std::nullopt;
    Ref iterator = Ref::steal(PyObject_GetIter(rules.get()));
    if (!iterator) {
        discard_pending();
        return std::nullopt;
    }
    std::vector<Ref> items;
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        // Null means either the end of the iteration or an error, and only the pending error
        // separates them. An error halfway drops the items already collected, so a side is taken
        // whole or not at all.
        if (!item) {
            if (PyErr_Occurred()) {
                discard_pending();
                return std::nullopt;
            }
            return items;
        }
        items.push_back(std::move(item));
    }
}

// Empty segments count like any other: "a..b" is a, "" and b.
std::vector<LookupSegment> split_target(std::string_view target) {
    std::vector<LookupSegment> segments;
    while (true) {
        std::size_t dot = target.find('.');
        // Without a dot, `dot` is npos and substr takes the whole rest, which makes it the last
        // segment. An empty target therefore still gives one segment with an empty name.
        std::string_view segment = target.substr(0, dot);
        LookupSegment prepared;
        // "order.total()" becomes the name "order" without a call and "total" with one. A segment
        // that is just "()" is a call with an empty name.
        if (segment.size() >= 2 && segment.ends_with("()")) {
            prepared.call = true;
            segment.remove_suffix(2);
        }
        prepared.name = intern(segment);
        segments.push_back(std::move(prepared));
        if (dot == std::string_view::npos) return segments;
        // After a trailing dot the rest is empty, so "a." ends with an empty segment on the next
        // pass.
        target.remove_prefix(dot + 1);
    }
}

// Any other text never fires.
RuleTest test_named(std::string_view condition) noexcept {
    if (condition == "min") return RuleTest::Min;
    if (condition == "max") return RuleTest::Max;
    if (condition == "eq") return RuleTest::Eq;
    if (condition == "neq") return RuleTest::Neq;
    if (condition == "min_len") return RuleTest::MinLen;
    if (condition == "max_len") return RuleTest::MaxLen;
    // violates() reports no violation for Never, so evaluate treats such a rule as satisfied and
    // may clear its counter.
    return RuleTest::Never;
}

// Any other text only warns.
RuleSeverity severity_named(std::string_view level) noexcept {
    if (level == "S" || level == "A") return RuleSeverity::Interlock;
    if (level == "B") return RuleSeverity::Block;
    return RuleSeverity::Warn;
}

// Must run once on a freshly parsed rule: the key is appended to, not assigned, and until then the
// rule has no segments and its test is Never.
void prepare(RuleSpec& rule, std::string_view process_name) {
    // The 2 is for the two colons. The key holds neither the side nor the value, so rules of one
    // process with the same target and condition count in one shared slot.
    rule.counter_key.reserve(process_name.size() + rule.target_field.size() +
                             rule.condition.size() + 2);
    rule.counter_key += process_name;
    rule.counter_key += ':';
    rule.counter_key += rule.target_field;
    rule.counter_key += ':';
    rule.counter_key += rule.condition;
    rule.segments = split_target(rule.target_field);
    rule.test = test_named(rule.condition);
    rule.severity = severity_named(rule.level);
}

// ---- evaluation helpers --------------------------------------------------

bool subscriptable(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    // Classes are let through without a slot of their own because PyObject_GetItem also handles
    // them through __class_getitem__.
    return (type->tp_as_mapping && type->tp_as_mapping->mp_subscript) ||
           (type->tp_as_sequence && type->tp_as_sequence->sq_item) || PyType_Check(obj);
}

// New ref to obj[key], or null (every error dropped).
Ref item_of(PyObject* obj, PyObject* key) {
    // For an exact dict a missing key comes back as null without a KeyError being raised. A dict
    // subclass takes the general path below, so its own __getitem__ or __missing__ is honoured.
    if (PyDict_CheckExact(obj)) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(obj, key, &value) < 0) discard_pending();
        return Ref::steal(value);
    }
    if (!subscriptable(obj)) return Ref();
    Ref value = Ref::steal(PyObject_GetItem(obj, key));
    if (!value) discard_pending();
    return value;
}

// New ref to the rule's value, or null when it is not found.
Ref look_up(const RuleSpec& rule, PyObject* ctx) {
    Ref current = Ref::borrow(ctx);
    // Each step tries the attribute before the item, so on a dict the segment "items" finds the
    // method and not a key of that name. For a dict under "order", "order.total" finds no
    // attribute `total` and then reads the key.
    for (const LookupSegment& segment : rule.segments) {
        PyObject* raw = nullptr;
        int found = PyObject_GetOptionalAttr(current.get(), segment.name.get(), &raw);
        Ref attribute = Ref::steal(raw);
        // A property that raises is treated like an absent attribute: a plain segment goes on to
        // the item lookup below.
        if (found < 0) discard_pending();
        if (segment.call) {
            // A call segment has no item fallback: a callable stored under a dict key is not found
            // by "name()".
            if (found <= 0) return Ref();
            Ref result = Ref::steal(PyObject_CallNoArgs(attribute.get()));
            if (!result) {
                discard_pending();
                return Ref();
            }
            current = std::move(result);
            continue;
        }
        if (found > 0) {
            current = std::move(attribute);
            continue;
        }
        Ref item = item_of(current.get(), segment.name.get());
        if (!item) return Ref();
        current = std::move(item);
    }
    return current;
}

// A bool or text value gives no number, so a "min" or "max" rule carrying one does not fire.
// Integers above 2^53 may be rounded.
std::optional<double> number_of(const JsonValue& value) noexcept {
    if (auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

bool has_length(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
           (type->tp_as_mapping && type->tp_as_mapping->mp_length);
}

std::optional<std::uint64_t> length_of(PyObject* obj) {
    if (!has_length(obj)) return std::nullopt;
    Py_ssize_t size = PyObject_Size(obj);
    if (size < 0) {
        discard_pending();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

// The value text is made at most once per rule: for "eq"/"neq" here, for the
// message on a violation.
bool violates(const RuleSpec& rule, PyObject* value, std::optional<std::string>& text) {
    const RuleTest test = rule.test;
    if (test == RuleTest::Min || test == RuleTest::Max) {
        // The bound is checked first, so a rule without a usable one converts nothing and runs no
        // code of the value.
        std::optional<double> bound = number_of(rule.value);
        if (!bound) return false;
        std::optional<double> actual = try_double(value);
        if (!actual) return false;
        // The negated form makes NaN a violation of both tests, since each comparison with it is
        // false. With a bound of 10, a "min" rule accepts 10 and is violated by 9.5.
        return test == RuleTest::Min ? !(*actual >= *bound) : !(*bound >= *actual);
    }
    if (test == RuleTest::Eq || test == RuleTest::Neq) {
        // Only a text value can be compared: a rule whose value was parsed as a number, bool or
        // null fires for neither "eq" nor "neq".
        const auto* expected = std::get_if<std::string>(&rule.value);
        if (!expected) return false;
        text = display_text(value);
        bool equal = *text == *expected;
        return test == RuleTest::Eq ? !equal : equal;
    }
    if (test == RuleTest::MinLen || test == RuleTest::MaxLen) {
        // Only an integer of 0 or above is held as uint64, so bounds such as 3.0 or -1 do not
        // fire. With a bound of 3, length 3 satisfies both tests, 2 violates "min_len" and 4
        // violates "max_len".
        const auto* bound = std::get_if<std::uint64_t>(&rule.value);
        if (!bound) return false;
        std::optional<std::uint64_t> length = length_of(value);
        if (!length) return false;
        return test == RuleTest::MinLen ? *length < *bound : *length > *bound;
    }
    return false;
}

}  // namespace

// ---- parsing ---------------------------------------------------------------

JsonValue AuditPolicy::py_to_json(PyObject* value) {
    if (value == Py_None) return JsonNull{};
    // Bools go before integers because True also has __index__ and would otherwise be stored as 1.
    if (std::optional<bool> flag = try_bool(value)) return *flag;
    if (PyIndex_Check(value)) {
        Ref index = Ref::steal(PyNumber_Index(value));
        if (index) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (number == -1 && PyErr_Occurred()) {
                discard_pending();
            } else if (overflow == 0) {
                if (number >= 0) return static_cast<std::uint64_t>(number);
                return static_cast<std::int64_t>(number);
            }
        } else {
            discard_pending();
        }
    }
    if (std::optional<double> number = try_double(value)) {
        // NaN and the infinities become null, which leaves a "min" or "max" rule without a bound.
        if (!std::isfinite(*number)) return JsonNull{};
        return *number;
    }
    if (PyUnicode_Check(value)) {
        // A str that UTF-8 cannot hold is not refused; it goes on to display_text.
        if (std::optional<std::string> text = try_text(value)) return std::move(*text);
    }
    return display_text(value);
}

// Each of the eight attributes must exist, and a missing one throws. For the thresholds, the reset
// flag and the message a wrong type is tolerated and falls back. The result still needs prepare()
// before it can be evaluated.
RuleSpec AuditPolicy::parse_rule(PyObject* rule) {
    RuleSpec spec;
    spec.target_field = text_attr(rule, "target_field");
    spec.condition = text_attr(rule, "condition");
    spec.level = text_attr(rule, "level");

    Ref min_threshold = required_attr(rule, "min_threshold");
    // A negative, fractional or text threshold becomes 0, which lets the early warning start at
    // the first violation.
    spec.min_threshold = try_u32(min_threshold.get()).value_or(0);
    Ref max_threshold = required_attr(rule, "max_threshold");
    spec.max_threshold = try_u32(max_threshold.get()).value_or(1);
    Ref reset = required_attr(rule, "reset_on_success");
    spec.reset_on_success = try_bool(reset.get()).value_or(true);
    Ref message = required_attr(rule, "message");
    // None or any other object that is not a str leaves the message empty, and evaluate then
    // builds one from the rule.
    if (PyUnicode_Check(message.get())) spec.message = try_text(message.get());
    Ref value = required_attr(rule, "value");
    spec.value = py_to_json(value.get());
    return spec;
}

AuditPolicy AuditPolicy::from_python(PyObject* recipe) {
    Ref definitions = required_attr(recipe, "definitions");
    // Called for its check alone: PyDict_Next below needs a real dict.
    dict_value(definitions.get());

    // Copied out first: parsing runs Python code that could change the dict.
    std::vector<std::pair<std::string, Ref>> entries;
    {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* definition = nullptr;
        while (PyDict_Next(definitions.get(), &pos, &key, &definition)) {
            // A key that is not a str throws and ends the whole parse, unlike an unreadable side,
            // which is merely skipped.
            entries.emplace_back(std::string(text_value(key)), Ref::borrow(definition));
        }
    }

    AuditPolicy policy;
    auto parse_side = [](TextKeyed& into, const std::string& name, PyObject* definition,
                         const char* side) {
        std::optional<std::vector<Ref>> objects = rule_objects(definition, side);
        // The name gets no entry for this side, which evaluate answers with a pass.
        if (!objects) return;
        std::vector<RuleSpec> rules;
        rules.reserve(objects->size());
        for (const Ref& object : *objects) {
            RuleSpec rule = parse_rule(object.get());
            prepare(rule, name);
            rules.push_back(std::move(rule));
        }
        // Should two keys carry the same text, the later definition replaces the earlier one for
        // this side.
        into.insert_or_assign(name, std::move(rules));
    };
    for (const auto& [name, definition] : entries) {
        parse_side(policy.input_rules, name, definition.get(), "input_rules");
        parse_side(policy.output_rules, name, definition.get(), "output_rules");
    }
    return policy;
}

// ---- evaluation ------------------------------------------------------------

AuditVerdict AuditPolicy::evaluate(std::string_view process_name, std::string_view side,
                                   PyObject* ctx) {
    const TextKeyed& rules = side == "input" ? input_rules : output_rules;
    auto found = rules.find(process_name);
    if (found == rules.end()) return AuditVerdict{};

    // The rule maps never change after parsing, and no Python code can reach
    // this policy while its engine is running, so the list is walked in place.
    for (const RuleSpec& rule : found->second) {
        Ref value = look_up(rule, ctx);
        std::optional<std::string> text;
        // A value that cannot be found counts as success, so it also clears the counter when the
        // rule resets on success.
        if (!value || !violates(rule, value.get(), text)) {
            if (rule.reset_on_success) {
                // Looked up without inserting, so a rule that has not been violated gets no
                // counter entry.
                if (auto counter = violation_counts.find(rule.counter_key);
                    counter != violation_counts.end())
                    counter->second = 0;
            }
            continue;
        }

        // All counter changes are done before str() runs Python code.
        std::uint32_t& slot = violation_counts.try_emplace(rule.counter_key, 0).first->second;
        // The count is kept apart from the slot because the slot may be zeroed next while the
        // warning still needs the number. With thresholds 2 and 3, the first violation is silent,
        // the second warns early, and the third acts and restarts the count at 0.
        std::uint32_t count = ++slot;
        // A max_threshold of 0 acts like 1, since the count is already 1 here.
        bool at_maximum = count >= rule.max_threshold;
        if (at_maximum) slot = 0;

        if (!text) text = display_text(value.get());
        if (at_maximum) {
            auto message = [&] {
                if (rule.message) return *rule.message;
                return msg::audit_violation(side, rule.condition, rule.target_field, *text,
                                            rule.level);
            };
            // Interlock and Block end the walk at once: later rules are not looked up and their
            // counters stay as they are. A Warn rule only logs and the walk goes on.
            if (rule.severity == RuleSeverity::Interlock)
                return AuditVerdict{AuditVerdict::Kind::Interlock, message()};
            if (rule.severity == RuleSeverity::Block)
                return AuditVerdict{AuditVerdict::Kind::Block, message()};
            log::record(log::Level::Warn, msg::audit_log_target, message);
            continue;
        }
        // Reached only below the maximum, so a min_threshold equal to or above max_threshold gives
        // no early warning.
        if (count >= rule.min_threshold) {
            log::record(log::Level::Warn, msg::audit_log_target, [&] {
                return msg::audit_early_warning(rule.condition, rule.target_field, count);
            });
        }
    }
    return AuditVerdict{};
}

}  // namespace quarl
