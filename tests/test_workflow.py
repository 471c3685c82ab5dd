import __main__
import inspect

import pytest
from quarl.contracts import ContractViolationError

from engine_helpers import Ctx, internal_failure_type, register, unique
from quarl_core import Engine


class Recorder:
    """An engine with processes that record their runs and keyword arguments."""

    def __init__(self, ctx=None, **engine_kwargs):
        self.ctx = Ctx() if ctx is None else ctx
        self.engine = Engine(self.ctx, **engine_kwargs)
        self.log = []

    def proc(self, label, result=None, error=None):
        def run(guard, **kwargs):
            self.log.append((label, kwargs))
            if error is not None:
                raise error
            return result

        return register(self.engine, run, errors=["ValueError"])


@pytest.fixture
def rec():
    return Recorder()


class Ticker:
    """Context whose tick() counts its calls and returns the count."""

    def __init__(self):
        self.n = 0

    def tick(self):
        self.n += 1
        return self.n


# ---- step kinds --------------------------------------------------------------


def test_empty_workflow_returns_the_context(rec):
    assert rec.engine.execute_workflow([]) is rec.ctx


def test_process_steps_run_with_the_keyword_arguments(rec):
    a = rec.proc("a", result="ignored")
    b = rec.proc("b")
    assert rec.engine.execute_workflow([a, {"process": b}], x=1, kwargs=None) is rec.ctx
    assert rec.log == [("a", {"x": 1, "kwargs": None}), ("b", {"x": 1, "kwargs": None})]


def test_keyword_arguments_reach_nested_steps(rec):
    a = rec.proc("a")
    steps = [{"flux": "run", "steps": [{"flux": "if", "condition": "True", "then": [a]}]},
             {"flux": "if", "else": [{"flux": "while", "condition": "ctx.more()", "do": [a]}]}]
    flags = [True, False]
    rec.ctx.more = lambda: flags.pop(0)
    rec.engine.execute_workflow(steps, k="v")
    assert rec.log == [("a", {"k": "v"})] * 2


def test_execute_flux_step(rec):
    a = rec.proc("a", result="dropped")
    assert rec.engine.execute_flux_step(a, y=2) is None
    assert rec.engine.execute_flux_step(step={"flux": "run", "steps": [a]}) is None
    assert rec.log == [("a", {"y": 2}), ("a", {})]


def test_process_key_wins_over_flux(rec):
    a = rec.proc("a")
    b = rec.proc("b")
    rec.engine.execute_workflow([{"process": a, "flux": "run", "steps": [b]}])
    assert [label for label, _ in rec.log] == ["a"]


@pytest.mark.parametrize("step", [
    {}, {"flux": "loop"}, {"flux": "If"}, {"flux": "run "}, {"flux": "run"},
    {"flux": "if", "condition": "True"}, {"flux": "if"}, {"other": "x"},
    42, None, 1.5, ["a"], ("a",), b"a", "lone \udc80 surrogate",
])
def test_steps_that_do_nothing(rec, step):
    rec.proc("a")
    assert rec.engine.execute_workflow([step]) is rec.ctx
    assert rec.engine.execute_flux_step(step) is None
    assert rec.log == []


@pytest.mark.parametrize("step, message", [
    ({"process": 5}, "'int' object cannot be converted to 'PyString'"),
    ({"process": None}, "'NoneType' object cannot be converted to 'PyString'"),
    ({"flux": 5}, "'int' object cannot be converted to 'PyString'"),
    ({"flux": "if", "condition": None}, "'NoneType' object cannot be converted to 'PyString'"),
    ({"flux": "while", "condition": 1}, "'int' object cannot be converted to 'PyString'"),
    ({"flux": "run", "steps": ("a",)}, "'tuple' object cannot be converted to 'PyList'"),
    ({"flux": "run", "steps": None}, "'NoneType' object cannot be converted to 'PyList'"),
    ({"flux": "if", "condition": "True", "then": "a"}, "'str' object cannot be converted to 'PyList'"),
    ({"flux": "if", "else": {}}, "'dict' object cannot be converted to 'PyList'"),
    ({"flux": "while", "condition": "True", "do": ("a",)}, "'tuple' object cannot be converted to 'PyList'"),
])
def test_wrong_kinds_under_step_keys(rec, step, message):
    with pytest.raises(TypeError) as info:
        rec.engine.execute_workflow([step])
    assert str(info.value) == message


def test_wrong_kind_is_found_only_when_the_key_is_read(rec):
    a = rec.proc("a")
    rec.engine.execute_workflow([{"flux": "if", "condition": "False", "then": ("x",), "else": [a]},
                                 {"flux": "run", "steps": [], "condition": 5, "then": 1}])
    assert [label for label, _ in rec.log] == ["a"]


def test_surrogate_under_process_raises(rec):
    with pytest.raises(UnicodeEncodeError):
        rec.engine.execute_workflow([{"process": "x\udc80"}])


def test_if_branches(rec):
    a = rec.proc("a")
    b = rec.proc("b")
    run = rec.engine.execute_workflow
    run([{"flux": "if", "condition": "ctx is not None", "then": [a], "else": [b]}])
    run([{"flux": "if", "condition": "ctx is None", "then": [a], "else": [b]}])
    run([{"flux": "if", "then": [a], "else": [b]}])  # no condition: "False"
    assert [label for label, _ in rec.log] == ["a", "b", "b"]


def test_steps_must_be_a_list(rec):
    with pytest.raises(TypeError) as info:
        rec.engine.execute_workflow(("a",))
    assert str(info.value) == "'tuple' object cannot be converted to 'PyList'"
    with pytest.raises(TypeError) as info:
        rec.engine.execute_workflow()
    assert str(info.value) == "Engine.execute_workflow() missing 1 required positional argument: 'steps'"
    with pytest.raises(TypeError, match=r"^Engine.execute_flux_step\(\) missing 1 required"):
        rec.engine.execute_flux_step()


def test_a_failing_step_ends_the_workflow(rec):
    ctx = Ctx(n=0)
    engine = Engine(ctx)

    def bump(guard):
        guard.n = guard.n + 1

    def fail(guard):
        guard.n = 100
        raise ValueError("stop")

    good = register(engine, bump, ["n"], ["n"])
    bad = register(engine, fail, [], ["n"], ["ValueError"])
    with pytest.raises(ValueError, match="^stop$"):
        engine.execute_workflow([good, {"flux": "run", "steps": [bad]}, good])
    assert ctx.n == 1
    with pytest.raises(KeyError):
        engine.execute_workflow([good, unique("missing"), good])
    assert ctx.n == 2


# ---- the list walk -------------------------------------------------------------


def test_list_changes_while_it_runs(rec):
    steps = []
    b = rec.proc("b")
    c = rec.proc("c")

    def first(guard):
        rec.log.append(("first", {}))
        steps.append(b)      # appended: never run
        steps[1] = c         # replaced ahead: runs in its new form

    steps.extend([register(rec.engine, first), b])
    rec.engine.execute_workflow(steps)
    assert [label for label, _ in rec.log] == ["first", "c"]

    rec.log.clear()

    def shrink(guard):
        rec.log.append(("shrink", {}))
        del steps[1:]

    steps[:] = [register(rec.engine, shrink), b, b]
    rec.engine.execute_workflow(steps)
    assert [label for label, _ in rec.log] == ["shrink"]


def test_list_and_dict_subclasses_are_read_from_their_storage(rec):
    a = rec.proc("a")

    class Steps(list):
        def __len__(self):
            raise AssertionError("len")

        def __getitem__(self, i):
            raise AssertionError("getitem")

        def __iter__(self):
            raise AssertionError("iter")

    class Step(dict):
        def __getitem__(self, key):
            raise AssertionError("getitem")

        def get(self, key, default=None):
            raise AssertionError("get")

        def __contains__(self, key):
            raise AssertionError("contains")

    rec.engine.execute_workflow(Steps([a, Step(flux="run", steps=Steps([Step(process=a)]))]))
    assert [label for label, _ in rec.log] == ["a", "a"]


def test_key_comparison_error_passes(rec):
    class Clash:
        def __hash__(self):
            return hash("process")

        def __eq__(self, other):
            raise LookupError("compare")

    with pytest.raises(LookupError, match="^compare$"):
        rec.engine.execute_workflow([{Clash(): 1}])


def test_self_containing_list_raises_recursion_error(rec):
    steps = []
    steps.append({"flux": "run", "steps": steps})
    with pytest.raises(RecursionError):
        rec.engine.execute_workflow(steps)
    assert rec.engine.execute_workflow([]) is rec.ctx  # released


def test_deep_ordinary_nesting_runs(rec):
    a = rec.proc("a")
    step = a
    for depth in range(200):
        step = {"flux": "run", "steps": [step]} if depth % 2 else {
            "flux": "if", "condition": "True", "then": [step]}
    rec.engine.execute_workflow([step])
    assert len(rec.log) == 1


# ---- while and the loop bound -------------------------------------------------


@pytest.mark.parametrize("body", [{"do": []}, {}])
def test_loop_bound_trips_on_the_10001st_true_evaluation(body):
    ctx = Ticker()
    engine = Engine(ctx)
    with pytest.raises(RuntimeError) as info:
        engine.execute_workflow([{"flux": "while", "condition": "ctx.tick() > 0", **body}])
    assert str(info.value) == "Flux Loop Safety Trip"
    assert ctx.n == 10001


def test_loop_may_run_its_body_exactly_10000_times():
    ctx = Ticker()
    ctx.runs = 0
    engine = Engine(ctx)

    def body(guard):
        guard.runs = guard.runs + 1

    name = register(engine, body, ["runs"], ["runs"])
    engine.execute_workflow([{"flux": "while", "condition": "ctx.tick() <= 10000", "do": [name]}])
    assert (ctx.n, ctx.runs) == (10001, 10000)


def test_loop_without_condition_runs_nothing(rec):
    a = rec.proc("a")
    rec.engine.execute_workflow([{"flux": "while", "do": [a]}])
    assert rec.log == []


def test_loop_count_starts_anew_each_time_the_step_is_reached():
    flags = ([True] * 10000 + [False]) * 2
    ctx = Ctx(next=lambda: flags.pop(0))
    engine = Engine(ctx)
    loop = {"flux": "while", "condition": "ctx.next()"}
    engine.execute_workflow([{"flux": "run", "steps": [loop, loop]}])
    assert flags == []


def test_loop_reads_its_body_anew_each_iteration(rec):
    a = rec.proc("a")
    b = rec.proc("b")
    flags = [True, True, True, False]
    rec.ctx.more = lambda: flags.pop(0)
    step = {"flux": "while", "condition": "ctx.more()", "do": [a]}

    def swap():
        step["do"] = [b]
        return True

    rec.ctx.swap = swap
    rec.engine.execute_workflow([step, {"flux": "if", "condition": "False"}])
    assert [label for label, _ in rec.log] == ["a", "a", "a"]
    flags[:] = [True, True, False]
    step["condition"] = "ctx.more()"
    step["do"] = [{"flux": "if", "condition": "ctx.swap()"}, a]
    rec.engine.execute_workflow([step])
    assert [label for label, _ in rec.log][3:] == ["a", "b"]


# ---- conditions -----------------------------------------------------------------


def test_evaluate_condition_signature_and_argument():
    engine = Engine(Ctx())
    assert str(inspect.signature(engine.evaluate_condition)) == "(condition)"
    with pytest.raises(TypeError) as info:
        engine.evaluate_condition(5)
    assert str(info.value) == "argument 'condition': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(UnicodeEncodeError):
        engine.evaluate_condition("x\ud800")


def test_condition_results():
    engine = Engine(Ctx(count=3))
    assert engine.evaluate_condition("ctx.count > 2") is True
    assert engine.evaluate_condition("ctx.count > 5") is False
    for text, name in [("1", "int"), ("None", "NoneType"), ("[1]", "list"), ("ctx", "Ctx")]:
        with pytest.raises(TypeError) as info:
            engine.evaluate_condition(text)
        assert str(info.value) == f"'{name}' object cannot be converted to 'PyBool'"


def test_numpy_style_boolean_counts_by_truth():
    fake = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
    engine = Engine(Ctx(flag=fake()))
    assert engine.evaluate_condition("ctx.flag") is True


@pytest.mark.parametrize("text", ["x = 1", "", "import os", "(", "1 +"])
def test_conditions_that_do_not_compile(text):
    with pytest.raises(SyntaxError):
        Engine(Ctx()).evaluate_condition(text)


def test_errors_of_the_expression_pass_unchanged():
    engine = Engine(Ctx())
    with pytest.raises(ZeroDivisionError):
        engine.evaluate_condition("1 / 0 == 1")
    with pytest.raises(AttributeError):
        engine.evaluate_condition("ctx.missing")
    with pytest.raises(ZeroDivisionError):
        engine.execute_workflow([{"flux": "if", "condition": "1 / 0"}])


@pytest.mark.parametrize("text, offset", [("a\0b", 1), ("\xe9\0", 2), ("\0", 0), ("x\u20ac\0\0", 4)])
def test_nul_in_a_condition(text, offset):
    with pytest.raises(ValueError) as info:
        Engine(Ctx()).evaluate_condition(text)
    assert str(info.value) == f"Invalid CString: nul byte found in provided data at position: {offset}"


def test_domain_and_global_names():
    ctx = Ctx(domain_ctx=Ctx(level=2), global_ctx=Ctx(level=3))
    engine = Engine(ctx)
    assert engine.evaluate_condition("domain.level == 2")
    assert engine.evaluate_condition("locals()['global'].level == 3")
    assert engine.evaluate_condition("sorted(locals()) == ['ctx', 'domain', 'global']")
    bare = Engine(Ctx())
    assert bare.evaluate_condition("sorted(locals()) == ['ctx']")


def test_failing_domain_lookup_leaves_the_name_unbound():
    class Ctxt:
        @property
        def domain_ctx(self):
            raise RuntimeError("no domain")

    engine = Engine(Ctxt())
    with pytest.raises(NameError):
        engine.evaluate_condition("domain is None")


def test_main_module_names_and_builtins(monkeypatch):
    monkeypatch.setattr(__main__, "quarl_flag", True, raising=False)
    engine = Engine(Ctx())
    assert engine.evaluate_condition("quarl_flag and len([1]) == 1")
    monkeypatch.delitem(vars(__main__), "__builtins__")
    assert engine.evaluate_condition("len([1]) == 1")
    assert "__builtins__" in vars(__main__)


def test_no_compiler_flags_are_inherited():
    namespace = {"engine": Engine(Ctx())}
    code = compile("def check():\n    return engine.evaluate_condition('1 <> 2')\n",
                   "<test>", "exec", flags=__import__("__future__").barry_as_FLUFL.compiler_flag)
    exec(code, namespace)
    with pytest.raises(SyntaxError):
        namespace["check"]()


def test_condition_changes_are_not_rolled_back():
    ctx = Ctx(items=[])
    engine = Engine(ctx)
    name = register(engine, lambda g: (_ for _ in ()).throw(ValueError("x")), errors=["ValueError"])
    with pytest.raises(ValueError):
        engine.execute_workflow([{"flux": "if", "condition": "ctx.items.append(1) is None",
                                  "then": [name]}])
    assert ctx.items == [1]


def test_condition_calling_back_into_a_running_workflow():
    ctx = Ctx()
    engine = Engine(ctx)
    ctx.engine = engine
    for text, message in [("ctx.engine.execute_process('x')", "Already borrowed"),
                          ("ctx.engine.evaluate_condition('True')", "Already mutably borrowed")]:
        with pytest.raises(RuntimeError) as info:
            engine.execute_workflow([{"flux": "if", "condition": text}])
        assert str(info.value) == message
    del ctx.engine


def test_evaluate_condition_holds_the_engine_shared():
    ctx = Ctx()
    engine = Engine(ctx)
    ctx.engine = engine
    assert engine.evaluate_condition("ctx.engine.evaluate_condition('ctx.engine.evaluate_condition(\"True\")')")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.evaluate_condition("ctx.engine.execute_workflow([]) is None")
    assert engine.execute_workflow([]) is ctx
    del ctx.engine


def test_overridden_methods_do_not_change_a_workflow():
    class Custom(Engine):
        def execute_process(self, *args, **kwargs):
            raise AssertionError("execute_process")

        def execute_flux_step(self, *args, **kwargs):
            raise AssertionError("execute_flux_step")

        def evaluate_condition(self, *args, **kwargs):
            raise AssertionError("evaluate_condition")

    ran = []
    engine = Custom(Ctx())
    name = register(engine, lambda g: ran.append(1))
    engine.execute_workflow([name, {"flux": "if", "condition": "True", "then": [name]}])
    assert ran == [1, 1]


def test_process_errors_surface_unchanged_through_a_workflow():
    engine = Engine(Ctx())
    name = register(engine, lambda g: engine.execute_process("x"))
    with pytest.raises(ContractViolationError, match="Already borrowed"):
        engine.execute_workflow([{"flux": "run", "steps": [name]}])


def test_internal_failure_from_a_condition_passes_out(capfd):
    failure = internal_failure_type()
    ctx = Ctx()

    def boom():
        raise failure("from condition")

    ctx.boom = boom
    engine = Engine(ctx)
    with pytest.raises(failure) as info:
        engine.execute_workflow([{"flux": "while", "condition": "ctx.boom()"}])
    assert info.value.args == ("from condition",)
    assert engine.execute_workflow([]) is ctx
    capfd.readouterr()
