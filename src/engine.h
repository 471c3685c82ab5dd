// Engine: runs registered processes by name under their contracts, and
// workflows of such runs.
#pragma once

#include "audit.h"
#include "binding/borrow.h"
#include "binding/ref.h"
#include "engine/contract.h"
#include "registry.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace quarl {

struct EngineState {
    BorrowFlag borrow;
    Ref ctx;
    std::unique_ptr<AuditPolicy> audit_policy;  // absent: no audits
    bool strict_mode = false;
    // The guard of an earlier run, emptied, whose transaction is emptied
    // too: the next run's objects (RunObjects, engine.cpp).
    Ref spare_guard;
    // The contract the last run read.
    ContractCache contract;
    ProcessLookup last_process;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;
};

// The context a run works on; a cleared engine (a collected cycle still
// reachable from a finaliser) works on None instead of a null pointer.
inline Ref context_of(const EngineState& engine) {
    return engine.ctx ? engine.ctx : Ref::borrow(Py_None);
}

// A condition's text with the NUL after it that the compiler reads to: a
// literal, or the UTF-8 a str keeps (the interpreter ends it with a NUL). Not
// owning: it lives as long as its str.
class ConditionText {
public:
    template <std::size_t N>
    consteval ConditionText(const char (&literal)[N]) noexcept : text_(literal, N - 1) {}
    // `str` a str or subclass, else the conversion error.
    static ConditionText of(PyObject* str);

    std::string_view view() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.data(); }

private:
    explicit ConditionText(std::string_view text) noexcept : text_(text) {}
    std::string_view text_;
};

// The Python object, and the engine's in-module operations. Every operation
// below expects the caller to hold the engine exclusively (shared for the
// condition evaluation); none takes the engine again.
struct Engine {
    PyObject_HEAD
    EngineState state;

    static PyTypeObject* type();

    // One process run of the process named by the str `name_str` (borrowed),
    // whose UTF-8 is `process_name`. `kwargs` (borrowed) is a dict or null.
    // New ref to the process's result.
    static Ref execute_process_internal(EngineState& engine, PyObject* name_str,
                                        std::string_view process_name, PyObject* kwargs);
    // Turns a verdict other than Pass into the framework's audit error.
    [[noreturn]] static void raise_audit_error(const AuditVerdict& verdict);

    // Workflows (engine/workflow.cpp). `steps` (borrowed) passes PyList_Check.
    static void run_steps(EngineState& engine, PyObject* steps, PyObject* kwargs);
    // `step` borrowed.
    static void execute_flux_step_internal(EngineState& engine, PyObject* step, PyObject* kwargs);
    static bool evaluate_condition_internal(EngineState& engine, ConditionText condition);
};

}  // namespace quarl
