"""Reads through a ContextGuard: the lookup order, permission checks and the wrapping table."""

import enum
import gc
import sys
import weakref

import pytest

from quarl_core import ContextGuard, FrozenDict, FrozenList, TrackedDict, TrackedList, Transaction
from views_support import HookedList


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def method(self):
        return self


class Callable:
    def __call__(self):
        return 1


class Color(enum.Enum):
    RED = 1


class IntSub(int):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Foreign:
    pass


# A type that is no list but calls itself one.
Foreign.__name__ = Foreign.__qualname__ = "list"


class CopyReadsThroughGuard:
    """Reads a list through `guard` while the transaction is making a shadow of it."""

    guard = None

    def __copy__(self):
        return type(self).guard.items


def read_during_copy(guard, ctx):
    CopyReadsThroughGuard.guard = guard
    ctx.hooked = CopyReadsThroughGuard()
    return guard.hooked


@pytest.fixture
def tx():
    return Transaction()


def frozen(ctx, tx, *inputs):
    return ContextGuard(ctx, list(inputs), [], tx)


# ---- the wrapping table ----------------------------------------------------


def plain_function():
    return 1


UNCHANGED = [5, "text", True, 1.5, None, plain_function, Obj, Callable(), print]


@pytest.mark.parametrize("value", UNCHANGED, ids=repr)
def test_plain_values_and_callables_are_handed_out_unchanged(tx, value):
    ctx = Obj(v=value)
    assert ContextGuard(ctx, ["v"], [], tx).v is value


def test_bound_method_acts_on_the_target_itself(tx):
    ctx = Obj()
    method = ContextGuard(ctx, ["method"], [], tx).method
    assert method() is ctx


NESTED = [
    (1, 2),
    {1, 2},
    frozenset({1}),
    b"bytes",
    1 + 2j,
    Color.RED,
    Obj(a=1),
    IntSub(3),
    ListSub([1]),
    DictSub(a=1),
]


@pytest.mark.parametrize("value", NESTED, ids=lambda v: type(v).__name__)
def test_other_objects_come_back_as_nested_guards(tx, value):
    ctx = Obj(v=value)
    nested = ContextGuard(ctx, ["v"], [], tx).v
    assert type(nested) is ContextGuard
    assert nested._target is tx.get_shadow(value)


@pytest.mark.parametrize(
    "value, inputs, outputs, view",
    [
        ([1, 2], ["v"], [], FrozenList),
        ([1, 2], [], ["v"], TrackedList),
        ({"a": 1}, ["v"], [], FrozenDict),
        ({"a": 1}, [], ["v"], TrackedDict),
        ({"level": 1}, [], ["v.level"], TrackedDict),  # v is an ancestor of an output
        ([1], ["v"], ["v[0]"], FrozenList),  # an output element does not cover its list
    ],
)
def test_lists_and_dicts_become_views_over_their_shadow(tx, value, inputs, outputs, view):
    ctx = Obj(v=value)
    handed = ContextGuard(ctx, inputs, outputs, tx).v
    assert type(handed) is view
    shadow = tx.get_shadow(value)
    assert shadow is not value and shadow == value
    key = 0 if isinstance(value, list) else next(iter(value))
    shadow[key] = "changed"
    assert handed[key] == "changed"
    assert value[key] != "changed"


def test_tracked_view_changes_the_shadow_until_commit(tx):
    items = [1, 2, 3]
    ctx = Obj(items=items)
    view = ContextGuard(ctx, [], ["items"], tx).items
    view[0] = 99
    assert items == [1, 2, 3]
    tx.commit()
    assert ctx.items is items and items == [99, 2, 3]


def test_tracked_dict_of_an_ancestor_path_writes_any_key(tx):
    cfg = {"level": 1}
    ctx = Obj(cfg=cfg)
    view = ContextGuard(ctx, [], ["cfg.level"], tx).cfg
    view["other"] = 2
    assert tx.get_shadow(cfg) == {"level": 1, "other": 2}
    assert cfg == {"level": 1}
    tx.commit()
    assert cfg == {"level": 1, "other": 2}


def test_two_reads_share_one_shadow(tx):
    ctx = Obj(items=[1])
    g = ContextGuard(ctx, [], ["items"], tx)
    first, second = g.items, g.items
    assert first is not second
    first[0] = 7
    assert second[0] == 7


def test_read_only_access_still_makes_a_shadow(tx):
    items = [1]
    ctx = Obj(items=items)
    view = frozen(ctx, tx, "items").items
    assert type(view) is FrozenList
    assert tx.get_shadow(items) is not items
    with pytest.raises(TypeError):
        view[0] = 2


def test_foreign_type_named_list_is_refused_after_its_shadow(tx):
    odd = Foreign()
    ctx = Obj(v=odd)
    with pytest.raises(TypeError) as info:
        frozen(ctx, tx, "v").v
    assert str(info.value) == "'list' object cannot be converted to 'PyList'"
    assert tx.get_shadow(odd) is not odd  # the shadow was requested first


class NameText(str):
    pass


def named(name):
    cls = type("Named", (), {})
    cls.__name__ = name
    return cls()


# Foreign types go by their exact name: a built-in value's name hands the
# object out as it is, a near miss makes a nested guard.
@pytest.mark.parametrize("name", ["int", "str", "bool", "float", "NoneType"])
def test_foreign_type_named_like_a_plain_value_is_handed_out_unchanged(tx, name):
    odd = named(name)
    assert frozen(Obj(v=odd), tx, "v").v is odd


@pytest.mark.parametrize("name", ["lis", "lists", "List", "dic", "floats", "NoneTyp", "l\u00efst", ""])
def test_foreign_type_with_a_near_name_is_a_nested_guard(tx, name):
    assert type(frozen(Obj(v=named(name)), tx, "v").v) is ContextGuard


def test_type_name_held_in_a_str_subclass_counts_by_its_text(tx):
    with pytest.raises(TypeError, match=r"cannot be converted to 'PyDict'$"):
        frozen(Obj(v=named(NameText("dict"))), tx, "v").v


def test_tuple_gives_nested_guard_over_itself_with_element_paths(tx):
    t = (Obj(a=1), 2)
    ctx = Obj(t=t)
    nested = ContextGuard(ctx, ["t[1]", "t.x"], [], tx).t
    assert nested._target is t
    assert nested[1] == 2
    with pytest.raises(PermissionError, match=r"^Illegal Read: 't\[0\]'$"):
        nested[0]


def test_nested_guard_copies_flags_and_lists(tx):
    ctx = Obj(cfg=Obj(level=1, _secret=2, other=3))
    g = ContextGuard(ctx, ["cfg.level"], [], tx, strict_mode=True)
    cfg = g.cfg
    assert cfg.level == 1
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'cfg.other'$"):
        cfg.other
    with pytest.raises(PermissionError, match=r"denied in Strict Mode$"):
        cfg._secret
    assert cfg._target is tx.get_shadow(ctx.cfg)


def test_admin_guard_hands_out_tracked_views_and_admin_guards(tx):
    ctx = Obj(items=[1], d={}, sub=Obj(deep=[2]), _x=1)
    g = ContextGuard(ctx, [], [], tx, is_admin=True, strict_mode=True)
    assert type(g.items) is TrackedList
    assert type(g.d) is TrackedDict
    assert type(g.sub.deep) is TrackedList
    with pytest.raises(PermissionError) as info:
        g._x
    assert str(info.value) == "Access to private attribute '_x' denied in Strict Mode"


def test_heavy_zone_path_wraps_the_original(tx, capfd):
    blob = [1, 2]
    ctx = Obj(heavy_blob=blob)
    view = ContextGuard(ctx, [], ["heavy_blob"], tx).heavy_blob
    assert type(view) is TrackedList
    view[0] = 5
    assert blob == [5, 2]
    assert "[Quarl] HEAVY zone: skipping shadow copy for 'heavy_blob'\n" in capfd.readouterr().err


def test_heavy_zone_is_the_last_segment_of_the_full_path(tx, capfd):
    inner = [1]
    ctx = Obj(cfg=Obj(heavy_rows=inner))
    g = ContextGuard(ctx, ["cfg"], [], tx)
    g.cfg.heavy_rows
    assert "skipping shadow copy for 'cfg.heavy_rows'" in capfd.readouterr().err
    assert tx.get_shadow(inner) is inner


# ---- attribute reads -------------------------------------------------------


def test_guard_own_attributes_win(tx):
    ctx = Obj(__doc__="target doc")
    ctx.__dict__["__class__"] = "fake"
    g = ContextGuard(ctx, [], [], tx, strict_mode=True)
    assert g._target is ctx
    assert g.__class__ is ContextGuard
    assert g.__doc__ == ""
    assert g.__getitem__.__self__ is g


def test_dict_attribute_goes_to_the_target(tx):
    ctx = Obj(a=1)
    assert ContextGuard(ctx, [], [], tx).__dict__ is ctx.__dict__
    with pytest.raises(PermissionError, match=r"^Access to private attribute '__dict__' denied"):
        ContextGuard(ctx, [], [], tx, strict_mode=True).__dict__


def test_underscore_names_outside_strict_mode_are_raw_and_unchecked(tx):
    raw = [1]
    ctx = Obj(_x=raw)
    assert ContextGuard(ctx, [], [], tx)._x is raw
    with pytest.raises(AttributeError):
        ContextGuard(ctx, [], [], tx)._missing


def test_undeclared_attribute_is_refused_before_the_target_is_asked(tx):
    asked = []

    class Spy:
        def __getattr__(self, name):
            asked.append(name)
            return 1

    g = ContextGuard(Spy(), ["a"], [], tx)
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'b'$"):
        g.b
    assert asked == []
    assert g.a == 1 and asked == ["a"]


def test_declared_missing_attribute_raises_the_targets_error(tx):
    with pytest.raises(AttributeError, match="missing"):
        ContextGuard(Obj(), ["missing"], [], tx).missing


def test_empty_name_is_checked_like_any_other(tx):
    class AnyName:
        def __getattr__(self, name):
            return "got"

    assert getattr(ContextGuard(AnyName(), [""], [], tx), "") == "got"
    with pytest.raises(PermissionError, match=r"^Illegal Read: ''$"):
        getattr(ContextGuard(AnyName(), ["a"], [], tx), "")


# ---- item reads ------------------------------------------------------------


def test_item_read_on_a_dict_target(tx):
    ctx = {"k": 1}
    g = ContextGuard(ctx, ["k"], [], tx)
    assert g["k"] == 1
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'missing'$"):
        g["missing"]
    with pytest.raises(AttributeError, match="'dict' object has no attribute 'missing'"):
        ContextGuard(ctx, ["missing"], [], tx)["missing"]


def test_text_key_falls_back_to_the_attribute_read(tx):
    ctx = Obj(x=3)
    assert ContextGuard(ctx, ["x"], [], tx)["x"] == 3


def test_item_read_on_a_list_target(tx):
    calls = []

    class Seq:
        def __getitem__(self, index):
            calls.append(index)
            if index > 2:
                raise IndexError("seq index out of range")
            return index * 10

    g = ContextGuard(Seq(), ["[0]"], [], tx)
    assert g[0] == 0
    with pytest.raises(PermissionError, match=r"^Illegal Read: '\[1\]'$"):
        g[1]
    calls.clear()
    with pytest.raises(IndexError, match="seq index out of range"):
        g[5]
    assert calls == [5, 5]  # asked twice, the second error raised


def test_item_read_fetches_before_checking(tx):
    fetched = []

    class Seq:
        def __getitem__(self, index):
            fetched.append(index)
            return index

    with pytest.raises(PermissionError):
        ContextGuard(Seq(), [], [], tx)[4]
    assert fetched == [4]


def test_text_key_that_cannot_be_encoded_is_looked_up_twice(tx):
    calls = []

    class Strict:
        def __getitem__(self, key):
            calls.append(key)
            raise KeyError(key)

    with pytest.raises(KeyError):
        ContextGuard(Strict(), [], [], tx)["\ud800"]
    assert len(calls) == 2


def test_item_read_wraps_lists(tx):
    ctx = {"rows": [1, 2]}
    view = ContextGuard(ctx, [], ["rows"], tx)["rows"]
    assert type(view) is TrackedList
    assert tx.get_shadow(ctx["rows"]) is not ctx["rows"]


@pytest.mark.parametrize("replacement", [["r"], None], ids=["replaced", "removed"])
@pytest.mark.parametrize("as_item", [False, True], ids=["attribute", "item"])
def test_a_copy_hook_that_replaces_the_value_read_leaves_the_target_as_it_left_it(tx, as_item, replacement):
    original = HookedList([1])
    ctx = {"rows": original} if as_item else Obj(rows=original)
    entries = ctx if as_item else ctx.__dict__

    def change():
        if replacement is None:
            del entries["rows"]
        else:
            entries["rows"] = replacement

    original.hook = change
    guard = ContextGuard(ctx, [], ["rows"], tx)
    view = guard["rows"] if as_item else guard.rows
    view.append(2)
    tx.commit()
    assert entries == ({} if replacement is None else {"rows": ["r"]})
    assert original == [1, 2]


# ---- membership and iteration ----------------------------------------------


def test_membership_and_iteration_are_unchecked_and_raw(tx):
    inner = [1]
    ctx = {"k": inner}
    g = ContextGuard(ctx, [], [], tx)
    assert "k" in g and "z" not in g
    assert [*iter(g)] == ["k"]
    seq = [inner]
    assert next(iter(ContextGuard(seq, [], [], tx))) is inner


def test_iteration_calls_iter_by_name(tx):
    class OnlyGetitem:
        def __getitem__(self, i):
            return i

    with pytest.raises(AttributeError, match="__iter__"):
        iter(ContextGuard(OnlyGetitem(), [], [], tx))

    class InstanceIter:
        pass

    target = InstanceIter()
    target.__iter__ = lambda: iter([7])
    assert [*ContextGuard(target, [], [], tx)] == [7]


def test_membership_errors_pass(tx):
    class Bad:
        def __contains__(self, key):
            raise ValueError("bad contains")

    with pytest.raises(ValueError, match="bad contains"):
        1 in ContextGuard(Bad(), [], [], tx)


# ---- the transaction taken -------------------------------------------------


def test_read_while_the_transaction_makes_a_shadow_is_an_internal_failure(tx, capfd):
    ctx = Obj(items=[1])
    g = ContextGuard(ctx, ["items", "hooked"], [], tx)
    with pytest.raises(BaseException) as info:
        read_during_copy(g, ctx)
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("Already borrowed")
    assert "WARNING: Cannot copy" not in capfd.readouterr().err
    # Nothing was cached for either object: both are copied on the next request.
    assert tx.get_shadow(ctx.items) is not ctx.items


def test_internal_failure_from_item_lookup_skips_the_fallback(tx):
    ctx = Obj(items=[1])
    g = ContextGuard(ctx, ["items", "hooked"], [], tx)
    with pytest.raises(BaseException) as info:
        read_during_copy(g, ctx)
    failure = type(info.value)

    class Raises:
        x = 1

        def __getitem__(self, key):
            raise failure("from the target")

    with pytest.raises(failure, match="from the target"):
        ContextGuard(Raises(), ["x"], [], tx)["x"]


# ---- cycles ----------------------------------------------------------------


def test_cycle_through_a_guard_is_collected():
    ctx = Obj()
    tx = Transaction()
    ctx.guard = ContextGuard(ctx, [], [], tx)
    probe = weakref.ref(ctx)
    del ctx
    gc.collect()
    assert probe() is None


def test_cycle_through_a_nested_guard_and_its_transaction_is_collected():
    ctx = Obj(sub=Obj())
    tx = Transaction()
    nested = ContextGuard(ctx, ["sub"], [], tx).sub
    nested._target.back = nested  # shadow -> guard -> shadow, and tx -> shadow
    probe = weakref.ref(ctx.sub)
    shadow_probe = weakref.ref(nested._target)
    del ctx, tx, nested
    gc.collect()
    assert probe() is None and shadow_probe() is None
