// Context paths as a guard builds them, the declared paths of a contract
// indexed for the permission test, and the strict-mode control-plane test.
#pragma once

#include "binding/pymem.h"
#include "binding/ref.h"
#include "binding/text_list.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl {

class PathIndexRef;
class PathIndexBuilder;

// The contract's declared paths. Built once per top-level guard and shared,
// immutable, with every nested guard: the outcome of a check is only
// "covered" or not, so the order of the lists plays no part in it. One
// small block holds a short contract whole.
class PathIndex {
public:
    // The index of no declared paths, shared and never freed.
    static PathIndexRef empty();

    PathIndex(const PathIndex&) = delete;
    PathIndex& operator=(const PathIndex&) = delete;

    static void* operator new(std::size_t size) { return pymem_allocate(size); }
    static void operator delete(void* block) noexcept { pymem_free(block); }

    // True when a declared path covers `path`: equal to it, below it ("."),
    // one of its elements ("["), or one of its ancestors (a declared path
    // that starts with `path` and "."). Reads look at inputs and outputs,
    // writes at outputs only.
    bool covers(std::string_view path, bool is_write) const noexcept;

    const TextList& inputs() const noexcept { return inputs_; }
    const TextList& outputs() const noexcept { return outputs_; }

private:
    friend class PathIndexRef;
    friend class PathIndexBuilder;
    PathIndex() = default;

    // Flags of an indexed text: a declared path itself, or a proper prefix of
    // a declared path that is followed there by ".".
    enum : std::uint8_t {
        exact_read = 1,
        exact_write = 2,
        ancestor_read = 4,
        ancestor_write = 8,
    };
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t key = 0;
        std::uint8_t flags = 0;  // 0: empty slot
    };

    // The index of no declared paths.
    static PathIndex* make_empty() { return new PathIndex(); }
    // Indexes a long contract once its lists are complete.
    void seal();
    // Back to no declared paths, keeping the storage.
    void reset() noexcept;
    bool scan(std::string_view path, bool is_write) const noexcept;
    bool probe(std::string_view path, bool is_write) const noexcept;
    void insert(std::string_view text, std::uint8_t flags);
    std::uint8_t lookup(std::uint64_t hash, std::string_view text) const noexcept;

    // Counted without atomics: guards are made and freed under the
    // interpreter lock only.
    std::size_t refs_ = 1;
    TextList inputs_;
    TextList outputs_;
    // Empty for short lists, which a linear scan answers faster. The keys
    // view the texts above.
    std::vector<std::string_view> keys_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// A counted reference to a PathIndex.
class PathIndexRef {
public:
    PathIndexRef() noexcept = default;
    PathIndexRef(const PathIndexRef& other) noexcept : index_(other.index_) {
        if (index_) ++index_->refs_;
    }
    PathIndexRef(PathIndexRef&& other) noexcept : index_(std::exchange(other.index_, nullptr)) {}
    PathIndexRef& operator=(PathIndexRef other) noexcept {
        std::swap(index_, other.index_);
        return *this;
    }
    ~PathIndexRef() {
        if (index_ && --index_->refs_ == 0) delete index_;
    }

    explicit operator bool() const noexcept { return index_ != nullptr; }
    const PathIndex* operator->() const noexcept { return index_; }
    const PathIndex& operator*() const noexcept { return *index_; }

private:
    friend class PathIndex;
    friend class PathIndexBuilder;
    explicit PathIndexRef(PathIndex* adopted) noexcept : index_(adopted) {}
    PathIndex* index_ = nullptr;
};

// A new index: its inputs and then its outputs are filled, then it is sealed.
class PathIndexBuilder {
public:
    PathIndexBuilder() : index_(new PathIndex()) {}
    // Builds in `old`'s block when nothing else refers to it.
    explicit PathIndexBuilder(PathIndexRef old) {
        if (old.index_ && old.index_->refs_ == 1) {
            old.index_->reset();
            index_.reset(std::exchange(old.index_, nullptr));
        } else {
            index_.reset(new PathIndex());
        }
    }

    TextList& inputs() noexcept { return index_->inputs_; }
    TextList& outputs() noexcept { return index_->outputs_; }
    PathIndexRef seal() {
        index_->seal();
        return PathIndexRef(index_.release());
    }

private:
    std::unique_ptr<PathIndex> index_;
};

inline PathIndexRef PathIndex::empty() {
    // One reference is kept for the life of the process.
    static PathIndex* const none = make_empty();
    ++none->refs_;
    return PathIndexRef(none);
}

namespace path_detail {

// Byte equality of two short texts, inline: a call to memcmp costs a guarded
// read about 3% (paths are a few bytes; the compiler inlines memcmp only for
// a constant length).
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool overlaps(std::string_view declared, std::string_view requested) noexcept {
    std::size_t d = declared.size();
    std::size_t r = requested.size();
    if (d == r) return same_bytes(declared.data(), requested.data(), d);
    if (d > r) return declared[r] == '.' && same_bytes(declared.data(), requested.data(), r);
    char next = requested[d];
    return (next == '.' || next == '[') && same_bytes(declared.data(), requested.data(), d);
}

}  // namespace path_detail

inline bool PathIndex::scan(std::string_view path, bool is_write) const noexcept {
    if (!is_write) {
        for (std::string_view declared : inputs_)
            if (path_detail::overlaps(declared, path)) return true;
    }
    for (std::string_view declared : outputs_)
        if (path_detail::overlaps(declared, path)) return true;
    return false;
}

inline bool PathIndex::covers(std::string_view path, bool is_write) const noexcept {
    return slots_.empty() ? scan(path, is_write) : probe(path, is_write);
}

// The first input whose first dotted segment, upper-cased by the full Unicode
// mapping (that of str.upper), is SIG, CMD or META; the segment as written.
std::optional<std::string_view> control_plane_segment(const TextList& inputs);

// One context path under construction. It either views text that outlives
// it (a top-level attribute is named by its name alone: no copy) or owns
// the joined text. Not copyable: the view may point into the owned text.
class PathText {
public:
    PathText() = default;
    PathText(const PathText&) = delete;
    PathText& operator=(const PathText&) = delete;

    std::string_view view() const noexcept { return view_; }
    std::string owned() const { return std::string(view_); }

    // Attribute `name` under `prefix`: the name alone at top level, else
    // prefix "." name. `name` must outlive this object.
    void attribute(std::string_view prefix, std::string_view name) {
        if (prefix.empty()) {
            view_ = name;
            return;
        }
        join(prefix, ".", name);
    }
    // Item `key` under `prefix`: "[i]" for a key that converts to a signed
    // 64-bit integer, else its text as for an attribute. Runs the key's
    // __index__ or __str__; an __index__ error takes the text rule.
    void item(std::string_view prefix, PyObject* key);

private:
    void join(std::string_view prefix, std::string_view separator, std::string_view tail);

    std::string_view view_;
    std::string owned_;
};

// str() of an item key, the text of a "SET_ITEM" entry: never fails (see
// display_text); an exact str is taken as it is.
std::string key_text(PyObject* key);

}  // namespace quarl
