"""Contexts built from the classes of real libraries and from built-in
containers other than list and dict: a run that only reads succeeds and
writes nothing, a committed run shows its changes once, a failed run leaves
the context as it was."""

import array
import collections
import dataclasses
import datetime
import decimal
import gc
import pathlib
import weakref
import xml.etree.ElementTree as ElementTree

import attrs
import msgspec
import pydantic
import pytest
from quarl.contracts import ContractViolationError

from engine_helpers import Ctx, register
from quarl_core import Engine

# Every object on which a setting hook, validator or counted method ran, kept
# alive so that identity tells the original from its shadow.
TOUCHED = []


@pytest.fixture(autouse=True)
def _release_record():
    yield
    TOUCHED.clear()


def fresh(make):
    """A new object; what its construction recorded does not count."""
    obj = make()
    TOUCHED.clear()
    return obj


def touched(obj):
    return any(seen is obj for seen in TOUCHED)


class Recording:
    """Records every attribute assignment and deletion on the instance."""

    __slots__ = ()

    def __setattr__(self, name, value):
        TOUCHED.append(self)
        super().__setattr__(name, value)

    def __delattr__(self, name):
        TOUCHED.append(self)
        super().__delattr__(name)


def counting(base, names):
    """A subclass of `base` whose methods `names` record their instance."""

    def counted(name):
        method = getattr(base, name)

        def call(self, *args, **kwargs):
            TOUCHED.append(self)
            return method(self, *args, **kwargs)

        return call

    return type(f"Counting{base.__name__}", (base,), {name: counted(name) for name in names})


def run(ctx, body, outputs=("obj",), errors=()):
    engine = Engine(ctx)
    return engine.execute_process(register(engine, body, (), outputs, errors))


def run_failing(ctx, body, outputs=("obj",)):
    def failing(guard):
        body(guard)
        raise RuntimeError("after the change")

    with pytest.raises(ContractViolationError, match="Caught RuntimeError"):
        run(ctx, failing, outputs)


# ---- slotted objects, list and dict subclasses, other built-in containers ----


@attrs.frozen
class FrozenPoint:
    x: int = 1
    y: int = 2


def _record_setting(instance, attribute, value):
    TOUCHED.append(instance)
    return value


@attrs.define(on_setattr=[_record_setting, attrs.setters.validate])
class Range:
    lo: int = attrs.field(default=0)
    hi: int = attrs.field(default=1)

    @lo.validator
    def _lo_at_most_hi(self, attribute, value):
        if value > self.hi:
            raise ValueError("lo above hi")

    @hi.validator
    def _hi_at_least_lo(self, attribute, value):
        if value < self.lo:
            raise ValueError("hi below lo")


@dataclasses.dataclass(frozen=True, slots=True)
class Rate:
    rate: int = 3


@dataclasses.dataclass(slots=True)
class Level(Recording):
    level: int = 1
    name: str = "main"


class FrozenStruct(msgspec.Struct, frozen=True):
    a: int = 1


class Struct(msgspec.Struct):
    a: int = 1
    b: object = None


class FrozenModel(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(frozen=True)
    a: int = 1


class Model(pydantic.BaseModel):
    a: int = 1

    def __setattr__(self, name, value):
        TOUCHED.append(self)
        super().__setattr__(name, value)


class _RateSlot:
    __slots__ = ("rate",)


class ShadowedSlot(_RateSlot):
    """A property of the subclass hides the slot of its base."""

    __slots__ = ()

    def __init__(self):
        _RateSlot.rate.__set__(self, 1)

    @property
    def rate(self):
        return _RateSlot.rate.__get__(self)

    @rate.setter
    def rate(self, value):
        TOUCHED.append(self)
        _RateSlot.rate.__set__(self, value)


LIST_METHODS = ("__setitem__", "__delitem__", "__iadd__", "append", "extend", "insert",
                "pop", "remove", "clear", "sort", "reverse")
DICT_METHODS = ("__setitem__", "__delitem__", "__ior__", "update", "clear", "pop",
                "popitem", "setdefault")
CountingList = counting(list, LIST_METHODS)
CountingDict = counting(dict, DICT_METHODS)


def set_hi_then_lo(guard):
    # Valid at every step on the shadow; lo first would fail half-way.
    guard.hi = 10
    guard.lo = 5


# (id, make, state, change or None when the object can only be read, state
# after the change). `state` reads through a guard as well as on the object.
SLOTTED = [
    ("attrs frozen", FrozenPoint, lambda o: (o.x, o.y), None, None),
    ("attrs cross-field validator", Range, lambda o: (o.lo, o.hi), set_hi_then_lo, (5, 10)),
    ("dataclass frozen slots", Rate, lambda o: o.rate, None, None),
    ("dataclass slots", Level, lambda o: (o.level, o.name),
     lambda g: setattr(g, "level", 2), (2, "main")),
    ("msgspec frozen", FrozenStruct, lambda o: o.a, None, None),
    ("msgspec", Struct, lambda o: o.a, lambda g: setattr(g, "a", 2), 2),
    ("pydantic frozen", FrozenModel, lambda o: o.a, None, None),
    ("pydantic", Model, lambda o: (o.a, "a" in o.model_fields_set),
     lambda g: setattr(g, "a", 2), (2, True)),
    ("pathlib", lambda: pathlib.Path("/srv/data/report.txt"),
     lambda o: (o.name, o.parent.name, o.as_posix()), None, None),
    ("property over a slot", ShadowedSlot, lambda o: o.rate, lambda g: setattr(g, "rate", 2), 2),
    ("list subclass", lambda: CountingList([1, 2]), list,
     lambda g: (g.append(3), g.__setitem__(0, 9)), [9, 2, 3]),
    ("dict subclass", lambda: CountingDict(a=1), lambda o: sorted(o.items()),
     lambda g: (g.update(b=2), g.pop("a")), [("b", 2)]),
]


def remove_first(guard):
    guard.remove(guard[0])


# Written back in place, like lists and dicts.
IN_PLACE = [
    ("set", lambda: {"a", "c"}, sorted, lambda g: (g.add("b"), g.discard("a")), ["b", "c"]),
    ("deque", lambda: collections.deque([1]), list,
     lambda g: (g.append(2), g.append(3), g.popleft()), [2, 3]),
    ("deque with maxlen", lambda: collections.deque([1, 2], maxlen=2),
     lambda o: (list(o), o.maxlen), lambda g: (g.append(3), g.pop()), ([2], 2)),
    ("bytearray", lambda: bytearray(b"ab"), bytes,
     lambda g: (g.extend(b"yz"), g.pop(0)), b"byz"),
    ("array", lambda: array.array("i", [1, 2]), lambda o: (o.typecode, list(o)),
     lambda g: (g.append(3), remove_first(g)), ("i", [2, 3])),
]
CASES = SLOTTED + IN_PLACE
WRITABLE = [case for case in CASES if case[3]]


def ids(cases):
    return [case[0] for case in cases]


@pytest.mark.parametrize("label, make, state, change, changed", CASES, ids=ids(CASES))
def test_read_only_run_succeeds_and_writes_nothing(label, make, state, change, changed):
    original = fresh(make)
    before = state(original)
    ctx = Ctx(obj=original)
    assert run(ctx, lambda guard: state(guard.obj)) == before
    assert ctx.obj is original and state(original) == before
    assert not touched(original)


@pytest.mark.parametrize("label, make, state, change, changed", WRITABLE, ids=ids(WRITABLE))
def test_written_run_commits_each_change_once(label, make, state, change, changed):
    original = fresh(make)
    ctx = Ctx(obj=original)
    run(ctx, lambda guard: change(guard.obj))
    assert ctx.obj is original and state(original) == changed
    if not isinstance(original, (list, dict)):  # their items go back through their methods
        assert not touched(original)


@pytest.mark.parametrize("label, make, state, change, changed", WRITABLE, ids=ids(WRITABLE))
def test_failed_run_leaves_the_object_as_it_was(label, make, state, change, changed):
    original = fresh(make)
    before = state(original)
    ctx = Ctx(obj=original)
    run_failing(ctx, lambda guard: change(guard.obj))
    assert ctx.obj is original and state(original) == before
    assert not touched(original)


def test_objects_without_attributes_or_slots_still_commit():
    when = datetime.datetime(2024, 5, 1, 12, 30)
    amount = decimal.Decimal("1.50")
    element = ElementTree.Element("item", code="7")
    ctx = Ctx(when=when, amount=amount, element=element)

    def proc(guard):
        guard.element.set("code", "8")
        return guard.when.year, guard.amount.is_signed(), guard.element.get("code")

    assert run(ctx, proc, ["when", "amount", "element"]) == (2024, False, "8")
    assert ctx.when is when and ctx.amount is amount and ctx.element is element


class Hooked(Recording):
    __slots__ = ("level", "name")

    def __init__(self, **values):
        for name, value in values.items():
            object.__setattr__(self, name, value)


class Forgetful(Hooked):
    """Its copy carries `level` only."""

    __slots__ = ()

    def __copy__(self):
        copy = Forgetful.__new__(Forgetful)
        Hooked.level.__set__(copy, self.level)
        return copy


def slots_of(obj):
    return {name: getattr(obj, name) for name in ("level", "name") if hasattr(obj, name)}


PRESENCE = [
    ("deleted by the run", lambda: Hooked(level=1, name="a"),
     lambda g: delattr(g._target, "name"), {"level": 1}),
    ("set by the run, unset before", lambda: Hooked(level=1),
     lambda g: setattr(g, "name", "b"), {"level": 1, "name": "b"}),
    ("unset on both", lambda: Hooked(level=1), lambda g: g.level, {"level": 1}),
    ("missing from the copy", lambda: Forgetful(level=1, name="a"), lambda g: g.level, {"level": 1}),
]


@pytest.mark.parametrize("label, make, body, after", PRESENCE, ids=ids(PRESENCE))
def test_slot_presence_follows_the_shadow(label, make, body, after):
    original = fresh(make)
    ctx = Ctx(obj=original)
    run(ctx, lambda guard: body(guard.obj))
    assert slots_of(original) == after
    assert not touched(original)


def test_container_written_into_an_untracked_struct_keeps_cycles_collectable():
    # msgspec leaves a struct of plain values out of the cycle collector and
    # takes it in when its own assignment stores a container.
    class Node(msgspec.Struct, weakref=True):
        link: object = None

    ctx = Ctx(obj=Node())
    run(ctx, lambda guard: setattr(guard.obj, "link", []))
    node = ctx.obj
    node.link.append(node)
    gone = weakref.ref(node)
    del node, ctx
    gc.collect()
    assert gone() is None


# ---- assignments the target refuses ------------------------------------------


@dataclasses.dataclass(frozen=True)
class FrozenRate:
    rate: int = 1


class Priced:
    __slots__ = ("price",)

    def __init__(self):
        self.price = 2

    @property
    def total(self):
        return self.price * 2


# (id, make, the refused assignment, the error type it raises)
REFUSED = [
    ("pydantic frozen field", FrozenModel, lambda g: setattr(g, "a", 2), pydantic.ValidationError),
    ("dataclass frozen field", FrozenRate, lambda g: setattr(g, "rate", 2),
     dataclasses.FrozenInstanceError),
    ("attrs frozen field", FrozenPoint, lambda g: setattr(g, "x", 2),
     attrs.exceptions.FrozenInstanceError),
    ("msgspec frozen field", FrozenStruct, lambda g: setattr(g, "a", 2), AttributeError),
    ("read-only property", Priced, lambda g: setattr(g, "total", 9), AttributeError),
    ("creation on a frozen object", FrozenRate, lambda g: setattr(g, "extra", 1),
     dataclasses.FrozenInstanceError),
    ("creation on a slotted object", Priced, lambda g: setattr(g, "extra", 1), AttributeError),
]


def fields(obj):
    return {name: getattr(obj, name) for name in ("a", "x", "y", "rate", "price", "extra")
            if hasattr(obj, name)}


def converted(failure):
    return (f"Undeclared Error Violation: Caught {type(failure).__name__}: "
            f"{type(failure).__qualname__}: {failure}")


ENDINGS = ["propagated, undeclared", "propagated, declared", "caught, run succeeds",
           "caught, run fails later"]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("label, make, refuse, error", REFUSED, ids=ids(REFUSED))
def test_refused_assignment_leaves_the_rollback_working(label, make, refuse, error, ending):
    original = fresh(make)
    before = fields(original)
    ctx = Ctx(count=0, obj=original)
    raised = []
    later = RuntimeError("later")

    def proc(guard):
        guard.count = 5
        try:
            refuse(guard.obj)
        except error as failure:
            raised.append(failure)
            if ending.startswith("propagated"):
                raise
        if ending.endswith("fails later"):
            raise later
        return "done"

    errors = [error.__name__] if ending.endswith(", declared") else []
    if ending == "caught, run succeeds":
        assert run(ctx, proc, ["count", "obj"], errors) == "done"
        assert ctx.count == 5
    else:
        with pytest.raises(Exception) as info:
            run(ctx, proc, ["count", "obj"], errors)
        cause = later if ending.endswith("fails later") else raised[0]
        if errors:
            assert info.value is cause
        else:
            assert type(info.value) is ContractViolationError
            assert info.value.args == (converted(cause),)
        assert ctx.count == 0
    assert len(raised) == 1
    assert ctx.obj is original and fields(original) == before
