// The audit policy: rules parsed from the framework's audit recipe, their
// evaluation against a context, violation counters and verdicts.
#pragma once

#include "binding/hashing.h"
#include "binding/ref.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quarl {

// The value a rule carries. Arrays and objects are never made.
struct JsonNull {
    bool operator==(const JsonNull&) const = default;
};
// uint64: 0 and above; int64: negative only; double: finite only.
using JsonValue = std::variant<JsonNull, bool, std::uint64_t, std::int64_t, double, std::string>;

// One segment of a rule's dotted target path, prepared once at parse time.
struct LookupSegment {
    Ref name;           // interned str: the attribute (method) name, also the item key
    bool call = false;  // the segment ended in "()"
};

// What a rule's condition and level texts name, read from them once.
enum class RuleTest : std::uint8_t { Min, Max, Eq, Neq, MinLen, MaxLen, Never };
enum class RuleSeverity : std::uint8_t { Interlock, Block, Warn };

struct RuleSpec {
    std::string target_field;
    std::string condition;
    JsonValue value;
    std::string level;
    std::optional<std::string> message;
    std::uint32_t min_threshold = 0;
    std::uint32_t max_threshold = 1;
    bool reset_on_success = true;

    // Prepared by AuditPolicy::from_python: "<process>:<target_field>:<condition>",
    // the split target path and the codes of condition and level.
    std::string counter_key;
    std::vector<LookupSegment> segments;
    RuleTest test = RuleTest::Never;
    RuleSeverity severity = RuleSeverity::Warn;
};

struct AuditVerdict {
    enum class Kind { Interlock, Block, Pass };
    Kind kind = Kind::Pass;
    std::string message;

    bool passed() const noexcept { return kind == Kind::Pass; }
};

using TextKeyed =
    std::unordered_map<std::string, std::vector<RuleSpec>, SeededTextHash, std::equal_to<>>;

struct AuditPolicy {
    TextKeyed input_rules;
    TextKeyed output_rules;
    std::unordered_map<std::string, std::uint32_t, SeededTextHash, std::equal_to<>>
        violation_counts;

    // `recipe` borrowed. The first error met ends the parse (thrown as
    // PythonError); no partial policy exists.
    static AuditPolicy from_python(PyObject* recipe);
    // `rule` borrowed.
    static RuleSpec parse_rule(PyObject* rule);
    // `value` borrowed. Never fails (only our internal-failure exception
    // passes through).
    static JsonValue py_to_json(PyObject* value);

    // `ctx` borrowed. `side` "input" selects the input rules, any other text
    // the output rules. Never raises: every error met during the walk is a
    // pass.
    AuditVerdict evaluate(std::string_view process_name, std::string_view side, PyObject* ctx);
};

}  // namespace quarl
