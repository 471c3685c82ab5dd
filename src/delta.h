// Transaction: the delta log and the shadow cache of one process run, with
// commit and rollback.
#pragma once

#include "binding/borrow.h"
#include "binding/hashing.h"
#include "binding/pymem.h"
#include "binding/ref.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarl {

// The op of an entry. The module's own ops are codes; an op text logged
// from Python that names none of them is kept as written (Custom).
enum class DeltaOp : std::uint8_t { Set, SetItem, Remove, Append, Pop, Custom };

// The code of an op text: Custom for any text but the five names.
DeltaOp delta_op(std::string_view text) noexcept;

// The key of an entry: `text` (a str or subclass, borrowed) itself when it is
// an exact str, else a new exact str holding `utf8`, its UTF-8.
Ref entry_key(PyObject* text, std::string_view utf8);

// One recorded change.
struct DeltaEntry {
    std::string path;
    DeltaOp op = DeltaOp::Custom;
    Ref value;
    Ref old_value;
    Ref target;
    // The attribute name or the key's text as an exact str; null when absent.
    Ref key;
    // A guarded attribute assignment whose old-value lookup found no
    // attribute: rollback deletes the attribute again.
    bool created = false;
    // The text of a Custom op.
    std::unique_ptr<const std::string> custom_op;
};

struct ShadowPair {
    Ref original;
    Ref shadow;
};

struct TransactionState {
    BorrowFlag borrow;
    std::vector<DeltaEntry, PyMemAllocator<DeltaEntry>> deltas;
    // Keyed by object identity; a copy stands under both identities. Made at
    // the first entry: most runs read no list, dict or object.
    using ShadowCache = std::unordered_map<std::uintptr_t, ShadowPair, SeededIdentityHash>;
    std::unique_ptr<ShadowCache> shadow_cache;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;
};

// The Python object, and the in-module operations on it. Except for `type`,
// `create`, `check` and `of`, each operation expects the caller to hold the
// transaction exclusively (ExclusiveBorrow::take_internal on `of(tx).borrow`
// inside the module).
struct Transaction {
    PyObject_HEAD
    TransactionState state;

    static PyTypeObject* type();
    static Ref create();
    static bool check(PyObject* obj) noexcept;
    static TransactionState& of(PyObject* tx) noexcept;

    static void log_internal(TransactionState& tx, DeltaEntry entry);
    // `path` is null when no path is given.
    static Ref get_shadow(TransactionState& tx, PyObject* original, const std::string_view* path);
    static void commit(TransactionState& tx);
    static void rollback(TransactionState& tx);
    // Releases the log and the cache, as freeing the transaction would, and
    // keeps the log's storage for a later run that reuses the object.
    static void empty(TransactionState& tx) noexcept;
};

}  // namespace quarl
