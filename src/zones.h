// Context zones: the classification of context names by prefix.
#pragma once

#include "binding/ref.h"

#include <cstdint>
#include <string_view>

namespace quarl {

enum class ContextZone : std::uint8_t { Data = 0, Signal = 1, Meta = 2, Heavy = 3 };

// Case-sensitive prefix test on the name's UTF-8 bytes; cannot fail.
constexpr ContextZone resolve_zone(std::string_view name) noexcept {
    if (name.size() < 4) return ContextZone::Data;
    if (name.starts_with("sig_") || name.starts_with("cmd_")) return ContextZone::Signal;
    if (name.size() == 4) return ContextZone::Data;
    if (name.starts_with("meta_")) return ContextZone::Meta;
    if (name.size() < 6) return ContextZone::Data;
    if (name.starts_with("heavy_")) return ContextZone::Heavy;
    return ContextZone::Data;
}

// The text after the last "." (the whole text without one).
constexpr std::string_view last_segment(std::string_view path) noexcept {
    auto dot = path.rfind('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

PyTypeObject* context_zone_type();

}  // namespace quarl
