// Transaction: the delta log and the shadow cache of one process run, with
// commit and rollback, reached only through a TransactionHold.
#pragma once

#include "binding/borrow.h"
#include "binding/hashing.h"
#include "binding/pymem.h"
#include "binding/ref.h"
#include "binding/text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <new>
#include <utility>

namespace quarl {

// The op of an entry. The module's own ops are codes; an op text logged
// from Python that names none of them is kept as written (Custom).
enum class DeltaOp : std::uint8_t { Set, SetItem, Remove, Append, Pop, Custom };

// The code of an op text: Custom for any text but the five names.
DeltaOp delta_op(std::string_view text) noexcept;

// The key of an entry: `text` (a str or subclass, borrowed) itself when it is
// an exact str, else a new exact str holding `utf8`, its UTF-8.
Ref entry_key(PyObject* text, std::string_view utf8);

// "<qualname>: <str(error)>", the form in which messages quote an error;
// never fails on str().
std::string describe_error(PyObject* error);

// One recorded change. Each kind of change has a constructor of its own,
// chosen by a tag, that decides which fields the entry carries: no caller
// names them. Entries are made in the log itself (TransactionHold::append).
class DeltaEntry {
public:
    // A guarded attribute assignment over `old_value`; null when its lookup
    // failed, which leaves the attribute alone at rollback.
    struct AttributeSet {};
    // A guarded attribute assignment that made the attribute: rollback takes
    // it away again.
    struct AttributeCreated {};
    // A guarded item assignment; `old_value` null when there was no item.
    struct ItemSet {};
    // A tracked view's changes: an element or item stored over `previous`
    // (null for a new key), an item deleted, an element appended or popped.
    struct ViewSet {};
    struct ViewRemove {};
    struct ViewAppend {};
    struct ViewPop {};
    // An entry logged from Python: any op text (one that names none of the
    // module's ops is kept as written), each field as given.
    struct Logged {};

    // The guard's writes copy the value and the target straight into the
    // entry: they are on the hot path of every guarded write. An empty path
    // stands for the key: a top-level attribute's path is its name, which
    // the key holds already (see path()).
    DeltaEntry(AttributeSet, std::string_view path, const Ref& value, Ref&& old_value,
               const Ref& target, Ref&& key)
        : op_(DeltaOp::Set), path_is_key_(path.empty()), value_(value),
          old_value_(std::move(old_value)), target_(target), key_(std::move(key)) {
        if (!path_is_key_) path_.assign(path);
    }
    DeltaEntry(AttributeCreated, std::string_view path, const Ref& value, const Ref& target,
               Ref&& key)
        : op_(DeltaOp::Set), created_(true), path_is_key_(path.empty()), value_(value),
          target_(target), key_(std::move(key)) {
        if (!path_is_key_) path_.assign(path);
    }
    DeltaEntry(ItemSet, std::string&& path, const Ref& value, Ref&& old_value, const Ref& target,
               Ref&& key) noexcept
        : path_(std::move(path)), op_(DeltaOp::SetItem), value_(value),
          old_value_(std::move(old_value)), target_(target), key_(std::move(key)) {}
    // The views' paths go straight into the entry: a new element path is
    // moved in, the view's own path copied once.
    DeltaEntry(ViewSet, std::string&& path, Ref&& value, Ref&& previous) noexcept
        : path_(std::move(path)), op_(DeltaOp::Set), value_(std::move(value)),
          old_value_(std::move(previous)) {}
    DeltaEntry(ViewRemove, std::string&& path, Ref&& previous) noexcept
        : path_(std::move(path)), op_(DeltaOp::Remove), old_value_(std::move(previous)) {}
    DeltaEntry(ViewAppend, std::string_view path, Ref&& value)
        : path_(path), op_(DeltaOp::Append), value_(std::move(value)) {}
    DeltaEntry(ViewPop, std::string_view path, const Ref& removed)
        : path_(path), op_(DeltaOp::Pop), value_(removed) {}
    DeltaEntry(Logged, std::string path, std::string_view op, Ref value, Ref old_value, Ref target,
               Ref key);

    // The entry's context path.
    std::string_view path() const { return path_is_key_ ? utf8_of(key_.get()) : path_; }

private:
    friend class TransactionState;
    friend class TransactionHold;

    DeltaEntry(DeltaOp op, std::string&& path, Ref&& value, Ref&& old_value, Ref&& target,
               Ref&& key) noexcept
        : path_(std::move(path)), op_(op), value_(std::move(value)),
          old_value_(std::move(old_value)), target_(std::move(target)), key_(std::move(key)) {}

    // Whether rollback undoes the entry, and the undoing: only the guard's
    // attribute assignments are undone, and of them only those the target
    // did not refuse.
    bool undoable() const noexcept;
    void undo() const;

    std::string path_;
    DeltaOp op_;
    // Beside the op, so that they share one word.
    bool created_ = false;
    bool path_is_key_ = false;
    // The target refused the assignment: there is nothing to undo.
    bool refused_ = false;
    Ref value_;
    Ref old_value_;
    Ref target_;
    // The attribute name or the key's text as an exact str; null when absent.
    Ref key_;
    // The text of a Custom op.
    std::unique_ptr<const std::string> custom_op_;
};

// The log's entries in blocks that are linked, never moved: an append costs
// the same at any length of the log. Blocks grow from a small first one (a run
// logs a handful of entries) up to a bounded size.
class DeltaLog {
public:
    DeltaLog() noexcept = default;
    DeltaLog(DeltaLog&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)),
          end_(std::exchange(other.end_, nullptr)), limit_(std::exchange(other.limit_, nullptr)) {}
    DeltaLog& operator=(DeltaLog&& other) noexcept {
        DeltaLog moved(std::move(other));
        swap(moved);
        return *this;
    }
    DeltaLog(const DeltaLog&) = delete;
    DeltaLog& operator=(const DeltaLog&) = delete;
    ~DeltaLog() {
        if (head_) release();
    }

    template <class... Args>
    DeltaEntry& emplace_back(Args&&... args) {
        if (end_ == limit_) grow();
        // A constructor that throws leaves the slot outside the log.
        DeltaEntry* entry = new (end_) DeltaEntry(std::forward<Args>(args)...);
        ++end_;
        return *entry;
    }
    bool empty() const noexcept { return !head_ || end_ == head_->entries(); }
    void swap(DeltaLog& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
        std::swap(end_, other.end_);
        std::swap(limit_, other.limit_);
    }
    // Releases every entry, oldest first, and keeps the first block.
    void clear() noexcept;

    // Calls `f` on every entry, oldest first, until it returns non-zero.
    template <class F>
    int for_each(F f) const {
        for (const Block* block = head_; block; block = block->next) {
            for (const DeltaEntry *it = block->entries(), *stop = stop_of(block); it != stop; ++it) {
                if (int r = f(*it)) return r;
            }
        }
        return 0;
    }
    // Calls `f` on every entry, newest first; an exception from it stops the
    // walk and leaves the log as it is.
    template <class F>
    void newest_first(F f) const {
        for (const Block* block = tail_; block; block = block->prev) {
            for (const DeltaEntry* it = stop_of(block); it != block->entries();) f(*--it);
        }
    }

private:
    struct Block {
        Block* next;
        Block* prev;
        std::size_t capacity;

        // The entries follow the header in the same allocation.
        DeltaEntry* entries() noexcept { return reinterpret_cast<DeltaEntry*>(this + 1); }
        const DeltaEntry* entries() const noexcept {
            return reinterpret_cast<const DeltaEntry*>(this + 1);
        }
    };
    static_assert(sizeof(Block) % alignof(DeltaEntry) == 0);
    static constexpr std::size_t first_capacity = 8;
    // About 40 KB of entries: far below the size at which an allocation
    // costs a mapping of its own.
    static constexpr std::size_t max_capacity = 512;

    // Only the last block is partly filled.
    const DeltaEntry* stop_of(const Block* block) const noexcept {
        return block == tail_ ? end_ : block->entries() + block->capacity;
    }
    void grow();
    // Releases every entry and frees every block.
    void release() noexcept;
    static void destroy_entries(Block* block, DeltaEntry* stop) noexcept;

    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    // The next free slot and the end of the last block.
    DeltaEntry* end_ = nullptr;
    DeltaEntry* limit_ = nullptr;
};

struct ShadowPair {
    Ref original;
    Ref shadow;
    // The commit in which this pair's write under its other identity stands
    // for the write under this one; 0 for none.
    std::uint64_t written_in = 0;
};

// Where an appended entry stands, for as long as the log is not emptied.
struct EntryMark {
    DeltaEntry* entry;
    std::uint64_t generation;
};

// The transaction's contents, private to it: only a hold reaches them.
class TransactionState {
public:
    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

private:
    friend class TransactionHold;
    // Keyed by object identity; a copy stands under both identities.
    using ShadowCache =
        std::unordered_map<std::uintptr_t, ShadowPair, SeededIdentityHash,
                           std::equal_to<std::uintptr_t>,
                           PyMemAllocator<std::pair<const std::uintptr_t, ShadowPair>>>;

    // Enters `pair` under the identity of `key_object`.
    void enter(PyObject* key_object, const ShadowPair& pair);
    Ref own_shadow(PyObject* original);
    // Lets the write of `pair`, met under identity `id`, stand for the write
    // under its other identity in commit `round`, if the pair stands there too.
    void mark_twin(std::uintptr_t id, const ShadowPair& pair, std::uint64_t round) noexcept;

    BorrowFlag borrow_;
    DeltaLog deltas_;
    // Made at the first entry: most runs read no list, dict or object.
    std::unique_ptr<ShadowCache> shadow_cache_;
    // Commits begun, numbering each one's marks.
    std::uint64_t commits_ = 0;
    // Times the log was emptied: an EntryMark of an earlier one is stale.
    std::uint64_t log_generation_ = 0;
};

// The Python object.
struct Transaction {
    PyObject_HEAD
    TransactionState state;

    static PyTypeObject* type();
    static Ref create();
    static bool check(PyObject* obj) noexcept;
    // `obj` as a Transaction argument: else the conversion error.
    static void check_arg(PyObject* obj);
};

// The transaction taken exclusively, for as long as the hold lives: the only
// way to its log, its shadows, commit, rollback and reuse. `tx` below is a
// Transaction (borrowed): the hold does not keep it alive, its taker holds a
// reference meanwhile.
class TransactionHold {
public:
    // For the Transaction's Python methods: RuntimeError "Already borrowed"
    // while the transaction is taken.
    static TransactionHold take(PyObject* tx) {
        TransactionState& state = state_of(tx);
        return TransactionHold(state, ExclusiveBorrow::take(state.borrow_));
    }
    // For the module's own users (guards, views, engine): a transaction
    // already taken is an internal failure.
    static TransactionHold take_internal(PyObject* tx) {
        TransactionState& state = state_of(tx);
        return TransactionHold(state, ExclusiveBorrow::take_internal(state.borrow_));
    }
    // For reuse, which must not fail: nothing while the transaction is taken.
    static std::optional<TransactionHold> try_take(PyObject* tx) noexcept {
        TransactionState& state = state_of(tx);
        if (!state.borrow_.free()) return std::nullopt;
        return TransactionHold(state, ExclusiveBorrow::take_internal(state.borrow_));
    }

    // Appends the entry that DeltaEntry's constructor for `Kind` makes of
    // `args`, made in place.
    template <class Kind, class... Args>
    EntryMark append(Kind kind, Args&&... args) {
        DeltaEntry& entry = state_->deltas_.emplace_back(kind, std::forward<Args>(args)...);
        return EntryMark{&entry, state_->log_generation_};
    }
    // The assignment that the marked entry records was refused by its target:
    // rollback passes over the entry. Nothing when the log has been emptied
    // since the entry was made.
    void mark_refused(const EntryMark& mark) noexcept {
        if (mark.generation == state_->log_generation_) mark.entry->refused_ = true;
    }
    // The shadow of `original`, made at its first request; `path` is null
    // when no path is given.
    Ref shadow(PyObject* original, const std::string_view* path);
    // Writes the shadows back; a run that read no list, dict or object has none.
    void commit() {
        if (state_->shadow_cache_) write_back_shadows();
    }
    void rollback();
    // No entry logged and no shadow made.
    bool empty() const noexcept { return state_->deltas_.empty() && !state_->shadow_cache_; }
    // Ends the hold and releases the log and the cache, as freeing the
    // transaction would, keeping the log's first block for the next run. The
    // released values' destructors find the transaction free and empty; true
    // when it is still so once they have run (none of them reached it).
    bool empty_for_reuse() && noexcept;

private:
    void write_back_shadows();
    static TransactionState& state_of(PyObject* tx) noexcept {
        return reinterpret_cast<Transaction*>(tx)->state;
    }
    TransactionHold(TransactionState& state, ExclusiveBorrow borrow) noexcept
        : state_(&state), borrow_(std::move(borrow)) {}

    TransactionState* state_;
    ExclusiveBorrow borrow_;
};

}  // namespace quarl
