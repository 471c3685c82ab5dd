"""Writes through a ContextGuard, observed through the target, rollback and commit."""

import sys

import pytest

from quarl_core import ContextGuard, Transaction


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


MISSING = object()


@pytest.fixture
def tx():
    return Transaction()


def failure_type():
    """The module's internal-failure exception type, provoked once."""
    tx = Transaction()
    ctx = Obj(items=[1])
    g = ContextGuard(ctx, ["items", "hook"], [], tx)

    class Hook:
        def __copy__(self):
            return g.items

    ctx.hook = Hook()
    try:
        g.hook
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no internal failure")


# ---- attribute assignment ----------------------------------------------------


def test_assignment_takes_effect_at_once_and_rollback_restores(tx):
    ctx = Obj(x=0)
    g = ContextGuard(ctx, [], ["x"], tx)
    g.x = 1
    assert ctx.x == 1
    g.x = 2
    tx.rollback()
    assert ctx.x == 0  # newest first: the oldest previous value is assigned last


def test_previous_none_is_restored(tx):
    ctx = Obj(x=None)
    g = ContextGuard(ctx, [], ["x"], tx)
    g.x = 5
    tx.rollback()
    assert ctx.x is None


def test_rollback_removes_an_attribute_the_run_created(tx):
    ctx = Obj()
    g = ContextGuard(ctx, [], ["fresh"], tx)
    g.fresh = 1
    g.fresh = 2
    assert ctx.fresh == 2
    tx.rollback()
    assert not hasattr(ctx, "fresh")


def test_rollback_of_a_created_attribute_tolerates_it_being_gone(tx):
    ctx = Obj()
    ContextGuard(ctx, [], ["fresh"], tx).fresh = 1
    del ctx.fresh
    tx.rollback()
    assert not hasattr(ctx, "fresh")


def test_old_value_lookup_error_is_not_a_creation(tx):
    class Flaky:
        @property
        def p(self):
            raise ValueError("unreadable")

        @p.setter
        def p(self, value):
            self.__dict__["set_to"] = value

    ctx = Flaky()
    ContextGuard(ctx, [], ["p"], tx).p = 3
    assert ctx.set_to == 3
    tx.rollback()  # no old value, not created: nothing to undo
    assert ctx.set_to == 3


@pytest.mark.parametrize(
    "outputs, name, allowed",
    [
        (["a.b"], "a", True),  # ancestor of a declared output
        (["a"], "a", True),
        (["a"], "b", False),
        ([], "a", False),
    ],
)
def test_write_check(tx, outputs, name, allowed):
    ctx = Obj(a=0, b=0)
    g = ContextGuard(ctx, ["a", "b"], outputs, tx)
    if allowed:
        setattr(g, name, 1)
        assert getattr(ctx, name) == 1
        return
    with pytest.raises(PermissionError) as info:
        setattr(g, name, 1)
    assert str(info.value) == f"Illegal Write: '{name}'"
    assert getattr(ctx, name) == 0


def test_refused_write_looks_nothing_up(tx):
    looked = []

    class Spy:
        def __getattr__(self, name):
            looked.append(name)
            raise AttributeError(name)

    value = Spy()
    with pytest.raises(PermissionError):
        ContextGuard(Obj(), [], [], tx).x = value
    assert looked == []


def test_nested_guard_writes_the_shadow_until_commit(tx):
    cfg = Obj(level=1)
    ctx = Obj(cfg=cfg)
    nested = ContextGuard(ctx, [], ["cfg"], tx).cfg
    nested.level = 5
    assert cfg.level == 1
    assert nested._target.level == 5
    tx.commit()
    assert ctx.cfg is cfg and cfg.level == 5


def test_nested_guard_write_is_discarded_by_rollback(tx):
    cfg = Obj(level=1)
    ctx = Obj(cfg=cfg)
    ContextGuard(ctx, [], ["cfg.level"], tx).cfg.level = 5
    tx.rollback()
    tx.commit()
    assert cfg.level == 1


def test_nested_write_path(tx):
    ctx = Obj(cfg=Obj(level=1))
    nested = ContextGuard(ctx, [], ["cfg.level"], tx).cfg
    with pytest.raises(PermissionError, match=r"^Illegal Write: 'cfg.other'$"):
        nested.other = 1


def test_heavy_names_are_not_logged(tx):
    ctx = Obj(heavy_blob=0, blob=0)
    g = ContextGuard(ctx, [], ["heavy_blob", "blob"], tx)
    g.heavy_blob = 1
    g.blob = 1
    tx.rollback()
    assert ctx.heavy_blob == 1 and ctx.blob == 0
    g["heavy_blob"] = 2  # an attribute assignment of heavy_blob
    tx.rollback()
    assert ctx.heavy_blob == 2


def test_heavy_rule_looks_at_the_name_not_the_path(tx):
    inner = Obj(x=0)
    ctx = Obj(heavy_obj=inner)
    nested = ContextGuard(ctx, [], ["heavy_obj"], tx).heavy_obj
    assert nested._target is inner  # Heavy path: the original itself
    nested.x = 1
    assert inner.x == 1
    tx.rollback()
    assert inner.x == 0  # the name x is not Heavy, so it was logged


@pytest.mark.parametrize("name", ["_note", "__dunder__"])
def test_strict_mode_writes_underscore_names(tx, name):
    ctx = Obj(**{name: 0})
    g = ContextGuard(ctx, [], [name], tx, strict_mode=True)
    setattr(g, name, 1)
    assert getattr(ctx, name) == 1
    tx.rollback()
    assert getattr(ctx, name) == 0


def test_assigning_target_on_an_admin_guard(tx):
    ctx = Obj()
    g = ContextGuard(ctx, [], [], tx, is_admin=True)
    g._target = "x"
    assert ctx._target == "x"
    assert g._target is ctx


def test_target_error_is_raised_and_rollback_passes_over_the_refused_assignment(tx):
    seen = []

    class Guarded:
        def __init__(self):
            self.__dict__["_p"] = "old"

        @property
        def p(self):
            return self._p

        @p.setter
        def p(self, value):
            seen.append(value)
            if value == "bad":
                raise ValueError("refused")
            self.__dict__["_p"] = value

    ctx = Guarded()
    guard = ContextGuard(ctx, [], ["p"], tx)
    guard.p = "good"
    with pytest.raises(ValueError, match="refused"):
        guard.p = "bad"
    tx.rollback()
    # The refused assignment is not undone; the one before it is.
    assert seen == ["good", "bad", "old"] and ctx.p == "old"


def test_refusal_after_the_log_was_emptied_marks_no_later_entry(tx):
    other = Obj(x=0)

    class Refusing:
        @property
        def p(self):
            return "old"

        @p.setter
        def p(self, value):
            if value == "old":
                return  # the rollback below, undoing this very assignment
            # The log is emptied and a new entry takes the refused one's place.
            tx.rollback()
            ContextGuard(other, [], ["x"], tx).x = 1
            raise ValueError("refused")

    with pytest.raises(ValueError, match="refused"):
        ContextGuard(Refusing(), [], ["p"], tx).p = "new"
    tx.rollback()
    assert other.x == 0


# ---- the stored value --------------------------------------------------------


class WithData:
    def __init__(self, data):
        self._data = data


class BadTarget:
    def __init__(self, data):
        self._data = data

    @property
    def _target(self):
        raise ValueError("no target")


class Both:
    _target = "the target"
    _data = "the data"


def test_assigning_a_guard_stores_its_target(tx):
    ctx = Obj(x=0)
    other = Obj()
    g = ContextGuard(ctx, [], ["x"], tx)
    g.x = ContextGuard(other, [], [], tx)
    assert ctx.x is other


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: WithData("d"), "d"),
        (lambda: BadTarget("d"), "d"),
        (lambda: Both(), "the target"),
        (lambda: 7, 7),
        (lambda: "s", "s"),
    ],
)
def test_unwrapping(tx, make, expected):
    ctx = Obj(x=0)
    g = ContextGuard(ctx, [], ["x"], tx)
    g.x = make()
    assert ctx.x == expected


def test_assigning_a_view_stores_the_view(tx):
    ctx = Obj(items=[1], x=0)
    g = ContextGuard(ctx, [], ["items", "x"], tx)
    view = g.items
    g.x = view
    assert ctx.x is view


def test_item_assignment_unwraps_too(tx):
    target = [0]
    ContextGuard(target, [], ["[0]"], tx)[0] = WithData("d")
    assert target == ["d"]


# ---- item assignment ---------------------------------------------------------


def test_text_key_assigns_the_attribute(tx):
    ctx = Obj(x=0)
    g = ContextGuard(ctx, [], ["x"], tx)
    g["x"] = 4
    assert ctx.x == 4
    tx.rollback()
    assert ctx.x == 0


def test_text_key_on_a_dict_target_raises_after_logging(tx):
    d = {"x": 1}
    with pytest.raises(AttributeError):
        ContextGuard(d, [], ["x"], tx)["x"] = 2
    assert d == {"x": 1}
    tx.rollback()  # the entry's undo finds no attribute to remove
    assert d == {"x": 1}


def test_list_item_assignment_is_not_undone(tx):
    items = ["a", "b", "c"]
    g = ContextGuard(items, [], ["[0]"], tx)
    g[0] = "new"
    assert items[0] == "new"
    tx.rollback()
    assert items[0] == "new"
    with pytest.raises(PermissionError, match=r"^Illegal Write: '\[1\]'$"):
        g[1] = "x"
    with pytest.raises(PermissionError, match=r"^Illegal Write: '\[1\]'$"):
        g[True] = "x"
    assert items == ["new", "b", "c"]


def test_out_of_range_item_raises_the_targets_error(tx):
    items = [1, 2, 3]
    with pytest.raises(IndexError):
        ContextGuard(items, [], ["[10]"], tx)[10] = 1


def test_item_paths_for_writes(tx):
    class Sink:
        def __setitem__(self, key, value):
            pass

    holder = Obj(s=Sink())
    nested = ContextGuard(holder, [], ["s.zz"], tx).s
    for key, path in [(1.5, "s.1.5"), ((1, 2), "s.(1, 2)"), (None, "s.None"), (3, "s[3]")]:
        with pytest.raises(PermissionError) as info:
            nested[key] = 1
        assert str(info.value) == f"Illegal Write: '{path}'"


def test_dict_item_assignment_with_other_keys(tx):
    d = {}
    g = ContextGuard(d, [], ["5", "(1, 2)"], tx)
    g[(1, 2)] = "tuple"
    with pytest.raises(PermissionError, match=r"^Illegal Write: '\[5\]'$"):
        g[5] = "int"
    assert d == {(1, 2): "tuple"}


# ---- deletion ----------------------------------------------------------------


def test_deletion_is_always_refused(tx):
    ctx = Obj(x=1)
    g = ContextGuard(ctx, [], ["x"], tx, is_admin=True)
    with pytest.raises(AttributeError) as info:
        del g.x
    assert str(info.value) == "can't delete attribute"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del ContextGuard(ctx, [], [], tx).undeclared
    with pytest.raises(NotImplementedError) as info:
        del g["x"]
    assert str(info.value) == "can't delete item"
    assert ctx.x == 1
    tx.rollback()
    assert ctx.x == 1


# ---- names -------------------------------------------------------------------


def test_setattr_called_directly_with_a_non_text_name(tx):
    g = ContextGuard(Obj(), [], [], tx, is_admin=True)
    with pytest.raises(TypeError) as info:
        ContextGuard.__setattr__(g, 1, 2)
    assert str(info.value) == "argument 'name': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(UnicodeEncodeError):
        setattr(g, "\ud800", 1)


# ---- order of lookups --------------------------------------------------------


def test_order_of_lookups_and_effects(tx):
    events = []

    class Target:
        def __getattr__(self, name):
            events.append("old " + name)
            return "before"

        def __setattr__(self, name, value):
            events.append("set " + name)

        def __getitem__(self, key):
            events.append("old item")
            return "before"

        def __setitem__(self, key, value):
            events.append("set item")

    class Value:
        def __getattr__(self, name):
            events.append("unwrap " + name)
            raise AttributeError(name)

    g = ContextGuard(Target(), [], ["a", "[0]"], tx)
    g.a = Value()
    assert events == ["old a", "unwrap _target", "unwrap _data", "set a"]
    events.clear()
    g[0] = Value()
    assert events == ["unwrap _target", "unwrap _data", "old item", "set item"]


# ---- the transaction taken ---------------------------------------------------


def test_write_while_the_transaction_copies_is_an_internal_failure(tx):
    ctx = Obj(x=0)
    g = ContextGuard(ctx, [], ["x"], tx)

    class Hook:
        def __copy__(self):
            g.x = 1
            return self

    with pytest.raises(BaseException) as info:
        tx.get_shadow(Hook())
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "Already borrowed"
    assert ctx.x == 0


def test_key_text_is_taken_while_the_transaction_is_held(tx):
    items = [0]
    ctx = Obj(rows=[1])
    reader = ContextGuard(ctx, ["rows"], [], tx)

    class Key:
        def __index__(self):
            return 0

        def __str__(self):
            reader.rows  # needs a shadow, and the transaction is held
            return "key"

    with pytest.raises(failure_type()):
        ContextGuard(items, [], ["[0]"], tx)[Key()] = "new"
    assert items == [0]


def test_unprintable_key_still_logs(tx, monkeypatch):
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: hooked.append(u))

    class Key:
        def __index__(self):
            return 0

        def __str__(self):
            tx.log("p", "OP")  # the transaction is held: RuntimeError
            return "key"

    items = [0]
    ContextGuard(items, [], ["[0]"], tx)[Key()] = "new"
    assert items == ["new"]
    assert len(hooked) == 1 and str(hooked[0].exc_value) == "Already borrowed"


def test_internal_failure_from_old_value_lookup_stops_the_write(tx):
    failure = failure_type()

    class Target:
        def __getattr__(self, name):
            raise failure("lookup")

    ctx = Target()
    with pytest.raises(failure, match="lookup"):
        ContextGuard(ctx, [], ["x"], tx).x = 1
    assert "x" not in ctx.__dict__
