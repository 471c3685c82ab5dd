// Diagnostic lines on the process's own standard error (fd 2), and the
// logging facade that the audit and the state machine report to.
#pragma once

#include <string_view>

namespace quarl {

// Writes `text` and one line feed to fd 2, bypassing sys.stderr.
void diag_line(std::string_view text) noexcept;
// Writes `text` as it is (no line feed added).
void diag_write(std::string_view text) noexcept;

namespace log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// The facade's maximum level. Nothing in the module raises it and no sink is
// attached, so every record is dropped before it is built.
inline constexpr Level max_level = Level::Off;

inline constexpr bool enabled(Level level) noexcept {
    return level != Level::Off && level <= max_level;
}

void emit(Level level, std::string_view target, std::string_view text) noexcept;

// `build` makes the record's text; it runs only when the level is enabled.
template <class Build>
inline void record(Level level, std::string_view target, Build&& build) {
    if (enabled(level)) emit(level, target, build());
}

}  // namespace log
}  // namespace quarl
