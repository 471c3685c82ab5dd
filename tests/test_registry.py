import inspect
import weakref

import pytest
from quarl import process
from quarl.contracts import ContractViolationError

from engine_helpers import Ctx, register, unique
from quarl_core import Engine


def returning(value):
    @process()
    def proc(ctx):
        return value

    return proc


def test_signature_and_argument_errors():
    engine = Engine(Ctx())
    assert str(inspect.signature(engine.register_process)) == "(name, func)"
    with pytest.raises(TypeError) as info:
        engine.register_process()
    assert str(info.value) == (
        "Engine.register_process() missing 2 required positional arguments: 'name' and 'func'"
    )
    with pytest.raises(TypeError, match=r"^Engine.register_process\(\) got an unexpected keyword argument 'f'$"):
        engine.register_process("x", f=1)


def test_name_must_be_text_and_nothing_is_registered():
    engine = Engine(Ctx())
    with pytest.raises(TypeError) as info:
        engine.register_process(1, returning(1))
    assert str(info.value) == "argument 'name': 'int' object cannot be converted to 'PyString'"
    assert info.value.__cause__ is None
    with pytest.raises(UnicodeEncodeError):
        engine.register_process("bad\udc80", returning(1))


def test_later_registration_wins_and_names_are_exact():
    engine = Engine(Ctx())
    name = unique("Proc")
    engine.register_process(name, returning("first"))
    engine.register_process(name=name, func=returning("second"))
    engine.register_process(name.lower(), returning("lower"))
    assert engine.execute_process(name) == "second"
    assert engine.execute_process(name.lower()) == "lower"
    with pytest.raises(KeyError):
        engine.execute_process(name.upper())


def test_names_made_anew_at_each_run_find_their_own_process():
    # Each name is freed after its run, so the next, as long, may be made at
    # the same address: the last lookup must not take it for the one before.
    engine = Engine(Ctx())
    base = unique("Fresh")
    engine.register_process(base + "a", returning("a"))
    engine.register_process(base + "b", returning("b"))
    for _ in range(20):
        assert engine.execute_process("".join([base, "a"])) == "a"
        assert engine.execute_process("".join([base, "b"])) == "b"


def test_empty_name_is_a_name():
    engine = Engine(Ctx())
    engine.register_process("", returning("empty"))
    assert engine.execute_process("") == "empty"


def test_anything_is_registered_and_fails_only_when_run():
    engine = Engine(Ctx())
    name = unique()
    assert engine.register_process(name, 42) is None
    with pytest.raises(AttributeError) as info:
        engine.execute_process(name)
    assert str(info.value) == f"Process '{name}' usually needs @process decorator"


def test_registry_is_shared_by_every_engine():
    first = Engine(Ctx())
    name = register(first, lambda ctx: "shared")
    later = Engine(Ctx())
    assert later.execute_process(name) == "shared"
    other = unique()
    later.register_process(other, returning("back"))
    assert first.execute_process(other) == "back"


def test_a_replacement_reaches_engines_that_ran_the_old_callable_and_frees_it():
    first, second = Engine(Ctx()), Engine(Ctx())
    name = unique()
    old = returning("old")
    first.register_process(name, old)
    assert first.execute_process(name) == "old"
    witness = weakref.ref(old)
    del old
    second.register_process(name, returning("new"))
    assert witness() is None
    assert first.execute_process(name) == "new"
    with pytest.raises(KeyError):
        first.execute_process(name + "_other")
    assert first.execute_process(name) == "new"


class Finalised:
    """Registered first; its finaliser uses the registry through another engine."""

    def __init__(self, engine, log):
        self.engine = engine
        self.log = log

    def __del__(self):
        name = unique("from_finaliser")
        self.engine.register_process(name, returning("made in __del__"))
        self.log.append(self.engine.execute_process(name))


def test_replaced_callable_is_released_after_the_registry_is_unlocked():
    log = []
    name = unique()
    engine = Engine(Ctx())
    engine.register_process(name, Finalised(Engine(Ctx()), log))
    # The replaced object dies here; a lock still held would deadlock.
    engine.register_process(name, returning("new"))
    assert log == ["made in __del__"]
    assert engine.execute_process(name) == "new"


def test_registration_from_inside_a_run():
    own = Engine(Ctx())
    other = Engine(Ctx())
    late = unique("late")
    seen = []

    def proc(ctx):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            own.register_process(unique(), returning(0))
        other.register_process(late, returning("late"))
        seen.append(own is not None)

    name = register(own, proc)
    own.execute_process(name)
    assert seen == [True]
    assert own.execute_process(late) == "late"


def test_registration_on_a_running_engine_is_refused_and_converted():
    engine = Engine(Ctx())
    target = unique()

    def proc(ctx):
        engine.register_process(target, returning(0))

    name = register(engine, proc)
    with pytest.raises(ContractViolationError) as info:
        engine.execute_process(name)
    assert str(info.value) == (
        "Undeclared Error Violation: Caught RuntimeError: RuntimeError: Already borrowed"
    )
    with pytest.raises(KeyError):
        engine.execute_process(target)


def test_registered_in_the_same_workflow_is_found_by_the_next_step():
    own = Engine(Ctx())
    other = Engine(Ctx())
    late = unique("late")
    ran = []

    def first(ctx):
        other.register_process(late, process()(lambda ctx: ran.append("late")))

    name = register(own, first)
    own.execute_workflow([name, late])
    assert ran == ["late"]
