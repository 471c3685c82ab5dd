// Hash functors seeded at random per map, so no iteration order can be relied on.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace quarl {

inline std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A fresh seed per map. The operating system is asked once per process
// (opening the random device costs microseconds, and a transaction is made
// for every run); each further seed is drawn from a counter mixed with it.
inline std::uint64_t random_seed() {
    static const std::uint64_t base = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    static std::uint64_t counter = 0;  // only touched under the interpreter lock
    return mix64(base + 0x9E3779B97F4A7C15ULL * ++counter);
}

struct SeededIdentityHash {
    std::uint64_t seed = random_seed();
    std::size_t operator()(std::uintptr_t id) const noexcept {
        return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(id) ^ seed));
    }
};

struct SeededTextHash {
    using is_transparent = void;
    std::uint64_t seed = random_seed();
    std::size_t operator()(std::string_view text) const noexcept {
        // The library's word-at-a-time hash, keyed by the seed.
        return static_cast<std::size_t>(mix64(std::hash<std::string_view>{}(text) ^ seed));
    }
    std::size_t operator()(const std::string& text) const noexcept {
        return (*this)(std::string_view(text));
    }
};

}  // namespace quarl
