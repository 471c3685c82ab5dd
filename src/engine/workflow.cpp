// Workflows: lists of steps (process names and "flux" constructs) run through
// the engine's own operations, and the condition expressions they branch on.
#include "engine.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/names.h"
#include "binding/text.h"
#include "binding/types.h"
#include "engine/methods.h"
#include "messages.h"

#include <algorithm>
#include <cstdint>

namespace quarl {

namespace {

StaticName process_key("process");
StaticName flux_key("flux");
StaticName condition_key("condition");
StaticName steps_key("steps");
StaticName then_key("then");
StaticName else_key("else");
StaticName do_key("do");
StaticName domain_ctx_name("domain_ctx");
StaticName global_ctx_name("global_ctx");
StaticName ctx_local("ctx");
StaticName domain_local("domain");
StaticName global_local("global");
StaticName builtins_name("__builtins__");

constexpr std::uint32_t loop_bound = 10000;

// Nested steps recurse; the interpreter's own depth guard stops a list that
// contains itself with RecursionError. One level of nesting passes through
// four native frames (list, step, construct, nested list) and is charged as
// four, so the guard protects the native stack as it does for the
// interpreter's own recursion, sanitizer builds included.
class NestingLevel {
public:
    NestingLevel() {
        for (; entered_ < units_per_level; ++entered_) {
            if (Py_EnterRecursiveCall(msg::in_workflow.data()) != 0) {
                leave();
                throw_pending();
            }
        }
    }
    ~NestingLevel() { leave(); }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    static constexpr int units_per_level = 4;
    void leave() noexcept {
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    int entered_ = 0;
};

// New ref to the value under `key` in the dict's own storage, or null.
Ref step_value(PyObject* step, StaticName& key) {
    PyObject* value = nullptr;
    require_status(PyDict_GetItemRef(step, key.get(), &value));
    return Ref::steal(value);
}

// A nested list of steps under `key`; absent does nothing.
void run_nested(EngineState& engine, PyObject* step, StaticName& key, PyObject* kwargs) {
    Ref steps = step_value(step, key);
    if (!steps) return;
    list_value(steps.get());
    NestingLevel level;
    Engine::run_steps(engine, steps.get(), kwargs);
}

// The step's condition: absent is "False". Evaluated with the text held.
bool step_condition(EngineState& engine, PyObject* condition) {
    if (!condition) return Engine::evaluate_condition_internal(engine, "False");
    return Engine::evaluate_condition_internal(engine, ConditionText::of(condition));
}

void run_while(EngineState& engine, PyObject* step, PyObject* kwargs) {
    Ref condition = step_value(step, condition_key);
    if (condition) text_value(condition.get());
    std::uint32_t iterations = 0;
    while (step_condition(engine, condition.get())) {
        if (iterations == loop_bound) raise(PyExc_RuntimeError, msg::flux_loop_safety_trip);
        Ref body = step_value(step, do_key);
        ++iterations;
        if (!body) continue;
        list_value(body.get());
        NestingLevel level;
        Engine::run_steps(engine, body.get(), kwargs);
    }
}

void run_flux(EngineState& engine, PyObject* step, std::string_view flux, PyObject* kwargs) {
    if (flux == "run") {
        run_nested(engine, step, steps_key, kwargs);
    } else if (flux == "if") {
        Ref condition = step_value(step, condition_key);
        bool holds = step_condition(engine, condition.get());
        run_nested(engine, step, holds ? then_key : else_key, kwargs);
    } else if (flux == "while") {
        run_while(engine, step, kwargs);
    }
}

// __main__'s dict (borrowed from the module, which the interpreter keeps),
// with the builtins entered when it has none.
Ref condition_globals() {
    Ref main = require(PyImport_AddModuleRef("__main__"));
    Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
    int present = require_status(PyDict_Contains(globals.get(), builtins_name.get()));
    if (!present) {
        require_status(PyDict_SetItem(globals.get(), builtins_name.get(), PyEval_GetBuiltins()));
    }
    return globals;
}

// Binds `local` to ctx.<attribute> when that lookup succeeds.
void bind_optional(PyObject* locals, PyObject* ctx, StaticName& attribute, StaticName& local) {
    PyObject* raw = nullptr;
    int found = PyObject_GetOptionalAttr(ctx, attribute.get(), &raw);
    Ref value = Ref::steal(raw);
    if (found < 0) discard_pending();
    if (found > 0) require_status(PyDict_SetItem(locals, local.get(), value.get()));
}

}  // namespace

// ---- in-module operations -----------------------------------------------

void Engine::run_steps(EngineState& engine, PyObject* steps, PyObject* kwargs) {
    // Elements appended while the list runs are not run; a shrinking list
    // ends early; the element at each position is read when it is reached.
    const Py_ssize_t start_length = PyList_GET_SIZE(steps);
    for (Py_ssize_t i = 0; i < std::min(start_length, PyList_GET_SIZE(steps)); ++i) {
        Ref step = Ref::steal(PyList_GetItemRef(steps, i));
        if (!step) throw_pending();
        execute_flux_step_internal(engine, step.get(), kwargs);
    }
}

void Engine::execute_flux_step_internal(EngineState& engine, PyObject* step, PyObject* kwargs) {
    if (PyUnicode_Check(step)) {
        std::optional<std::string_view> name = try_utf8(step);
        if (!name) {
            // Not a text that UTF-8 can hold: a step of another kind.
            discard_pending();
            return;
        }
        execute_process_internal(engine, step, *name, kwargs);
        return;
    }
    if (!PyDict_Check(step)) return;

    if (Ref process = step_value(step, process_key)) {
        execute_process_internal(engine, process.get(), text_value(process.get()), kwargs);
        return;
    }
    Ref flux = step_value(step, flux_key);
    if (!flux) return;
    run_flux(engine, step, text_value(flux.get()), kwargs);
}

ConditionText ConditionText::of(PyObject* str) { return ConditionText(text_value(str)); }

bool Engine::evaluate_condition_internal(EngineState& engine, ConditionText condition) {
    Ref ctx = context_of(engine);
    Ref locals = require(PyDict_New());
    require_status(PyDict_SetItem(locals.get(), ctx_local.get(), ctx.get()));
    bind_optional(locals.get(), ctx.get(), domain_ctx_name, domain_local);
    bind_optional(locals.get(), ctx.get(), global_ctx_name, global_local);

    if (std::size_t nul = condition.view().find('\0'); nul != std::string_view::npos)
        raise(PyExc_ValueError, msg::invalid_cstring(nul));

    Ref globals = condition_globals();
    // Compiled as an expression with no flags inherited from the caller.
    PyCompilerFlags flags = {0, PY_MINOR_VERSION};
    Ref code =
        require(Py_CompileStringExFlags(condition.c_str(), "<string>", Py_eval_input, &flags, -1));
    Ref value = require(PyEval_EvalCode(code.get(), globals.get(), locals.get()));
    return bool_value(value.get());
}

// ---- Python surface --------------------------------------------------------

namespace engine_methods {

PyObject* execute_flux_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"Engine.execute_flux_step", {{{"step"}}}, true};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        EngineState& engine = state_of<Engine>(self);
        auto held = ExclusiveBorrow::take(engine.borrow);
        Engine::execute_flux_step_internal(engine, a[0], a.extra_keywords.get());
        return Ref::borrow(Py_None);
    });
}

PyObject* evaluate_condition(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"Engine.evaluate_condition", {{{"condition"}}}};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        EngineState& engine = state_of<Engine>(self);
        auto held = SharedBorrow::take(engine.borrow);
        ConditionText condition = convert_arg("condition", [&] { return ConditionText::of(a[0]); });
        bool result = Engine::evaluate_condition_internal(engine, condition);
        return Ref::borrow(result ? Py_True : Py_False);
    });
}

PyObject* execute_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    static constexpr Signature<1> sig{"Engine.execute_workflow", {{{"steps"}}}, true};
    return call_object([&] {
        auto a = parse(sig, args, nargs, kwnames);
        EngineState& engine = state_of<Engine>(self);
        auto held = ExclusiveBorrow::take(engine.borrow);
        list_value(a[0]);
        Engine::run_steps(engine, a[0], a.extra_keywords.get());
        return context_of(engine);
    });
}

}  // namespace engine_methods

}  // namespace quarl
