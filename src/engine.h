// Engine: runs registered processes by name under their contracts, and
// workflows of such runs.
#pragma once

#include "audit.h"
#include "binding/borrow.h"
#include "binding/ref.h"
#include "registry.h"

#include <memory>
#include <string_view>

namespace quarl {

struct EngineState {
    BorrowFlag borrow;
    Ref ctx;
    std::unique_ptr<AuditPolicy> audit_policy;  // absent: no audits
    bool strict_mode = false;
    // The guard of an earlier run, emptied and untracked by the collector,
    // whose transaction is emptied too: the next run's objects (engine.cpp).
    Ref spare_guard;
    ProcessLookup last_process;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;
};

// The Python object, and the engine's in-module operations. Every operation
// below expects the caller to hold the engine exclusively (shared for the
// condition evaluation); none takes the engine again.
struct Engine {
    PyObject_HEAD
    EngineState state;

    static PyTypeObject* type();

    // One process run. `kwargs` (borrowed) is a dict or null. New ref to the
    // process's result.
    static Ref execute_process_internal(EngineState& engine, std::string_view process_name,
                                        PyObject* kwargs);
    // Turns a verdict other than Pass into the framework's audit error.
    [[noreturn]] static void raise_audit_error(const AuditVerdict& verdict);

    // Workflows (engine/workflow.cpp). `steps` (borrowed) passes PyList_Check.
    static void run_steps(EngineState& engine, PyObject* steps, PyObject* kwargs);
    // `step` borrowed.
    static void execute_flux_step_internal(EngineState& engine, PyObject* step, PyObject* kwargs);
    static bool evaluate_condition_internal(EngineState& engine, std::string_view condition);
};

}  // namespace quarl
