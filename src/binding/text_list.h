// TextList: an immutable-once-built list of UTF-8 texts kept in one buffer,
// with room inline for the short lists that contracts nearly always are.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace quarl {

// A growable array of a trivially copyable T with the first N elements inline.
template <class T, std::size_t N>
class InlineArray {
public:
    // The inline elements start uninitialised; only the first size_ may be read.
    InlineArray() noexcept = default;
    InlineArray(const InlineArray& other) { assign(other); }
    // A heap block changes owner, while inline elements have to be copied. The source goes back to
    // size 0 and capacity N because it no longer has a heap block, and so can be filled again.
    InlineArray(InlineArray&& other) noexcept
        : heap_(std::move(other.heap_)), size_(other.size_), capacity_(other.capacity_) {
        if (!heap_) std::memcpy(inline_, other.inline_, size_ * sizeof(T));
        other.size_ = 0;
        other.capacity_ = N;
    }
    // Reuses the storage already held. The self-test is needed because setting the size to 0 would
    // lose the contents about to be copied. No move assignment is declared, so assigning from an
    // rvalue copies as well.
    InlineArray& operator=(const InlineArray& other) {
        if (this != &other) {
            size_ = 0;
            assign(other);
        }
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    // A non-null heap_ is the sole mark of which storage is live; the inline elements are stale
    // once it is set.
    const T* data() const noexcept { return heap_ ? heap_.get() : inline_; }
    T* data() noexcept { return heap_ ? heap_.get() : inline_; }

    void push_back(const T& item) {
        if (size_ == capacity_) grow(size_ + 1);
        data()[size_++] = item;
    }

    // Keeps the storage, for reuse.
    void clear() noexcept { size_ = 0; }

    void append(const T* items, std::size_t count) {
        if (size_ + count > capacity_) grow(size_ + count);
        std::memcpy(data() + size_, items, count * sizeof(T));
        size_ += count;
    }

private:
    void assign(const InlineArray& other) { append(other.data(), other.size_); }

    void grow(std::size_t needed) {
        // Doubles until the request fits: with capacity 96 and 200 needed it goes to 192, then
        // 384.
        std::size_t capacity = capacity_ * 2;
        while (capacity < needed) capacity *= 2;
        auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
        // Copied before heap_ is replaced, since data() still gives the old storage and the
        // assignment below frees an old heap block.
        std::memcpy(bigger.get(), data(), size_ * sizeof(T));
        heap_ = std::move(bigger);
        capacity_ = capacity;
    }

    T inline_[N];
    std::unique_ptr<T[]> heap_;
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

// The texts lie back to back in chars_, and ends_[i] is the offset just past text i. Pushing "ab",
// "" and "c" gives the characters "abc" and the ends 2, 2, 3, so an empty text is kept as two
// equal offsets. Views handed out point into chars_ and are not to be used after a push_back() or
// clear().
class TextList {
public:
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.size() == 0; }

    // `i` must be below size(); there is no check. A text begins where the one before it ends, and
    // the first begins at 0.
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t* ends = ends_.data();
        std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(chars_.data() + begin, ends[i] - begin);
    }

    void clear() noexcept {
        chars_.clear();
        ends_.clear();
    }

    void push_back(std::string_view text) {
        chars_.append(text.data(), text.size());
        // Recorded after the append, so the size is already the end of the new text.
        ends_.push_back(chars_.size());
    }

    class iterator {
    public:
        iterator(const char* chars, const std::size_t* end, std::size_t begin) noexcept
            : chars_(chars), end_(end), begin_(begin) {}
        std::string_view operator*() const noexcept {
            return std::string_view(chars_ + begin_, *end_ - begin_);
        }
        iterator& operator++() noexcept {
            // The current text's end is the next one's beginning, so it is read before the pointer
            // moves on.
            begin_ = *end_++;
            return *this;
        }
        // Only the position in the ends array is compared, which is why end() can pass 0 as its
        // beginning.
        bool operator==(const iterator& other) const noexcept { return end_ == other.end_; }

    private:
        const char* chars_;
        const std::size_t* end_;
        std::size_t begin_;
    };
    iterator begin() const noexcept { return iterator(chars_.data(), ends_.data(), 0); }
    iterator end() const noexcept { return iterator(chars_.data(), ends_.data() + size(), 0); }

private:
    // The two arrays outgrow their inline room separately: a seventh text moves the ends to the
    // heap even when the characters still fit in 96 bytes.
    InlineArray<char, 96> chars_;
    InlineArray<std::size_t, 6> ends_;
};

}  // namespace quarl
