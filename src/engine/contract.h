// A process's contract as runs use it: its declared paths indexed and its
// declared errors, converted from the contract's three sequences and kept
// across runs while those sequences stay as they were.
#pragma once

#include "binding/pymem.h"
#include "binding/ref.h"
#include "binding/text_list.h"
#include "guards/paths.h"

#include <string_view>
#include <vector>

namespace quarl {

class ContractCache {
public:
    // Looks up `_pop_contract` of `func` (borrowed), the process registered
    // as `process_name`, and reads its `inputs`, `outputs` and `errors`, each
    // converted as soon as it is read, as the conversion errors require. A
    // sequence that is the very exact list or tuple converted before, holding
    // the very same exact strs, is taken as converted then.
    void read(PyObject* func, std::string_view process_name);

    // As of the last read that succeeded.
    const PathIndexRef& paths() const noexcept { return paths_; }
    const TextList& errors() const noexcept { return error_texts_; }

    int traverse(visitproc visit, void* arg) const;
    // Drops the references; what was converted stays, matched by nothing.
    void clear() noexcept;

private:
    // The sequence last converted and its items, held so that no other
    // object can come to stand at their addresses; empty when the sequence
    // was not one that can be recognised so (it is converted at every read).
    class Seen {
    public:
        bool same(PyObject* seq) const noexcept;
        // Converts `seq` into `texts` (appended), then remembers it.
        void convert(PyObject* seq, TextList& texts);
        int traverse(visitproc visit, void* arg) const { return seq_.visit(visit, arg); }
        void forget() noexcept;

    private:
        void remember(PyObject* seq);

        Ref seq_;
        std::vector<Ref, PyMemAllocator<Ref>> items_;
    };

    Seen inputs_;
    Seen outputs_;
    Seen errors_;
    // Null while not built from the inputs and outputs remembered.
    PathIndexRef paths_;
    TextList error_texts_;
};

}  // namespace quarl
