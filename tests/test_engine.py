import gc
import inspect
import sys
import weakref
from types import SimpleNamespace

import pytest
import quarl.contracts
from quarl import process
from quarl.contracts import ContractViolationError

from engine_helpers import Ctx, recipe, register, rule, unique
import quarl_core
from quarl_core import Engine


def contract(inputs=(), outputs=(), errors=()):
    return SimpleNamespace(inputs=inputs, outputs=outputs, errors=errors)


def with_contract(func, contract_object):
    func._pop_contract = contract_object
    return func


def raising(error):
    def proc(ctx):
        raise error

    return proc


# ---- construction ----------------------------------------------------------


def test_signatures():
    assert Engine.__text_signature__ == "(ctx, strict_mode=None, audit_recipe=None)"
    assert Engine.__doc__ == ""
    expected = {
        "register_process": "(self, /, name, func)",
        "execute_process": "(self, /, process_name, **kwargs)",
        "execute_flux_step": "(self, /, step, **kwargs)",
        "evaluate_condition": "(self, /, condition)",
        "execute_workflow": "(self, /, steps, **kwargs)",
    }
    for method, signature in expected.items():
        assert str(inspect.signature(getattr(Engine, method))) == signature
    public = {n for n in dir(Engine) if not n.startswith("__")}
    assert public == set(expected)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "Engine.__new__() missing 1 required positional argument: 'ctx'"),
    ((1, None, None, 4), {}, TypeError,
     "Engine.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    ((1,), {"strict": True}, TypeError,
     "Engine.__new__() got an unexpected keyword argument 'strict'"),
    ((1,), {"strict_mode": 1}, TypeError,
     "argument 'strict_mode': 'int' object cannot be converted to 'PyBool'"),
    ((1, "yes"), {}, TypeError,
     "argument 'strict_mode': 'str' object cannot be converted to 'PyBool'"),
])
def test_constructor_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Engine(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_accepts_none_and_any_context(capfd):
    for ctx in (None, 1, [], Ctx()):
        Engine(ctx, None, None)
        Engine(ctx=ctx, strict_mode=False, audit_recipe=None)
    assert capfd.readouterr() == ("", "")


def test_subclass_is_constructed_with_its_own_type():
    class MyEngine(Engine):
        def __init__(self, ctx, **kwargs):
            self.extra = "kept"

    ctx = Ctx()
    engine = MyEngine(ctx, strict_mode=True)
    assert type(engine) is MyEngine and engine.extra == "kept"
    name = register(engine, lambda guard: guard._target)
    assert engine.execute_process(name) is ctx


def test_cycle_through_the_context_is_collected():
    class Holder:
        pass

    ctx = Holder()
    ctx.engine = Engine(ctx, audit_recipe=recipe({"x": ([rule("a", "min", 1)], [])}))
    witness = weakref.ref(ctx)
    del ctx
    gc.collect()
    assert witness() is None


def test_cycle_through_a_subclass_instance_is_collected():
    class MyEngine(Engine):
        pass

    engine = MyEngine(None)
    engine.me = engine
    ctx = Ctx(engine=engine)
    engine.ctx_ref = ctx
    witness = weakref.ref(ctx)
    del ctx, engine
    gc.collect()
    assert witness() is None


def test_type_reference_count_is_stable():
    gc.collect()
    before = sys.getrefcount(Engine)
    for _ in range(1000):
        Engine(Ctx())
    gc.collect()
    assert sys.getrefcount(Engine) == before


def test_runs_do_not_leak():
    ctx = Ctx(n=0, inner=Ctx(v=1))
    engine = Engine(ctx, audit_recipe=recipe({}))

    def proc(guard, by=1):
        guard.n = guard.n + by
        guard.inner.v = guard.n

    name = register(engine, proc, ["n", "inner"], ["n", "inner"])

    def failing(guard):
        guard.n = -1
        raise ValueError("x")

    bad = register(engine, failing, [], ["n"])

    def run():
        for _ in range(200):
            engine.execute_process(name, by=2)
            try:
                engine.execute_process(bad)
            except ContractViolationError:
                pass

    for _ in range(3):
        run()
    growth = []
    for _ in range(5):
        gc.collect()
        before = sys.getallocatedblocks()
        run()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    # A leak costs at least one block per run (400 per round) in every round;
    # the interpreter's own caches make a round grow by a few dozen at most.
    assert sorted(growth)[2] < 100, growth


# ---- execute_process arguments ---------------------------------------------


def test_execute_process_argument_errors():
    engine = Engine(Ctx())
    with pytest.raises(TypeError) as info:
        engine.execute_process()
    assert str(info.value) == "Engine.execute_process() missing 1 required positional argument: 'process_name'"
    with pytest.raises(TypeError) as info:
        engine.execute_process(1)
    assert str(info.value) == "argument 'process_name': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError, match=r"takes 1 positional arguments? but 2 were given"):
        engine.execute_process("a", "b")
    with pytest.raises(UnicodeEncodeError):
        engine.execute_process("x\ud800")


def test_keyword_arguments_reach_the_process_in_order():
    seen = []

    def proc(ctx, *args, **kwargs):
        seen.append((args, list(kwargs.items())))

    engine = Engine(Ctx())
    name = register(engine, proc)
    engine.execute_process(name)
    engine.execute_process(name, kwargs=None)
    engine.execute_process(process_name=name, b=2, a=1)
    assert seen == [((), []), ((), [("kwargs", None)]), ((), [("b", 2), ("a", 1)])]


def test_result_is_the_very_object_returned():
    marker = object()
    engine = Engine(Ctx())
    assert engine.execute_process(register(engine, lambda g: marker)) is marker
    assert engine.execute_process(register(engine, lambda g: None)) is None


def test_process_gets_a_guard_over_the_context():
    ctx = Ctx(a=1)
    seen = []
    engine = Engine(ctx)
    engine.execute_process(register(engine, lambda g: seen.append(g), ["a"]))
    (guard,) = seen
    assert type(guard) is quarl_core.ContextGuard and guard._target is ctx


# ---- the failure table -----------------------------------------------------


def test_unregistered_name():
    ctx = Ctx(items=[1, 2])
    name = unique()
    engine = Engine(ctx, audit_recipe=recipe({name: ([rule("items.pop()", "eq", "x", level="W")], [])}))
    with pytest.raises(KeyError) as info:
        engine.execute_process(name)
    assert info.value.args == (f"Process '{name}' not found",)
    assert ctx.items == [1, 2]  # no audit ran


class ContractRaises:
    @property
    def _pop_contract(self):
        raise ValueError("not AttributeError")

    def __call__(self, ctx):
        raise AssertionError("not called")


def test_missing_or_unreadable_contract():
    engine = Engine(Ctx())
    for func in (lambda g: None, ContractRaises()):
        name = unique()
        engine.register_process(name, func)
        with pytest.raises(AttributeError) as info:
            engine.execute_process(name)
        assert info.value.args == (f"Process '{name}' usually needs @process decorator",)
        assert info.value.__context__ is None


@pytest.mark.parametrize("bad, error, message", [
    (contract(inputs="a"), TypeError, "a str is not accepted as a sequence of texts"),
    (contract(outputs={"a"}), TypeError, "'set' object cannot be converted to 'Sequence'"),
    (contract(errors={"a": 1}), TypeError, "'dict' object cannot be converted to 'Sequence'"),
    (contract(inputs=["a", 1]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (contract(errors=[None]), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    (SimpleNamespace(inputs=[], outputs=[]), AttributeError, None),
    (SimpleNamespace(inputs=[], errors=[]), AttributeError, None),
])
def test_bad_contracts_stop_before_the_call(bad, error, message):
    called = []
    engine = Engine(Ctx())
    name = unique()
    engine.register_process(name, with_contract(lambda g: called.append(1), bad))
    with pytest.raises(error) as info:
        engine.execute_process(name)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "outputs" in str(info.value) or "errors" in str(info.value)
    assert called == []


def test_contract_sequences_may_be_tuples_and_are_read_at_every_run():
    ctx = Ctx(a=1)
    engine = Engine(ctx)
    name = unique()
    shared = contract(inputs=("a",), outputs=(), errors=("ValueError",))
    engine.register_process(name, with_contract(lambda g: g.a, shared))
    assert engine.execute_process(name) == 1
    shared.inputs = ()
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'a'$"):
        engine.execute_process(name)


# Between two runs of the same process the contract changes as below; the
# second run must go by the contract as it is then. `parts` holds the
# contract object and its three lists: inputs ["a"], outputs ["out"],
# errors [] at first.
def _replace_list_at_the_same_address(parts):
    parts["contract"].inputs = None  # frees the list: a new one may take its place
    parts["contract"].inputs = ["b"]


@pytest.mark.parametrize("change", [
    lambda p: p["inputs"].__setitem__(0, "b"),
    lambda p: p["inputs"].append("b"),
    lambda p: (p["inputs"].clear(), p["inputs"].append("b")),
    lambda p: p["inputs"].__setitem__(0, "".join(["b"])),
    _replace_list_at_the_same_address,
    lambda p: setattr(p["contract"], "inputs", ("b",)),
    lambda p: setattr(p["func"], "_pop_contract", contract(["b"], ["out"])),
], ids=["item-replaced", "item-appended", "emptied-and-refilled", "new-str-object",
        "list-replaced", "tuple-given", "contract-replaced"])
def test_a_contract_changed_between_runs_is_read_anew(change):
    ctx = Ctx(a=1, b=2, out=0)
    engine = Engine(ctx)
    parts = {"inputs": ["a"], "outputs": ["out"], "errors": []}
    parts["contract"] = contract(parts["inputs"], parts["outputs"], parts["errors"])

    def proc(guard):
        guard.out = guard.b

    parts["func"] = with_contract(proc, parts["contract"])
    name = unique()
    engine.register_process(name, parts["func"])
    for _ in range(2):
        with pytest.raises(PermissionError, match="Illegal Read: 'b'"):
            engine.execute_process(name)
    change(parts)
    engine.execute_process(name)
    assert ctx.out == 2


@pytest.mark.parametrize("which", ["outputs", "errors"])
def test_outputs_and_errors_changed_in_place_are_read_anew(which):
    ctx = Ctx(out=0)
    engine = Engine(ctx)
    lists = {"inputs": [], "outputs": [], "errors": ["KeyError"]}

    def proc(guard):
        guard.out = 1
        raise ValueError("done")

    name = unique()
    engine.register_process(name, with_contract(proc, contract(**lists)))
    for _ in range(2):
        with pytest.raises(PermissionError, match="Illegal Write: 'out'"):
            engine.execute_process(name)
    lists["outputs"].append("out")
    with pytest.raises(ContractViolationError, match="Caught ValueError"):
        engine.execute_process(name)
    if which == "errors":
        lists["errors"].append("ValueError")
        with pytest.raises(ValueError, match="done"):
            engine.execute_process(name)
    assert ctx.out == 0


def test_processes_sharing_or_swapping_contracts_each_get_their_own():
    ctx = Ctx(a=1, b=2)
    engine = Engine(ctx)
    shared = contract(["a"])
    first = unique()
    second = unique()
    third = unique()
    engine.register_process(first, with_contract(lambda g: g.a, shared))
    engine.register_process(second, with_contract(lambda g: g.a, shared))
    engine.register_process(third, with_contract(lambda g: g.b, contract(["b"])))
    for name, result in [(first, 1), (second, 1), (third, 2), (first, 1), (third, 2)]:
        assert engine.execute_process(name) == result
    shared.inputs[0] = "b"
    with pytest.raises(PermissionError, match="Illegal Read: 'a'"):
        engine.execute_process(second)


def test_a_contract_is_converted_as_read_when_reading_it_changes_it():
    # Reading `outputs` moves the inputs on to the next name: each run may
    # read the input that was declared when its inputs were read.
    ctx = Ctx(a=1, b=2, c=3)
    names = ["a", "b", "c", "a"]
    inputs = [names[0]]

    class Moving:
        errors = []

        def __init__(self):
            self.inputs = inputs

        @property
        def outputs(self):
            inputs[0] = names[names.index(inputs[0]) + 1]
            return []

    seen = []

    def proc(guard):
        seen.append(getattr(guard, expected))

    engine = Engine(ctx)
    name = unique()
    engine.register_process(name, with_contract(proc, Moving()))
    for expected in names[:3]:
        engine.execute_process(name)
    assert seen == [1, 2, 3]


def test_a_sequence_that_is_not_an_exact_list_or_tuple_is_iterated_at_every_run():
    iterated = []

    class Paths(list):
        def __iter__(self):
            iterated.append(1)
            return super().__iter__()

    class Text(str):
        pass

    engine = Engine(Ctx(a=1))
    subclass_items = unique()
    engine.register_process(subclass_items,
                            with_contract(lambda g: g.a, contract([Text("a")], (), [Text("E")])))
    name = unique()
    engine.register_process(name, with_contract(lambda g: g.a, contract(Paths(["a"]))))
    for _ in range(3):
        assert engine.execute_process(name) == 1
        assert engine.execute_process(subclass_items) == 1
    assert len(iterated) == 3


def test_strict_mode_refuses_a_cached_contract_changed_in_place():
    called = []
    engine = Engine(Ctx(a=1), strict_mode=True)
    inputs = ["a"]
    name = unique()
    engine.register_process(name, with_contract(lambda g: called.append(1), contract(inputs)))
    engine.execute_process(name)
    engine.execute_process(name)
    inputs.append("Cmd.x")
    with pytest.raises(PermissionError, match="Control Plane 'Cmd'"):
        engine.execute_process(name)
    assert called == [1, 1]
    inputs.pop()
    engine.execute_process(name)
    assert called == [1, 1, 1]


def test_a_contract_item_made_invalid_in_place_is_refused():
    engine = Engine(Ctx(a=1))
    inputs = ["a"]
    name = unique()
    engine.register_process(name, with_contract(lambda g: g.a, contract(inputs)))
    assert engine.execute_process(name) == 1
    inputs.append(1)
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyString'"):
        engine.execute_process(name)
    inputs.pop()
    assert engine.execute_process(name) == 1


def test_a_cycle_through_a_contract_read_before_is_collected():
    ctx = Ctx()
    engine = Engine(ctx)
    inputs = []
    func = with_contract(lambda g: None, contract(inputs))
    name = unique()
    engine.register_process(name, func)
    engine.execute_process(name)
    inputs.append(engine)  # the list the engine remembers now holds the engine
    func._pop_contract = None
    witness = weakref.ref(ctx)
    del ctx, engine, inputs
    gc.collect()
    assert witness() is None


def test_contract_lookups_keep_the_generic_errors():
    # A namespace without `errors`, and one whose dictionary lookup fails.
    class Key(str):
        def __hash__(self):
            return hash("errors")

        def __eq__(self, other):
            raise LookupError("compared")

    engine = Engine(Ctx())
    missing = unique()
    engine.register_process(missing, with_contract(lambda g: None,
                                                   SimpleNamespace(inputs=[], outputs=[])))
    with pytest.raises(AttributeError) as info:
        engine.execute_process(missing)
    assert str(info.value) == "'types.SimpleNamespace' object has no attribute 'errors'"
    assert info.value.name == "errors"
    failing = SimpleNamespace(inputs=[], outputs=[])
    failing.__dict__[Key("x")] = 1
    broken = unique()
    engine.register_process(broken, with_contract(lambda g: None, failing))
    with pytest.raises(LookupError, match="compared"):
        engine.execute_process(broken)


def test_uncallable_process_is_an_undeclared_error():
    engine = Engine(Ctx())
    name = unique()
    engine.register_process(name, SimpleNamespace(_pop_contract=contract()))
    with pytest.raises(ContractViolationError) as info:
        engine.execute_process(name)
    assert str(info.value) == (
        "Undeclared Error Violation: Caught TypeError: TypeError: "
        "'types.SimpleNamespace' object is not callable"
    )


def test_declared_error_passes_unchanged():
    error = ValueError("bad")
    engine = Engine(Ctx())
    name = register(engine, raising(error), errors=["ValueError"])
    with pytest.raises(ValueError) as info:
        engine.execute_process(name)
    assert info.value is error
    assert info.value.__traceback__ is not None


def test_undeclared_errors_are_converted():
    engine = Engine(Ctx())
    for error, text in [
        (ValueError("bad"), "Caught ValueError: ValueError: bad"),
        (KeyError("k"), "Caught KeyError: KeyError: 'k'"),
        (RuntimeError(), "Caught RuntimeError: RuntimeError: "),
    ]:
        name = register(engine, raising(error), errors=["valueerror", "Exception"])
        with pytest.raises(ContractViolationError) as info:
            engine.execute_process(name)
        assert info.value.args == ("Undeclared Error Violation: " + text,)
        assert info.value.__cause__ is None and info.value.__context__ is None


def test_names_are_compared_not_types():
    class BadInput(ValueError):
        pass

    engine = Engine(Ctx())
    name = register(engine, raising(BadInput("no")), errors=["ValueError"])
    with pytest.raises(ContractViolationError) as info:
        engine.execute_process(name)
    assert str(info.value) == (
        "Undeclared Error Violation: Caught BadInput: "
        "test_names_are_compared_not_types.<locals>.BadInput: no"
    )
    declared = register(engine, raising(BadInput("yes")), errors=["BadInput"])
    with pytest.raises(BadInput):
        engine.execute_process(declared)


def test_unprintable_error():
    class Odd(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    engine = Engine(Ctx())
    name = register(engine, raising(Odd()))
    with pytest.raises(ContractViolationError) as info:
        engine.execute_process(name)
    assert str(info.value) == (
        "Undeclared Error Violation: Caught Odd: "
        "test_unprintable_error.<locals>.Odd: <exception str() failed>"
    )


@pytest.mark.parametrize("error", [PermissionError("p"), ContractViolationError("c")])
def test_permission_and_contract_errors_always_pass(error):
    engine = Engine(Ctx())
    name = register(engine, raising(error))
    with pytest.raises(type(error)) as info:
        engine.execute_process(name)
    assert info.value is error


def test_refused_guard_read_passes_unchanged():
    engine = Engine(Ctx(secret=1))
    name = register(engine, lambda g: g.secret)
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'secret'$"):
        engine.execute_process(name)


class Stop(BaseException):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Stop()])
def test_stop_signals_pass_unchanged_after_rollback(error):
    ctx = Ctx(n=1)

    def proc(guard):
        guard.n = 2
        raise error

    engine = Engine(ctx)
    name = register(engine, proc, outputs=["n"])
    with pytest.raises(BaseException) as info:
        engine.execute_process(name)
    assert info.value is error
    assert ctx.n == 1


def test_conversion_failures(monkeypatch):
    engine = Engine(Ctx())
    name = register(engine, raising(ValueError("x")))
    def refusing(text):
        raise LookupError(text)

    monkeypatch.setattr(quarl.contracts, "ContractViolationError", refusing)
    with pytest.raises(LookupError, match="^Undeclared Error Violation: Caught ValueError"):
        engine.execute_process(name)
    monkeypatch.setattr(quarl.contracts, "ContractViolationError", lambda text: text)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        engine.execute_process(name)
    monkeypatch.delattr(quarl.contracts, "ContractViolationError")
    with pytest.raises(AttributeError):
        engine.execute_process(name)
    monkeypatch.setitem(sys.modules, "quarl.contracts", None)
    with pytest.raises(ImportError):
        engine.execute_process(name)


# ---- strict mode -----------------------------------------------------------


@pytest.mark.parametrize("inputs, segment", [
    (["a", "cmd.y", "meta.z"], "cmd"), (["sig"], "sig"), (["Meta.x"], "Meta"), (["SIG.rate"], "SIG"),
])
def test_strict_mode_refuses_control_plane_inputs(inputs, segment):
    called = []
    engine = Engine(Ctx(), strict_mode=True)
    name = register(engine, lambda g: called.append(1), inputs, errors=[])
    with pytest.raises(PermissionError) as info:
        engine.execute_process(name)
    assert str(info.value) == (
        f"SECURITY VIOLATION: Using Control Plane '{segment}' as input is forbidden in Strict Mode."
    )
    assert called == []
    relaxed = Engine(Ctx())
    relaxed.execute_process(name)
    assert called == [1]


def test_strict_mode_allows_control_plane_outputs_and_refuses_private_reads():
    ctx = Ctx(_x=1)
    engine = Engine(ctx, strict_mode=True)
    name = register(engine, lambda g: None, ["sig_rate.x", "x.sig"], ["cmd.x"])
    engine.execute_process(name)
    private = register(engine, lambda g: g._x)
    with pytest.raises(PermissionError):
        engine.execute_process(private)
    assert Engine(ctx).execute_process(private) == 1


# ---- each run's transaction and guard are its own ----------------------------


def test_runs_share_no_log_and_no_shadows():
    ctx = Ctx(n=0, items=[0])

    def grow(guard):
        guard.items.append(len(guard.items))
        guard.n = guard.n + 1

    def fail(guard):
        guard.n = -1
        guard.items.append(-1)
        raise ValueError("stop")

    engine = Engine(ctx)
    grower = register(engine, grow, [], ["n", "items"])
    failing = register(engine, fail, [], ["n", "items"], ["ValueError"])
    engine.execute_process(grower)
    ctx.items.append("outside")  # the next run copies the list as it is now
    engine.execute_process(grower)
    with pytest.raises(ValueError):
        engine.execute_process(failing)
    # The rollback undid its own run's assignment only.
    assert ctx.n == 2 and ctx.items == [0, 1, "outside", 3]
    ctx.items = ["replaced"]
    engine.execute_process(grower)
    assert ctx.n == 3 and ctx.items == ["replaced", 1]


def test_a_guard_or_view_kept_after_its_run_stays_its_own():
    ctx = Ctx(x=1, y=2, items=[1])
    kept = {}

    def keep(guard):
        kept["guard"] = guard
        kept["items"] = guard.items

    def other(guard):
        guard.y
        guard.items.append(9)

    engine = Engine(ctx)
    first = register(engine, keep, ["x", "items"])
    second = register(engine, other, ["y"], ["items"])
    engine.execute_process(first)
    for _ in range(3):
        engine.execute_process(second)
    guard = kept["guard"]
    assert guard._target is ctx and guard.x == 1
    with pytest.raises(PermissionError, match="Illegal Read: 'y'"):
        guard.y
    assert len(kept["items"]) == 1 and ctx.items == [1, 9, 9, 9]


def spare_guard(engine):
    """The emptied guard an engine keeps from its last run for the next."""
    (guard,) = [o for o in gc.get_referents(engine) if type(o) is quarl_core.ContextGuard]
    return guard


def spare_transaction(engine):
    (tx,) = [o for o in gc.get_referents(spare_guard(engine)) if type(o) is quarl_core.Transaction]
    return tx


def test_a_spare_held_from_python_is_not_taken_over():
    ctx = Ctx(n=0)
    engine = Engine(ctx)
    same = []
    holder = {}
    name = register(engine, lambda g: same.append(g is holder.get("guard")), [], ["n"])
    engine.execute_process(name)
    held = holder["guard"] = spare_guard(engine)
    assert held._target is None
    held_tx = spare_transaction(engine)
    engine.execute_process(name)
    assert same == [False, False] and held._target is None
    del held, holder["guard"]
    engine.execute_process(name)
    assert spare_transaction(engine) is not held_tx


def test_a_spare_transaction_logged_into_is_not_taken_over():
    victim = Ctx(x="kept")
    engine = Engine(Ctx())

    def fail(guard):
        raise ValueError("stop")

    name = register(engine, fail, errors=["ValueError"])
    engine.execute_process(register(engine, lambda g: None))
    spare_transaction(engine).log("x", "SET", "new", "restored", victim, "x")
    with pytest.raises(ValueError):
        engine.execute_process(name)
    # The entry logged into the spare was never part of the rolled-back run.
    assert victim.x == "kept"


def test_a_cycle_through_the_spare_is_collected():
    ctx = Ctx()
    engine = Engine(ctx)
    engine.execute_process(register(engine, lambda g: None))
    spare_transaction(engine).log("p", "custom", engine)
    witness = weakref.ref(ctx)
    del ctx, engine
    gc.collect()
    assert witness() is None


def test_runs_after_refused_ones_work():
    ctx = Ctx(a=1)
    engine = Engine(ctx, strict_mode=True)
    ok = register(engine, lambda guard: guard.a, ["a"])
    control = register(engine, lambda guard: None, ["cmd.x"])
    name = unique()
    engine.register_process(name, lambda guard: None)  # no contract
    assert engine.execute_process(ok) == 1
    with pytest.raises(PermissionError):
        engine.execute_process(control)
    assert engine.execute_process(ok) == 1
    with pytest.raises(AttributeError):
        engine.execute_process(name)
    assert engine.execute_process(ok) == 1
    ctx.engine = engine
    witness = weakref.ref(ctx)
    del ctx, engine
    gc.collect()
    assert witness() is None


# ---- outcomes on the context -------------------------------------------------


def test_success_commits_shadows_and_assignments():
    ctx = Ctx(n=1, items=[1], table={"a": 1})

    def proc(guard):
        guard.n = 2
        guard.items.append(2)
        guard.table["b"] = 2
        assert ctx.items == [1]  # still only the shadow
        return "done"

    engine = Engine(ctx)
    items = ctx.items
    assert engine.execute_process(register(engine, proc, [], ["n", "items", "table"])) == "done"
    assert (ctx.n, ctx.items, ctx.table) == (2, [1, 2], {"a": 1, "b": 2})
    assert ctx.items is items


def test_failure_restores_attributes_and_removes_created_ones():
    inner = Ctx(v=1)
    ctx = Ctx(n=1, inner=inner)

    def proc(guard):
        guard.n = 2
        guard.created = "new"
        guard.inner.v = 2  # on the shadow only
        raise ValueError("stop")

    engine = Engine(ctx)
    name = register(engine, proc, [], ["n", "inner", "created"], ["ValueError"])
    with pytest.raises(ValueError):
        engine.execute_process(name)
    assert ctx.n == 1 and ctx.inner is inner and inner.v == 1
    assert not hasattr(ctx, "created")


def test_failure_discards_list_shadows():
    ctx = Ctx(items=[1])

    def proc(guard):
        guard.items.append(2)
        raise ValueError("stop")

    engine = Engine(ctx)
    name = register(engine, proc, [], ["items"], ["ValueError"])
    with pytest.raises(ValueError):
        engine.execute_process(name)
    assert ctx.items == [1]


def test_output_audit_refusal_removes_created_attributes():
    ctx = Ctx()

    def proc(guard):
        guard.created = 5

    name = unique()
    engine = Engine(ctx, audit_recipe=recipe({name: ([], [rule("created", "max", 1)])}))
    register(engine, proc, [], ["created"], name=name)
    from quarl.audit import AuditBlockError

    with pytest.raises(AuditBlockError):
        engine.execute_process(name)
    assert not hasattr(ctx, "created")


class Guarded:
    def __init__(self):
        self.__dict__["n"] = 1
        self.__dict__["armed"] = False

    def __setattr__(self, name, value):
        if self.armed and name == "n" and value == 1:
            raise OSError("restore refused")
        object.__setattr__(self, name, value)


def test_rollback_error_replaces_the_process_error():
    ctx = Guarded()

    def proc(guard):
        guard.n = 2
        ctx.__dict__["armed"] = True
        raise ValueError("original")

    engine = Engine(ctx)
    name = register(engine, proc, [], ["n"], ["ValueError"])
    with pytest.raises(OSError, match="^restore refused$"):
        engine.execute_process(name)


class BadDict(dict):
    def update(self, *args):
        raise OSError("write-back refused")


class WithBadDict:
    def __init__(self):
        object.__setattr__(self, "_store", BadDict(v=1))

    @property
    def __dict__(self):
        return object.__getattribute__(self, "_store")

    def __copy__(self):
        return WithBadDict()


def test_commit_error_reaches_the_caller_and_nothing_is_rolled_back():
    ctx = Ctx(n=1, obj=WithBadDict())

    def proc(guard):
        guard.n = 2
        guard.obj  # makes a shadow that the commit writes back
        return "lost"

    engine = Engine(ctx)
    name = register(engine, proc, [], ["n", "obj"])
    with pytest.raises(OSError, match="^write-back refused$"):
        engine.execute_process(name)
    assert ctx.n == 2


# ---- re-entrancy -------------------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda e: e.execute_process("x"), "Already borrowed"),
    (lambda e: e.execute_workflow([]), "Already borrowed"),
    (lambda e: e.execute_flux_step("x"), "Already borrowed"),
    (lambda e: e.register_process("x", 1), "Already borrowed"),
    (lambda e: e.evaluate_condition("True"), "Already mutably borrowed"),
])
def test_calls_back_into_the_running_engine_fail(call, message):
    engine = Engine(Ctx())
    seen = []

    def proc(guard):
        try:
            call(engine)
        except RuntimeError as error:
            seen.append(str(error))
            raise

    name = register(engine, proc, errors=["RuntimeError"])
    with pytest.raises(RuntimeError):
        engine.execute_process(name)
    assert seen == [message]
    converted = register(engine, lambda g: call(engine))
    with pytest.raises(ContractViolationError) as info:
        engine.execute_process(converted)
    assert str(info.value) == f"Undeclared Error Violation: Caught RuntimeError: RuntimeError: {message}"
    assert engine.execute_process(register(engine, lambda g: "free again")) == "free again"


def test_other_engines_run_inside_a_process():
    inner_ctx = Ctx(v=7)
    inner = Engine(inner_ctx)
    inner_name = register(inner, lambda g: g.v, ["v"])
    outer = Engine(Ctx())
    name = register(outer, lambda g: inner.execute_process(inner_name) * 2)
    assert outer.execute_process(name) == 14


def test_internal_failure_passes_straight_out_without_rollback(capfd):
    # A copy hook that reads through the running guard finds the transaction taken.
    ctx = Ctx(n=1)
    holder = {}

    class Sneaky:
        def __copy__(self):
            holder["guard"].other
            return Sneaky()

    ctx.other = Ctx()
    ctx.sneaky = Sneaky()

    def proc(guard):
        holder["guard"] = guard
        guard.n = 2
        try:
            guard.sneaky
        except Exception:  # the internal failure is no Exception
            pytest.fail("caught as an ordinary error")

    engine = Engine(ctx)
    name = register(engine, proc, ["sneaky", "other"], ["n"])
    with pytest.raises(BaseException) as info:
        engine.execute_process(name)
    failure_type = type(info.value)
    assert not issubclass(failure_type, Exception)
    assert str(info.value).startswith("Already borrowed")
    assert ctx.n == 2  # not rolled back
    capfd.readouterr()

    # The same type raised by a process: reported and re-raised, never converted.
    raised = register(engine, raising(failure_type("from process")), outputs=["n"])
    with pytest.raises(failure_type) as info:
        engine.execute_process(raised)
    assert info.value.args == ("from process",)
    assert "from process" in capfd.readouterr().err
    assert engine.execute_process(register(engine, lambda g: 1)) == 1  # engine released


def test_runs_after_a_long_run_keep_their_own_log():
    # The engine hands the emptied transaction of one run to the next.
    ctx = Ctx(out=0)
    engine = Engine(ctx)

    def write_many(ctx, fail=False):
        for i in range(3000):
            ctx.out = i
        if fail:
            raise ValueError("stop")

    name = register(engine, write_many, outputs=["out"])
    engine.execute_process(name)
    with pytest.raises(ContractViolationError):
        engine.execute_process(name, fail=True)
    assert ctx.out == 2999
    ctx.out = "kept"
    with pytest.raises(ContractViolationError):
        engine.execute_process(name, fail=True)
    assert ctx.out == "kept"
