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
    // The policy holds only interned strs, which never form cycles.
    if (int r = ctx.visit(visit, arg)) return r;
    if (int r = spare_guard.visit(visit, arg)) return r;
    return contract.traverse(visit, arg);
}

void EngineState::clear() noexcept {
    Ref old = std::move(ctx);
    Ref old_spare = std::move(spare_guard);
    old.reset();
    old_spare.reset();
    contract.clear();
}

namespace {

TypeCell engine_cell;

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

// ---- reuse of a run's guard and transaction --------------------------------
//
// A run's top-level guard and transaction are made anew, or taken over from
// the engine's spare, where the run before left them: that saves two objects'
// allocation and collector bookkeeping on every run. At the end of a run only
// the run holds the guard (a count of 1), only the run and the guard hold the
// transaction (2), and neither is taken: no view, nested or admin guard and
// no frame has either (the types take no weak references). Emptying them
// then releases the run's values, whose destructors may run any Python code:
// they find the transaction free and empty, as while it is freed, but one of
// them could still reach either object through the collector
// (gc.get_objects), so the counts and the emptiness are asked again after.
// The spare stays tracked by the collector, a guard over None with no
// declared paths: Python code may come to hold it, or log into its
// transaction, while it waits. So the next run takes it over only when the
// same holds again (only the engine holds the guard, only the guard holds the
// transaction, neither is taken, the transaction is empty); else the spare is
// dropped and the run makes its own. The engine's traverse visits the spare
// and its clear drops it, so a cycle through it is collected as any other.
class RunObjects {
public:
    explicit RunObjects(EngineState& engine) : engine_(engine) {
        guard_ = std::move(engine.spare_guard);
        if (guard_ && !take_over()) {
            // What was logged into it from outside is released here.
            Ref dropped = std::move(guard_);
        }
        if (!guard_) tx_ = Transaction::create();
    }
    RunObjects(const RunObjects&) = delete;
    RunObjects& operator=(const RunObjects&) = delete;

    ~RunObjects() {
        if (!guard_ || engine_.spare_guard || !retire()) return;
        tx_.reset();
        engine_.spare_guard = std::move(guard_);
    }

    PyObject* tx() const noexcept { return tx_.get(); }

    // The top-level guard, as ContextGuard::new_internal makes it. Borrowed.
    PyObject* make_guard(PyObject* ctx, const PathIndexRef& contract, bool strict_mode) {
        if (!guard_) {
            guard_ = ContextGuard::new_internal(ctx, contract, tx_.get(), false, strict_mode);
            return guard_.get();
        }
        ContextGuard::refuse_control_plane(contract, strict_mode);
        GuardState& guard = guard_state();
        guard.target = Ref::borrow(ctx);
        guard.contract = contract;
        guard.strict_mode = strict_mode;
        return guard_.get();
    }

private:
    GuardState& guard_state() const noexcept { return state_of<ContextGuard>(guard_.get()); }

    // Only the holder of guard_ holds it, and `tx` is its transaction, held
    // `tx_count` times, and is free.
    bool unshared(PyObject* tx, Py_ssize_t tx_count) const noexcept {
        return Py_REFCNT(guard_.get()) == 1 && Py_REFCNT(tx) == tx_count &&
               guard_state().tx.is(tx) && guard_state().borrow.free();
    }

    bool take_over() noexcept {
        PyObject* tx = guard_state().tx.get();
        if (!unshared(tx, 1)) return false;
        std::optional<TransactionHold> hold = TransactionHold::try_take(tx);
        if (!hold || !hold->empty()) return false;
        tx_ = Ref::borrow(tx);
        return true;
    }

    // Empties a top-level guard and its transaction as freeing them would;
    // true when both may be kept.
    bool retire() noexcept {
        if (!unshared(tx_.get(), 2)) return false;
        GuardState& guard = guard_state();
        if (!guard.path_prefix.empty() || guard.is_admin) return false;
        // Leaves the contract's index to the cache alone, which then builds
        // the next one in its block.
        guard.contract = PathIndex::empty();
        Ref old_target = std::exchange(guard.target, Ref::borrow(Py_None));
        old_target.reset();
        std::optional<TransactionHold> hold = TransactionHold::try_take(tx_.get());
        if (!hold || !std::move(*hold).empty_for_reuse()) return false;
        return unshared(tx_.get(), 2);
    }

    EngineState& engine_;
    Ref tx_;
    Ref guard_;
};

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

Ref Engine::execute_process_internal(EngineState& engine, PyObject* name_str,
                                     std::string_view process_name, PyObject* kwargs) {
    Ref func = get_process(name_str, process_name, engine.last_process);
    if (!func) raise(PyExc_KeyError, msg::process_not_found(process_name));

    Ref ctx = context_of(engine);
    if (engine.audit_policy) {
        AuditVerdict verdict = engine.audit_policy->evaluate(process_name, "input", ctx.get());
        if (!verdict.passed()) raise_audit_error(verdict);
    }

    // The engine is held for the whole run: nothing else reads a contract
    // into it meanwhile.
    engine.contract.read(func.get(), process_name);
    const ContractCache& contract = engine.contract;
    RunObjects run(engine);
    PyObject* guard = run.make_guard(ctx.get(), contract.paths(), engine.strict_mode);

    PyObject* call_args[] = {guard};
    Ref result = Ref::steal(kwargs ? PyObject_VectorcallDict(func.get(), call_args, 1, kwargs)
                                   : PyObject_Vectorcall(func.get(), call_args, 1, nullptr));
    if (!result) {
        // Our internal failure passes straight out: no rollback, no conversion.
        if (internal_failure_pending()) throw_pending();
        process_failed(run.tx(), contract.errors());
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
                error.discard();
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
        return Engine::execute_process_internal(engine, a[0], name, a.extra_keywords.get());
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
