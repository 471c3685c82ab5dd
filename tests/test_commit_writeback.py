"""What a successful run changed in objects that are neither lists nor dicts
(slotted objects, list and dict subclasses) reaches the context at commit,
and a failed run leaves them as they were."""

import collections
import dataclasses

import pytest

from quarl import process
from quarl_core import Engine


class Slotted:
    __slots__ = ("level", "name")

    def __init__(self):
        self.level = 1
        self.name = "main"


@dataclasses.dataclass(slots=True)
class Config:
    level: int = 1


class Both:
    __slots__ = ("level", "__dict__")

    def __init__(self):
        self.level = 1
        self.note = "a"


class Items(list):
    pass


class Ctx:
    pass


def run(ctx, body, fail=False, name="writeback"):
    @process(inputs=[], outputs=["obj"])
    def proc(guard):
        body(guard.obj)
        if fail:
            raise RuntimeError("fail after the change")

    engine = Engine(ctx)
    engine.register_process(name, proc)
    if fail:
        with pytest.raises(Exception):
            engine.execute_process(name)
    else:
        engine.execute_process(name)


def set_level(obj):
    obj.level = 2


CASES = [
    ("slotted", Slotted, set_level, lambda o: o.level == 2),
    ("slotted dataclass", Config, set_level, lambda o: o.level == 2),
    ("dict and slots", Both, lambda g: (set_level(g), setattr(g, "note", "b")), lambda o: (o.level, o.note) == (2, "b")),
    ("list subclass", lambda: Items([1, 2]), lambda g: (g.append(3), g.__setitem__(0, 9)), lambda o: o == [9, 2, 3]),
    ("OrderedDict", lambda: collections.OrderedDict(a=1), lambda g: g.update(b=2), lambda o: list(o.items()) == [("a", 1), ("b", 2)]),
    ("Counter", lambda: collections.Counter("ab"), lambda g: g.update("bb"), lambda o: o == {"a": 1, "b": 3}),
]


@pytest.mark.parametrize("label, make, change, changed", CASES, ids=[c[0] for c in CASES])
def test_commit_keeps_and_rollback_drops_the_change(label, make, change, changed):
    ctx = Ctx()
    ctx.obj = make()
    original = ctx.obj
    before = changed(original)
    run(ctx, change)
    assert ctx.obj is original and changed(original)

    ctx.obj = make()
    run(ctx, change, fail=True)
    assert changed(ctx.obj) == before


def test_slot_deleted_through_the_guard_is_deleted_in_the_original():
    ctx = Ctx()
    ctx.obj = Slotted()
    run(ctx, lambda g: delattr(g._target, "name"))
    assert not hasattr(ctx.obj, "name") and ctx.obj.level == 1


def test_object_whose_dict_lookup_raises_is_skipped_silently(capfd):
    class Opaque:
        def __init__(self):
            self.level = 1

        def __getattribute__(self, name):
            if name == "__dict__":
                raise RuntimeError("no dict for you")
            return object.__getattribute__(self, name)

        def __copy__(self):
            fresh = Opaque.__new__(Opaque)
            object.__setattr__(fresh, "level", self.level)
            return fresh

    ctx = Ctx()
    ctx.obj = Opaque()
    run(ctx, set_level)
    assert ctx.obj.level == 1
    assert capfd.readouterr().err == ""
