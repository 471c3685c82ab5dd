"""A stop request (an exception that does not derive from Exception: KeyboardInterrupt,
SystemExit, GeneratorExit, an application's own BaseException subclass) that comes out
of a hook where the module would otherwise drop the error and fall back is never
dropped, converted, printed or sent to the unraisable hook: it reaches the caller, and
a run it interrupts is rolled back."""

from types import SimpleNamespace

import pytest
from engine_helpers import Ctx, register, rule, unique

from quarl_core import ContextZone, Engine, FrozenDict, FrozenList, Transaction


class Stop(BaseException):
    """An application's own stop request, a direct BaseException subclass."""


class Case(SimpleNamespace):
    """`action` must raise the stop request; `unchanged` then checks what it left."""

    def __init__(self, action, unchanged=lambda: None):
        super().__init__(action=action, unchanged=unchanged)


class Trap:
    """Hooks raise only while the operation under test runs: pytest's own reprs of
    the objects in a failure report must not be interrupted."""

    armed = False


def spring(error):
    if Trap.armed:
        raise error


def raising(error):
    def hook(*args, **kwargs):
        spring(error)

    return hook


def run_case(ctx, body, inputs=(), outputs=(), input_rules=(), output_rules=(), also=None):
    """A run of `body` that first changes the context (so a missing rollback shows),
    then does what reaches the fallback. The context must end as it began; `also`
    checks the rest of it."""
    name = unique()
    audit = None
    if input_rules or output_rules:
        audit = SimpleNamespace(definitions={
            name: SimpleNamespace(input_rules=list(input_rules), output_rules=list(output_rules))
        })
    engine = Engine(ctx, audit_recipe=audit)

    def proc(guard):
        guard.n = 2
        return body(guard)

    register(engine, proc, ["n", *inputs], ["n", *outputs], name=name)

    def unchanged():
        assert ctx.n == 1
        engine.register_process(unique(), proc)  # the run released its engine
        if also:
            also()

    return Case(lambda: engine.execute_process(name), unchanged)


# ---- transaction -------------------------------------------------------------


def copy_hook(error):
    class Uncopyable:
        __copy__ = raising(error)

    ctx = Ctx(n=1, obj=Uncopyable())
    return run_case(ctx, lambda g: g.obj, inputs=["obj"])


def copy_error_text(error):
    class Unprintable(ValueError):
        __str__ = raising(error)

    class Uncopyable:
        __copy__ = raising(Unprintable())

    ctx = Ctx(n=1, obj=Uncopyable())
    return run_case(ctx, lambda g: g.obj, inputs=["obj"])


def lock_manager(error):
    made = []

    class Locked:
        def __copy__(self):
            shadow = Locked.__new__(Locked)
            made.append(shadow)
            return shadow

        def __setattr__(self, name, value):
            if name == "_lock_manager":
                spring(error)
            object.__setattr__(self, name, value)

    original = Locked()
    tx = Transaction()

    def unchanged():
        # Nothing was cached for the interrupted request: a new one copies anew.
        shadow = tx.get_shadow(original)
        assert shadow is not original and shadow is not made[0]
        assert tx.get_shadow(original) is shadow

    return Case(lambda: tx.get_shadow(original), unchanged)


def commit_dict_lookup(error):
    class Opaque:
        def __init__(self):
            self.level = 1

        def __getattribute__(self, name):
            if name == "__dict__" and object.__getattribute__(self, "trapped"):
                spring(error)
            return object.__getattribute__(self, name)

        def __copy__(self):
            shadow = Opaque()
            shadow.trapped = True
            return shadow

        trapped = False

    def body(g):
        g.obj.level = 5

    def unchanged():
        assert ctx.obj.level == 1 and "trapped" not in vars(ctx.obj)

    ctx = Ctx(n=1, obj=Opaque())
    return run_case(ctx, body, outputs=["obj"], also=unchanged)


# ---- guard ---------------------------------------------------------------------


class Hooked(Ctx):
    """A context whose missing attributes and items answer through `hook`."""

    hook = None
    calls = 0

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return type(self).hook()

    def __getitem__(self, key):
        type(self).calls += 1
        return type(self).hook()

    def __setitem__(self, key, value):
        raise AssertionError("assigned although the old value's lookup was interrupted")


def hooked(error, **attrs):
    cls = type("Hooked", (Hooked,), {"hook": staticmethod(raising(error))})
    return cls(n=1, **attrs)


def old_attribute(error):
    ctx = hooked(error)

    def unchanged():
        assert "fresh" not in vars(ctx)

    return run_case(ctx, lambda g: setattr(g, "fresh", 1), outputs=["fresh"], also=unchanged)


def old_item(error):
    ctx = hooked(error)
    return run_case(ctx, lambda g: g.__setitem__(0, "x"), outputs=["[0]"])


def first_item_lookup(error):
    ctx = hooked(error)

    def unchanged():
        assert type(ctx).calls == 1  # no second lookup

    return run_case(ctx, lambda g: g[0], inputs=["[0]"], also=unchanged)


def first_item_lookup_text_key(error):
    # The attribute that the fallback would read instead is there.
    return run_case(hooked(error, x=5), lambda g: g["x"], inputs=["x"])


def stored_value(error):
    class Wrapper:
        __getattr__ = raising(error)

    def unchanged():
        assert ctx.x == 0

    ctx = Ctx(n=1, x=0)
    return run_case(ctx, lambda g: setattr(g, "x", Wrapper()), outputs=["x"], also=unchanged)


class Items(Ctx):
    def __getitem__(self, key):
        return 7

    def __setitem__(self, key, value):
        self.__dict__.setdefault("assigned", []).append(key)


def logged_key_text(error):
    class Key:
        # The path takes the first str(); the log entry's key, under the held
        # transaction, the second.
        texts = 0

        def __str__(self):
            Key.texts += 1
            if Key.texts > 1:
                spring(error)
            return "k"

    def unchanged():
        assert "assigned" not in vars(ctx)

    ctx = Items(n=1)
    return run_case(ctx, lambda g: g.__setitem__(Key(), 1), outputs=["k"], also=unchanged)


def read_path_text(error):
    class Key:
        __str__ = raising(error)

    return run_case(Items(n=1), lambda g: g[Key()], inputs=["k"])


def path_index(error):
    class Key:
        __index__ = raising(error)

    return run_case(Items(n=1), lambda g: g[Key()], inputs=["k"])


# ---- audit ---------------------------------------------------------------------


def audit_attribute(error):
    return run_case(hooked(error), lambda g: None, input_rules=[rule("watched", "min", 0)])


def audit_item(error):
    class NoAttributes(Ctx):
        __getitem__ = raising(error)

    return run_case(NoAttributes(n=1), lambda g: None, input_rules=[rule("watched", "min", 0)])


def audit_method_call(error):
    return run_case(Ctx(n=1, probe=raising(error)), lambda g: None,
                    input_rules=[rule("probe()", "min", 0)])


def audit_output_lookup(error):
    # The output rules read through the audit guard, after the process: the run
    # must still be rolled back.
    return run_case(hooked(error), lambda g: "result", output_rules=[rule("watched", "min", 0)])


def audit_number(error):
    class Number:
        __float__ = raising(error)

    return run_case(Ctx(n=1, watched=Number()), lambda g: None,
                    input_rules=[rule("watched", "min", 0)])


def audit_length(error):
    class Sized:
        __len__ = raising(error)

    return run_case(Ctx(n=1, watched=Sized()), lambda g: None,
                    input_rules=[rule("watched", "min_len", 1)])


def audit_value_text(error):
    class Unprintable:
        __str__ = raising(error)

    return run_case(Ctx(n=1, watched=Unprintable()), lambda g: None,
                    input_rules=[rule("watched", "eq", "x")])


# ---- recipe parsing --------------------------------------------------------------


def parse_case(recipe):
    """The constructor raises; no engine, and no warning line."""
    return Case(lambda: Engine(Ctx(), audit_recipe=recipe))


def recipe_definitions(error):
    class Recipe:
        definitions = property(raising(error))

    return parse_case(Recipe())


def recipe_side(error):
    class Definition:
        input_rules = property(raising(error))

    return parse_case(SimpleNamespace(definitions={"p": Definition()}))


def recipe_side_iteration(error):
    class Rules:
        __getitem__ = raising(error)

    definition = SimpleNamespace(input_rules=Rules(), output_rules=[])
    return parse_case(SimpleNamespace(definitions={"p": definition}))


def recipe_threshold(error):
    class Count:
        __index__ = raising(error)

    bad = rule("x", "min", 0, max_threshold=Count())
    return parse_case(SimpleNamespace(definitions={
        "p": SimpleNamespace(input_rules=[bad], output_rules=[])}))


def recipe_value(error):
    class Unprintable:
        __str__ = raising(error)

    bad = rule("x", "eq", Unprintable())
    return parse_case(SimpleNamespace(definitions={
        "p": SimpleNamespace(input_rules=[bad], output_rules=[])}))


# ---- engine, conversions, views, zones --------------------------------------------


def contract_lookup(error):
    class Callable:
        def __getattribute__(self, name):
            if name == "_pop_contract":
                spring(error)
            return object.__getattribute__(self, name)

        def __call__(self, guard):
            raise AssertionError("called")

    engine = Engine(Ctx())
    name = unique()
    engine.register_process(name, Callable())
    return Case(lambda: engine.execute_process(name))


def undeclared_error_text(error):
    class Unprintable(ValueError):
        __str__ = raising(error)

    def body(g):
        raise Unprintable()

    return run_case(Ctx(n=1), body)


def condition_binding(error):
    class Domain(Ctx):
        domain_ctx = property(raising(error))

    return Case(lambda: Engine(Domain()).evaluate_condition("True"))


def bool_conversion(error):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__module__":
                spring(error)
            return super().__getattribute__(name)

    weird = Meta("bool", (), {})()
    return Case(lambda: Engine(Ctx(), strict_mode=weird))


def view_key_text(error):
    class Unprintable:
        __str__ = raising(error)

    return Case(lambda: FrozenDict({})[Unprintable()])


def view_text(error):
    class Unprintable:
        __repr__ = raising(error)

    return Case(lambda: str(FrozenList([Unprintable()])))


def zone_comparison(error):
    class Index:
        __index__ = raising(error)

    return Case(lambda: ContextZone.Heavy == Index())


ROWS = [
    copy_hook,
    copy_error_text,
    lock_manager,
    commit_dict_lookup,
    old_attribute,
    old_item,
    first_item_lookup,
    first_item_lookup_text_key,
    stored_value,
    logged_key_text,
    read_path_text,
    path_index,
    audit_attribute,
    audit_item,
    audit_method_call,
    audit_output_lookup,
    audit_number,
    audit_length,
    audit_value_text,
    recipe_definitions,
    recipe_side,
    recipe_side_iteration,
    recipe_threshold,
    recipe_value,
    contract_lookup,
    undeclared_error_text,
    condition_binding,
    bool_conversion,
    view_key_text,
    view_text,
    zone_comparison,
]


def check_stops(row, error, capfd, unraisable):
    case = row(error)
    capfd.readouterr()
    Trap.armed = True
    try:
        with pytest.raises(BaseException) as info:  # noqa: PT011 - the very object is checked
            case.action()
    finally:
        Trap.armed = False
    assert info.value is error
    case.unchanged()
    assert capfd.readouterr().err == ""
    assert unraisable == []


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.__name__)
def test_interrupt_reaches_the_caller(row, capfd, unraisable):
    check_stops(row, KeyboardInterrupt(), capfd, unraisable)


@pytest.mark.parametrize("row", [copy_hook, audit_output_lookup, recipe_definitions, view_key_text],
                         ids=lambda row: row.__name__)
@pytest.mark.parametrize("error", [SystemExit(3), GeneratorExit(), Stop()], ids=repr)
def test_other_stop_requests_reach_the_caller(row, error, capfd, unraisable):
    check_stops(row, error, capfd, unraisable)


@pytest.mark.parametrize("error", [MemoryError(), RecursionError("deep")], ids=repr)
def test_memory_and_recursion_errors_keep_the_copy_fallback(error, capfd):
    class Uncopyable:
        def __copy__(self):
            raise error

    obj = Uncopyable()
    tx = Transaction()
    assert tx.get_shadow(obj, "obj") is obj
    name = type(error).__name__
    assert f"[Quarl] WARNING: Cannot copy 'obj' (type: Uncopyable): {name}" in capfd.readouterr().err

