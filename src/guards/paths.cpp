// Context paths of a guard, the declared-path index and the control-plane test.
#include "guards/paths.h"

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/hashing.h"
#include "binding/text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quarl {

namespace {

// Up to this many declared paths a linear scan beats hashing.
constexpr std::size_t linear_limit = 8;

constexpr std::uint64_t fnv_basis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001B3ULL;

// Drawn once, on first use, and fixed for the rest of the process. Stored slot hashes and later
// lookups must start from the same seed, or no indexed path would be found again.
std::uint64_t path_seed() {
    static const std::uint64_t seed = random_seed();
    return seed;
}

// Byte-wise so that the hash of every prefix of a path falls out of one walk.
inline std::uint64_t hash_step(std::uint64_t h, char c) noexcept {
    return (h ^ static_cast<unsigned char>(c)) * fnv_prime;
}

// Must stay in step with probe(), which repeats this start value, step and final mix by hand while
// it walks a path.
std::uint64_t hash_text(std::string_view text) noexcept {
    std::uint64_t h = path_seed() ^ fnv_basis;
    for (char c : text) h = hash_step(h, c);
    return mix64(h);
}

// Hands out the part before each dot, never the whole path: "a.b.c" gives "a" and then "a.b".
template <class Each>
void each_ancestor(std::string_view path, Each&& each) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '.') each(path.substr(0, i));
}

// An empty result sends the caller to the key's text and leaves no Python error pending. A bool is
// an int here, so True counts as 1.
std::optional<std::int64_t> integer_key(PyObject* key) {
    if (PyLong_Check(key)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
        // An int beyond 64 bits is reported through the flag without an exception, so there is
        // nothing to discard.
        if (overflow != 0) return std::nullopt;
        // -1 is also a valid key; only a pending error tells a failure from it.
        if (value == -1 && PyErr_Occurred()) {
            discard_pending();
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (!PyIndex_Check(key)) return std::nullopt;
    try {
        return index_value(key);
    } catch (const PythonError& error) {
        // Not an integer the path can name: the key's text names it instead.
        error.discard();
        return std::nullopt;
    }
}

bool ascii_control_plane(std::string_view segment) noexcept {
    if (segment.size() != 3 && segment.size() != 4) return false;
    std::array<char, 4> upper{};
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // The view takes the segment's own length, so the unused fourth byte of a three-letter segment
    // stays out of the comparison.
    std::string_view text(upper.data(), segment.size());
    return text == "SIG" || text == "CMD" || text == "META";
}

bool is_control_plane(std::string_view segment) {
    // Upper-casing never shortens a text, so the segment has at most four
    // characters: at most sixteen bytes.
    if (segment.empty() || segment.size() > 16) return false;
    bool ascii = std::all_of(segment.begin(), segment.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_control_plane(segment);
    // Python does the upper-casing because a non-ASCII letter can map to an ASCII one: "ſig"
    // becomes "SIG".
    Ref text = require(
        PyUnicode_DecodeUTF8(segment.data(), static_cast<Py_ssize_t>(segment.size()), nullptr));
    Ref method = make_str("upper");
    Ref upper = require(PyObject_CallMethodNoArgs(text.get(), method.get()));
    return PyUnicode_EqualToUTF8(upper.get(), "SIG") || PyUnicode_EqualToUTF8(upper.get(), "CMD") ||
           PyUnicode_EqualToUTF8(upper.get(), "META");
}

}  // namespace

// ---- PathIndex ------------------------------------------------------------

void PathIndex::reset() noexcept {
    inputs_.clear();
    outputs_.clear();
    keys_.clear();
    // Must be emptied as well: covers() scans only while there are no slots, and the resize in
    // seal() would keep old entries.
    slots_.clear();
    mask_ = 0;
}

void PathIndex::seal() {
    if (inputs_.size() + outputs_.size() <= linear_limit) return;
    // An upper bound, one text per path plus one per dot; repeated texts later share a slot.
    std::size_t texts = 0;
    for (const TextList* list : {&inputs_, &outputs_}) {
        for (std::string_view path : *list)
            texts += 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '.'));
    }
    // A power of two lets the mask replace a modulo, and at least half the slots stay empty, which
    // ends the loops in insert() and lookup(). Nine paths with one dot each give 18 texts, so
    // capacity grows from 16 to 64.
    std::size_t capacity = 16;
    while (capacity < 2 * texts) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    keys_.reserve(texts);
    for (std::string_view path : inputs_) {
        insert(path, exact_read);
        each_ancestor(path, [&](std::string_view a) { insert(a, ancestor_read); });
    }
    for (std::string_view path : outputs_) {
        // Outputs carry the read flags too, since a declared output may also be read.
        insert(path, exact_read | exact_write);
        each_ancestor(path, [&](std::string_view a) { insert(a, ancestor_read | ancestor_write); });
    }
}

void PathIndex::insert(std::string_view text, std::uint8_t flags) {
    std::uint64_t hash = hash_text(text);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.flags == 0) {
            slot.hash = hash;
            slot.key = static_cast<std::uint32_t>(keys_.size());
            slot.flags = flags;
            keys_.emplace_back(text);
            return;
        }
        if (slot.hash == hash && keys_[slot.key] == text) {
            // Roles add up on one text: input "a" and output "a.b" leave "a" with 1 | 4 | 8 = 13.
            slot.flags |= flags;
            return;
        }
    }
}

std::uint8_t PathIndex::lookup(std::uint64_t hash, std::string_view text) const noexcept {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        // An empty slot proves absence because entries are never removed singly.
        if (slot.flags == 0) return 0;
        if (slot.hash == hash && keys_[slot.key] == text) return slot.flags;
    }
}

// A declared path A covers R when R is A or an ancestor of A (one lookup of
// R), or when A followed by "." or "[" begins R (one lookup per such prefix).
bool PathIndex::probe(std::string_view path, bool is_write) const noexcept {
    std::uint8_t exact = is_write ? exact_write : exact_read;
    std::uint8_t ancestor = is_write ? ancestor_write : ancestor_read;
    std::uint64_t h = path_seed() ^ fnv_basis;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // Tested before the separator is hashed, so h covers exactly the prefix. Only exact flags
        // count here: with input "a" and output "a.b", reading "a.c" passes through "a", but
        // writing it does not.
        if ((c == '.' || c == '[') && (lookup(mix64(h), path.substr(0, i)) & exact)) return true;
        h = hash_step(h, c);
    }
    return (lookup(mix64(h), path) & (exact | ancestor)) != 0;
}

// ---- control plane ---------------------------------------------------------

std::optional<std::string_view> control_plane_segment(const TextList& inputs) {
    for (std::string_view input : inputs) {
        std::string_view segment(input);
        segment = segment.substr(0, segment.find('.'));
        if (is_control_plane(segment)) return segment;
    }
    return std::nullopt;
}

// ---- path texts ------------------------------------------------------------

void PathText::join(std::string_view prefix, std::string_view separator, std::string_view tail) {
    owned_.clear();
    // The extra byte is for the "]" that item() appends.
    owned_.reserve(prefix.size() + separator.size() + tail.size() + 1);
    owned_ += prefix;
    owned_ += separator;
    owned_ += tail;
    view_ = owned_;
}

void PathText::item(std::string_view prefix, PyObject* key) {
    if (std::optional<std::int64_t> index = integer_key(key)) {
        // The longest 64-bit value, sign included, takes 20 characters, so the conversion always
        // fits.
        std::array<char, 24> digits{};
        auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *index).ptr;
        std::size_t length = static_cast<std::size_t>(end - digits.data());
        join(prefix, "[", std::string_view(digits.data(), length));
        owned_ += ']';
        // The view set by join() ends before the bracket and must be taken again.
        view_ = owned_;
        return;
    }
    if (PyUnicode_CheckExact(key)) {
        // str() of an exact str is the str itself: read it in place.
        if (std::optional<std::string_view> text = try_utf8(key)) {
            // With an empty prefix the path views the key's own text, so the key must outlive this
            // object.
            attribute(prefix, *text);
            return;
        }
        discard_pending();
    }
    std::string text = display_text(key);
    if (prefix.empty()) {
        // The text is local, so it is moved into the object; attribute() would only view it.
        owned_ = std::move(text);
        view_ = owned_;
        return;
    }
    join(prefix, ".", text);
}

// Unlike item(), integers get no brackets: key 3 gives "3", not "[3]".
std::string key_text(PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        if (std::optional<std::string_view> text = try_utf8(key)) return std::string(*text);
        discard_pending();
    }
    return display_text(key);
}

}  // namespace quarl
