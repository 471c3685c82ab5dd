// Engine: construction, registration and one process run under its contract,
// audited, committed or rolled back. Workflows live in workflow.cpp.
#include "engine.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/diag.h"
#include "binding/names.h"
#include "binding/text.h"
#include "binding/types.h"
#include "delta.h"
#include "engine/methods.h"
#include "guards.h"
#include "messages.h"
#include "registry.h"

#include <string>

namespace quarl {

// ---- state ---------------------------------------------------------------

int EngineState::traverse(visitproc visit, void* arg) const {
    // The policy holds only interned strs, which never form cycles. The spare
    // guard is not visited: no Python code may reach it (RunObjects).
    return ctx.visit(visit, arg);
}

void EngineState::clear() noexcept {
    Ref old = std::move(ctx);
    old.reset();
}

namespace {

TypeCell engine_cell;

StaticName pop_contract_name("_pop_contract");
StaticName inputs_name("inputs");
StaticName outputs_name("outputs");
StaticName errors_name("errors");

EngineState& self_state(PyObject* self) noexcept { return state_of<Engine>(self); }

// Raises `exc` (new ref) when it is an exception instance.
[[noreturn]] void raise_object(Ref exc) {
    if (!PyExceptionInstance_Check(exc.get())) raise_type_error(msg::not_an_exception);
    PyErr_SetRaisedException(exc.release());
    throw PythonError();
}

[[noreturn]] void raise_pending_object(Ref exc) {
    PyErr_SetRaisedException(exc.release());
    throw PythonError();
}

void rollback(PyObject* tx) { TransactionHold::take_internal(tx).rollback(); }

void commit(PyObject* tx) { TransactionHold::take_internal(tx).commit(); }

struct Contract {
    PathIndexBuilder paths;
    TextList errors;
};

// ---- reuse of a run's guard and transaction --------------------------------
//
// A run's top-level guard and transaction are made anew, or taken over from
// the engine's spare, where the run before left them: that saves two objects'
// allocation and collector bookkeeping, and the contract index's block, on
// every run. It is safe because a spare is reachable from no Python code, so
// the next run takes it over as new. At the end of a run only the run holds
// the guard (a count of 1), only the run and the guard hold the transaction
// (2), and neither is taken: no view, nested or admin guard and no frame has
// either (the types take no weak references). Emptying them then releases
// the run's values, whose destructors may run any Python code: they find the
// transaction free and empty, as while it is freed, but one of them could
// still reach either object through the collector (gc.get_objects), so the
// counts and the emptiness are asked again after. While spare, the two are
// untracked: the collector's lists do not show them, the engine's traverse
// does not visit the spare (gc.get_referents), and holding only None and an
// empty log they are in no cycle. A run tracks them again before its values
// can make cycles through them.
class RunObjects {
public:
    explicit RunObjects(EngineState& engine) : engine_(engine) {
        guard_ = std::move(engine.spare_guard);
        if (!guard_) {
            tx_ = Transaction::create();
            return;
        }
        tx_ = guard_state().tx;
        PyObject_GC_Track(tx_.get());
        PyObject_GC_Track(guard_.get());
    }
    RunObjects(const RunObjects&) = delete;
    RunObjects& operator=(const RunObjects&) = delete;

    ~RunObjects() {
        if (!guard_ || engine_.spare_guard || !retire()) return;
        PyObject_GC_UnTrack(guard_.get());
        PyObject_GC_UnTrack(tx_.get());
        tx_.reset();
        engine_.spare_guard = std::move(guard_);
    }

    PyObject* tx() const noexcept { return tx_.get(); }

    // Where the contract is read into: the taken-over guard's index block.
    PathIndexBuilder contract_builder() {
        if (!guard_) return PathIndexBuilder();
        return PathIndexBuilder(std::exchange(guard_state().contract, PathIndexRef()));
    }

    // The top-level guard, as ContextGuard::new_internal makes it. Borrowed.
    PyObject* make_guard(PyObject* ctx, PathIndexRef contract, bool strict_mode) {
        if (!guard_) {
            guard_ =
                ContextGuard::new_internal(ctx, std::move(contract), tx_.get(), false, strict_mode);
            return guard_.get();
        }
        ContextGuard::refuse_control_plane(contract, strict_mode);
        GuardState& guard = guard_state();
        guard.target = Ref::borrow(ctx);
        guard.contract = std::move(contract);
        guard.strict_mode = strict_mode;
        return guard_.get();
    }

private:
    GuardState& guard_state() const noexcept { return state_of<ContextGuard>(guard_.get()); }

    bool unshared() const noexcept {
        return Py_REFCNT(guard_.get()) == 1 && Py_REFCNT(tx_.get()) == 2 &&
               guard_state().tx.is(tx_.get()) && guard_state().borrow.free();
    }

    // Empties a top-level guard and its transaction as freeing them would;
    // true when both may be kept.
    bool retire() noexcept {
        if (!ContextGuard::check(guard_.get()) || !unshared()) return false;
        GuardState& guard = guard_state();
        if (!guard.path_prefix.empty() || guard.is_admin) return false;
        Ref old_target = std::exchange(guard.target, Ref::borrow(Py_None));
        old_target.reset();
        std::optional<TransactionHold> hold = TransactionHold::try_take(tx_.get());
        if (!hold || !std::move(*hold).empty_for_reuse()) return false;
        return unshared();
    }

    EngineState& engine_;
    Ref tx_;
    Ref guard_;
};

void contract_list(PyObject* contract, StaticName& name, TextList& texts) {
    Ref value = require(PyObject_GetAttr(contract, name.get()));
    text_sequence(value.get(), texts);
}

// `_pop_contract` of the callable, as PyObject_GetOptionalAttr gives it. On
// an exact function the generic lookup finds nothing on the type (function
// and object are built-in types that take no new attributes), so it comes
// down to the function's own attribute dictionary, asked here directly.
int lookup_contract(PyObject* func, PyObject** found) {
    if (Py_TYPE(func) != &PyFunction_Type)
        return PyObject_GetOptionalAttr(func, pop_contract_name.get(), found);
    // Makes the (empty) dictionary of a function that has none yet, as
    // reading its __dict__ would.
    Ref dict = Ref::steal(PyObject_GenericGetDict(func, nullptr));
    if (!dict) {
        *found = nullptr;
        return -1;
    }
    return PyDict_GetItemRef(dict.get(), pop_contract_name.get(), found);
}

void read_contract(PyObject* func, std::string_view process_name, Contract& read) {
    PyObject* raw = nullptr;
    int found = lookup_contract(func, &raw);
    Ref contract = Ref::steal(raw);
    if (found < 0) discard_pending();
    if (found <= 0) raise(PyExc_AttributeError, msg::process_needs_decorator(process_name));
    contract_list(contract.get(), inputs_name, read.paths.inputs());
    contract_list(contract.get(), outputs_name, read.paths.outputs());
    contract_list(contract.get(), errors_name, read.errors);
}

bool passes_unchanged(const std::string& name, const TextList& errors) {
    if (name == "PermissionError" || name == "ContractViolationError") return true;
    for (std::string_view declared : errors)
        if (declared == name) return true;
    return false;
}

// The framework's ContractViolationError for an undeclared error `error`.
[[noreturn]] void raise_undeclared(PyObject* error, const std::string& name) {
    std::string error_text = describe_error(error);
    Ref module = require(PyImport_ImportModule("quarl.contracts"));
    Ref type = require(PyObject_GetAttrString(module.get(), "ContractViolationError"));
    Ref text = make_str(msg::undeclared_error(name, error_text));
    raise_object(require(PyObject_CallOneArg(type.get(), text.get())));
}

// Runs a step that follows the process's return. A stop request that comes out
// of it (KeyboardInterrupt, SystemExit, ...) ends the run as one the process
// raised would: rolled back, then passed on unchanged. Ordinary errors keep
// the step's own rule.
template <class Fn>
auto rolled_back_on_stop(PyObject* tx, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PythonError& error) {
        error.restore();
        if (ordinary_pending()) throw PythonError();
        Ref stop = Ref::steal(PyErr_GetRaisedException());
        // A rollback error replaces the stop request, as after the process.
        rollback(tx);
        raise_pending_object(std::move(stop));
    }
}

// The process raised (its error is pending and is not our internal failure).
[[noreturn]] void process_failed(PyObject* tx, const TextList& errors) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    // A rollback error replaces the process's error.
    rollback(tx);
    // KeyboardInterrupt, SystemExit and the like ask to stop: not a contract matter.
    if (!PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        raise_pending_object(std::move(error));
    std::string name = type_name(Py_TYPE(error.get()));
    if (passes_unchanged(name, errors)) raise_pending_object(std::move(error));
    raise_undeclared(error.get(), name);
}

}  // namespace

// ---- in-module operations -----------------------------------------------

void Engine::raise_audit_error(const AuditVerdict& verdict) {
    Ref module = require(PyImport_ImportModule("quarl.audit"));
    const char* name =
        verdict.kind == AuditVerdict::Kind::Block ? "AuditBlockError" : "AuditInterlockError";
    Ref type = require(PyObject_GetAttrString(module.get(), name));
    Ref text = make_str(verdict.message);
    raise_object(require(PyObject_CallOneArg(type.get(), text.get())));
}

Ref Engine::execute_process_internal(EngineState& engine, std::string_view process_name,
                                     PyObject* kwargs) {
    Ref func = get_process(process_name, engine.last_process);
    if (!func) raise(PyExc_KeyError, msg::process_not_found(process_name));

    Ref ctx = context_of(engine);
    if (engine.audit_policy) {
        AuditVerdict verdict = engine.audit_policy->evaluate(process_name, "input", ctx.get());
        if (!verdict.passed()) raise_audit_error(verdict);
    }

    RunObjects run(engine);
    Contract contract{run.contract_builder(), {}};
    read_contract(func.get(), process_name, contract);
    PyObject* guard = run.make_guard(ctx.get(), contract.paths.seal(), engine.strict_mode);

    PyObject* call_args[] = {guard};
    Ref result = Ref::steal(PyObject_VectorcallDict(func.get(), call_args, 1, kwargs));
    if (!result) {
        // Our internal failure passes straight out: no rollback, no conversion.
        if (internal_failure_pending()) throw_pending();
        process_failed(run.tx(), contract.errors);
    }

    if (engine.audit_policy) {
        Ref audit_guard = ContextGuard::new_admin(ctx.get(), run.tx(), engine.strict_mode);
        AuditVerdict verdict = rolled_back_on_stop(run.tx(), [&] {
            return engine.audit_policy->evaluate(process_name, "output", audit_guard.get());
        });
        if (!verdict.passed()) {
            rollback(run.tx());
            result.reset();
            raise_audit_error(verdict);
        }
    }

    rolled_back_on_stop(run.tx(), [&] { commit(run.tx()); });
    return result;
}

// ---- Python surface --------------------------------------------------------

namespace {

PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature<3> sig{"Engine.__new__",
                                      {{{"ctx"}, {"strict_mode", false}, {"audit_recipe", false}}}};
    return call_object([&] {
        auto a = parse(sig, args, kwargs);
        EngineState state;
        state.ctx = Ref::borrow(a[0]);
        if (PyObject* strict = a.optional(1))
            state.strict_mode = convert_arg("strict_mode", [&] { return bool_value(strict); });
        if (PyObject* recipe = a.optional(2)) {
            try {
                state.audit_policy =
                    std::make_unique<AuditPolicy>(AuditPolicy::from_python(recipe));
            } catch (const PythonError& error) {
                // The recipe's error is never shown; the engine runs without
                // audits. An interrupted parse ends the construction instead.
                error.restore();
                discard_pending();
                diag_line(msg::audit_policy_parse_failed);
            }
        }
        return new_instance<Engine>(subtype, std::move(state));
    });
}

int engine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return traverse_instance<Engine>(self, visit, arg);
}
int engine_clear(PyObject* self) noexcept { return clear_instance<Engine>(self); }

PyObject* engine_register_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
    static constexpr Signature<2> sig{"Engine.register_process", {{{"name"}, {"func"}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        auto held = ExclusiveBorrow::take(self_state(self).borrow);
        std::string_view name = convert_arg("name", [&] { return text_value(a[0]); });
        register_process(std::string(name), Ref::borrow(a[1]));
        return Ref::borrow(Py_None);
    });
}

PyObject* engine_execute_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"Engine.execute_process", {{{"process_name"}}}, true};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        EngineState& engine = self_state(self);
        auto held = ExclusiveBorrow::take(engine.borrow);
        std::string_view name = convert_arg("process_name", [&] { return text_value(a[0]); });
        return Engine::execute_process_internal(engine, name, a.extra_keywords.get());
    });
}

PyMethodDef engine_methods[] = {
    {"register_process", method_pointer(&engine_register_process), METH_FASTCALL | METH_KEYWORDS,
     "register_process($self, name, func)\n--\n\n"},
    {"execute_process", method_pointer(&engine_execute_process), METH_FASTCALL | METH_KEYWORDS,
     "execute_process($self, process_name, **kwargs)\n--\n\n"},
    {"execute_flux_step", method_pointer(&engine_methods::execute_flux_step),
     METH_FASTCALL | METH_KEYWORDS, "execute_flux_step($self, step, **kwargs)\n--\n\n"},
    {"evaluate_condition", method_pointer(&engine_methods::evaluate_condition),
     METH_FASTCALL | METH_KEYWORDS, "evaluate_condition($self, condition)\n--\n\n"},
    {"execute_workflow", method_pointer(&engine_methods::execute_workflow),
     METH_FASTCALL | METH_KEYWORDS, "execute_workflow($self, steps, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine(ctx, strict_mode=None, audit_recipe=None)\n--\n\n")},
    {Py_tp_new, slot_pointer(&engine_new)},
    {Py_tp_dealloc, slot_pointer(&dealloc_instance<Engine>)},
    {Py_tp_traverse, slot_pointer(&engine_traverse)},
    {Py_tp_clear, slot_pointer(&engine_clear)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

PyTypeObject* make_engine_type() {
    return create_type("builtins.Engine", sizeof(Engine), true, Subclassing::Allowed, engine_slots);
}

}  // namespace

PyTypeObject* Engine::type() { return engine_cell.get(make_engine_type); }

}  // namespace quarl
