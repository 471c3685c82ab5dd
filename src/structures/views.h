// Pieces shared by the four views: their instance states and the helpers for
// nesting, text, iteration and the pickling state of the tracked views.
#pragma once

#include "binding/borrow.h"
#include "binding/ref.h"
#include "binding/text.h"
#include "delta.h"

#include <cstdint>

#include <string>
#include <string_view>

namespace quarl::views {

// A frozen view: the container it shows, nothing else.
struct FrozenState {
    BorrowFlag borrow;
    Ref data;

    int traverse(visitproc visit, void* arg) const { return data.visit(visit, arg); }
    void clear() noexcept { Ref old = std::move(data); }
};

// A tracked view: its container, the transaction that records its changes
// and the context path of the container.
struct TrackedState {
    BorrowFlag borrow;
    Ref data;
    Ref tx;
    std::string path;

    int traverse(visitproc visit, void* arg) const {
        if (int r = data.visit(visit, arg)) return r;
        return tx.visit(visit, arg);
    }
    void clear() noexcept {
        Ref old_data = std::move(data);
        Ref old_tx = std::move(tx);
    }
};

// The container of a view; a view emptied by the cycle collector refuses to
// work instead of reading a null field. Borrowed.
PyObject* data_of(const Ref& data);
// The transaction of a tracked view, held for the caller.
Ref tx_of(const TrackedState& state);

// Frozen nesting: an exact "list" or "dict" becomes a frozen view over the
// same object; anything else is handed back itself. New ref.
Ref frozen_nested(PyObject* value);

// A tracked view over `shadow` for a value of kind List or Dict; the shadow
// must be a list or dict (a subclass included). New ref.
Ref tracked_nested(ExactKind kind, PyObject* shadow, PyObject* tx, std::string path);

// What calling the container's own `__iter__` gives. New ref.
Ref iterate(PyObject* data);

// "<prefix>" + str(data) + "<suffix>"; never fails on str().
Ref str_of(PyObject* data, Lossy mode, std::string_view prefix = {}, std::string_view suffix = {});

// Item index conversion for argument `name`: a signed 64-bit integer.
std::int64_t index_arg(const char* name, PyObject* index);

// The tuple (data, tx, path) of __getstate__ and __getnewargs__. New ref.
Ref state_tuple(const TrackedState& state);

// __setstate__: replaces data, tx and path in turn from `state`, each at
// once, so a failure leaves the earlier ones replaced. `container` is
// target::list or target::dict.
void set_state(TrackedState& state, PyObject* state_arg, bool want_list);

// Takes the transaction for one shadow request or one log entry; a
// transaction already in use is an internal failure.
inline ExclusiveBorrow take_tx(PyObject* tx) {
    return ExclusiveBorrow::take_internal(Transaction::of(tx).borrow);
}

// Appends one entry without target or key, with the transaction taken for
// just that append.
void record(PyObject* tx, std::string path, std::string_view op, Ref value, Ref old_value);

}  // namespace quarl::views
