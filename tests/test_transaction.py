import array
import collections
import copy
import dataclasses
import gc
import sys
import threading
import weakref

import pytest

from quarl_core import Transaction


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def set_entry(tx, target, key, old):
    tx.log(key, "SET", None, old, target, key)


# ---- log -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Transaction.log() missing 2 required positional arguments: 'path' and 'op'"),
        (("p",), {}, "Transaction.log() missing 1 required positional argument: 'op'"),
        ((1, "SET"), {}, "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (("p", None), {}, "argument 'op': 'NoneType' object cannot be converted to 'PyString'"),
        (("p", "SET"), {"key": 5}, "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (("p", "SET"), {"nope": 1}, "Transaction.log() got an unexpected keyword argument 'nope'"),
        (("p", "SET"), {"path": "q"}, "Transaction.log() got multiple values for argument 'path'"),
        (
            ("p", "SET", 1, 2, 3, 4, 5),
            {},
            "Transaction.log() takes from 2 to 6 positional arguments but 7 were given",
        ),
    ],
)
def test_log_argument_errors(args, kwargs, message):
    tx = Transaction()
    with pytest.raises(TypeError) as info:
        tx.log(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^Transaction.__new__\(\) takes 0 positional arguments but 1 was given$"):
        Transaction(1)
    with pytest.raises(TypeError, match=r"^Transaction.__new__\(\) got an unexpected keyword argument 'x'$"):
        Transaction(x=1)


def test_failed_log_appends_nothing():
    tx = Transaction()
    target = Obj(x=1)
    with pytest.raises(TypeError):
        tx.log("x", "SET", None, 5, target, 7)
    tx.rollback()
    assert target.x == 1


def test_text_subclasses_are_accepted_and_surrogates_refused():
    class S(str):
        pass

    tx = Transaction()
    tx.log(S("p"), S("SET"), key=S("k"))
    with pytest.raises(UnicodeEncodeError):
        tx.log("\ud800", "SET")


# ---- get_shadow --------------------------------------------------------------


def test_shadow_is_cached_under_both_identities():
    tx = Transaction()
    original = [1, 2]
    shadow = tx.get_shadow(original)
    assert shadow == original and shadow is not original
    assert tx.get_shadow(original) is shadow
    assert tx.get_shadow(shadow) is shadow
    assert tx.get_shadow(original, "heavy_x") is shadow


def test_lock_manager_is_set_on_copies_that_accept_it():
    tx = Transaction()
    obj = Obj(a=1)
    shadow = tx.get_shadow(obj)
    assert shadow is not obj and shadow._lock_manager is None
    assert not hasattr(obj, "_lock_manager")
    tx.commit()
    assert obj._lock_manager is None
    assert not hasattr(tx.get_shadow([1]), "_lock_manager")


def test_uncopyable_object_is_its_own_shadow(capfd):
    tx = Transaction()
    lock = threading.Lock()
    assert tx.get_shadow(lock, "locks.main") is lock
    assert tx.get_shadow(threading.Lock()) is not None
    err = capfd.readouterr().err.splitlines()
    assert err[0] == (
        "[Quarl] WARNING: Cannot copy 'locks.main' (type: lock): "
        "TypeError: cannot pickle '_thread.lock' object. Using reference instead."
    )
    assert err[1].startswith("[Quarl] WARNING: Cannot copy 'unknown' (type: lock): ")


def test_copy_error_whose_text_fails():
    class BadText(Exception):
        def __str__(self):
            raise ValueError

    class Refuses:
        def __copy__(self):
            raise BadText

    tx = Transaction()
    import os

    r, w = os.pipe()
    saved = os.dup(2)
    os.dup2(w, 2)
    try:
        obj = Refuses()
        assert tx.get_shadow(obj, "p") is obj
    finally:
        os.dup2(saved, 2)
        os.close(w)
    line = os.read(r, 4096).decode()
    assert line == (
        "[Quarl] WARNING: Cannot copy 'p' (type: Refuses): "
        "test_copy_error_whose_text_fails.<locals>.BadText: <exception str() failed>. "
        "Using reference instead.\n"
    )


def test_tuple_is_its_own_shadow_silently(capfd):
    tx = Transaction()
    t = (1, 2)
    assert tx.get_shadow(t) is t
    assert capfd.readouterr().err == ""


def test_missing_copy_module_raises_and_caches_nothing(monkeypatch):
    tx = Transaction()
    original = [1]
    monkeypatch.setitem(sys.modules, "copy", None)
    with pytest.raises(ImportError):
        tx.get_shadow(original)
    monkeypatch.undo()
    assert tx.get_shadow(original) is not original


def test_get_shadow_path_argument():
    tx = Transaction()
    with pytest.raises(TypeError, match=r"^argument 'path': 'int' object cannot be converted to 'PyString'$"):
        tx.get_shadow([], 3)
    assert tx.get_shadow([1], None) == [1]


# ---- commit ----------------------------------------------------------------


def test_commit_writes_back_in_place():
    tx = Transaction()
    items, table, obj = [1, 2], {"a": 1}, Obj(a=1, keep=True)
    s_items, s_table, s_obj = tx.get_shadow(items), tx.get_shadow(table), tx.get_shadow(obj)
    s_items.append(3)
    s_table["b"] = 2
    del s_table["a"]
    s_obj.a = 2
    del s_obj.keep
    assert tx.commit() is None
    assert items == [1, 2, 3]
    assert table == {"b": 2}
    assert obj.a == 2 and obj.keep is True  # attributes only the original has stay


def test_second_commit_overwrites_changes_made_in_between():
    tx = Transaction()
    items = [1]
    tx.get_shadow(items).append(2)
    tx.commit()
    items.append(99)
    tx.commit()
    assert items == [1, 2]


class Slotted:
    __slots__ = ("level", "name")

    def __init__(self):
        self.level = 1
        self.name = "n"


class Both(Slotted):
    __slots__ = ("__dict__",)


@dataclasses.dataclass(slots=True)
class Config:
    level: int = 1


class Items(list):
    pass


class Table(dict):
    pass


def test_commit_writes_back_slots():
    tx = Transaction()
    slotted, cfg, both = Slotted(), Config(), Both()
    both.extra = "a"
    s1, s2, s3 = tx.get_shadow(slotted), tx.get_shadow(cfg), tx.get_shadow(both)
    s1.level = 2
    del s1.name
    s2.level = 5
    s3.level = 7
    s3.extra = "b"
    tx.commit()
    assert slotted.level == 2 and not hasattr(slotted, "name")
    assert cfg.level == 5
    assert both.level == 7 and both.extra == "b"


@pytest.mark.parametrize(
    "original, change, expected",
    [
        (Items([1, 2]), lambda s: s.append(3), [1, 2, 3]),
        (Table(a=1), lambda s: s.update(b=2), {"a": 1, "b": 2}),
        (collections.OrderedDict(a=1), lambda s: s.pop("a"), {}),
        (collections.Counter("aab"), lambda s: s.update("b"), {"a": 2, "b": 2}),
    ],
)
def test_commit_writes_back_items_of_subclasses(original, change, expected):
    tx = Transaction()
    kind = type(original)
    change(tx.get_shadow(original))
    tx.commit()
    assert type(original) is kind
    assert (dict(original) if isinstance(original, dict) else list(original)) == expected


def test_commit_writes_back_a_new_order_of_the_same_items():
    tx = Transaction()
    original = collections.OrderedDict(a=1, b=2)
    tx.get_shadow(original).move_to_end("a")
    tx.commit()
    assert list(original.items()) == [("b", 2), ("a", 1)]


CALLS = []


class CountingItems(list):
    def __setitem__(self, key, value):
        CALLS.append("setitem")
        super().__setitem__(key, value)


class CountingTable(dict):
    def clear(self):
        CALLS.append("clear")
        super().clear()

    def update(self, other):
        CALLS.append("update")
        super().update(other)


class CountingSlots:
    __slots__ = ("level",)

    def __setattr__(self, name, value):
        CALLS.append("setattr")
        object.__setattr__(self, name, value)


class CountingLookup:
    def __getattribute__(self, name):
        if name == "__dict__":
            CALLS.append("lookup")
        return object.__getattribute__(self, name)


def with_counting_dict():
    obj = Obj()
    obj.__dict__ = CountingTable(level=1)
    return obj


def with_level(make):
    def made():
        obj = make()
        obj.level = 1
        return obj

    return made


# A copy stands in the cache under two identities and commit meets it under
# each. Where the write runs the user's code, it is repeated, unless the
# second meeting finds the items already the shadow's; a second commit then
# writes no items at all.
@pytest.mark.parametrize(
    "make, first_commit, second_commit",
    [
        (lambda: CountingItems([1]), ["setitem"], []),
        (lambda: CountingTable(level=1), ["clear", "update"], []),
        (with_counting_dict, ["update"] * 2, ["update"] * 2),
        (with_level(CountingLookup), ["lookup"] * 4, ["lookup"] * 4),
    ],
    ids=["list subclass", "dict subclass", "dict subclass as __dict__", "__dict__ lookup"],
)
def test_commit_writes_twice_where_the_write_is_seen(make, first_commit, second_commit):
    tx = Transaction()
    original = make()
    shadow = tx.get_shadow(original)
    if isinstance(shadow, (list, dict)):
        shadow[0 if isinstance(shadow, list) else "level"] = 2
    else:
        object.__setattr__(shadow, "level", 2)
    for expected in (first_commit, second_commit):
        CALLS.clear()
        tx.commit()
        assert sorted(CALLS) == sorted(expected)


def test_commit_writes_slots_past_the_objects_setattr():
    tx = Transaction()
    original = with_level(CountingSlots)()
    shadow = tx.get_shadow(original)
    object.__setattr__(shadow, "level", 2)
    CALLS.clear()
    tx.commit()
    assert original.level == 2 and CALLS == []


class Frozen:
    __slots__ = ("level", "name")

    def __init__(self):
        Frozen.__dict__["level"].__set__(self, 1)
        Frozen.__dict__["name"].__set__(self, "n")

    def __copy__(self):
        return type(self)()

    def __setattr__(self, name, value):
        raise AttributeError("frozen")

    def __delattr__(self, name):
        raise AttributeError("frozen")


class PropertyOverSlot(Frozen):
    """A subclass whose property takes a slot's name, as some path classes do."""

    __slots__ = ()

    @property
    def level(self):
        return "from the property"


LEVEL = Frozen.__dict__["level"]
NAME = Frozen.__dict__["name"]


@pytest.mark.parametrize("kind", [Frozen, PropertyOverSlot])
def test_commit_writes_slots_through_their_descriptors(kind):
    tx = Transaction()
    unchanged, changed = kind(), kind()
    tx.get_shadow(unchanged)
    shadow = tx.get_shadow(changed)
    LEVEL.__set__(shadow, 2)
    NAME.__delete__(shadow)
    tx.commit()
    assert (LEVEL.__get__(unchanged), unchanged.name) == (1, "n")
    assert LEVEL.__get__(changed) == 2 and not hasattr(changed, "name")


def test_shadow_of_another_type_is_read_by_its_own_lookup():
    class Source:
        __slots__ = ("level",)

        def __copy__(self):
            return Obj(level=self.level + 1)

    tx = Transaction()
    original = Source()
    original.level = 1
    tx.get_shadow(original)
    tx.commit()
    assert original.level == 2


@pytest.mark.parametrize(
    "original, change, expected",
    [
        ({"a", "b"}, lambda s: (s.discard("a"), s.add("c")), {"b", "c"}),
        (collections.deque([1, 2]), lambda s: (s.popleft(), s.append(3)), collections.deque([2, 3])),
        (collections.deque([1, 2], maxlen=2), lambda s: s.append(3), collections.deque([2, 3], maxlen=2)),
        (bytearray(b"ab"), lambda s: (s.extend(b"c"), s.pop(0)), bytearray(b"bc")),
        (array.array("i", [1, 2]), lambda s: (s.append(3), s.remove(1)), array.array("i", [2, 3])),
    ],
    ids=["set", "deque", "bounded deque", "bytearray", "array"],
)
def test_commit_writes_containers_back_in_place(original, change, expected):
    tx = Transaction()
    before = copy.copy(original)
    shadow = tx.get_shadow(original)
    assert shadow is not original
    change(shadow)
    tx.commit()
    assert original == expected and type(original) is type(expected)
    if isinstance(expected, collections.deque):
        assert original.maxlen == expected.maxlen

    other = copy.copy(before)
    change(tx.get_shadow(other))
    tx.rollback()
    assert other == before


def test_container_subclasses_keep_their_contents():
    class Tags(set):
        pass

    tx = Transaction()
    original = Tags({"a"})
    original.note = "x"
    shadow = tx.get_shadow(original)
    shadow.add("b")
    shadow.note = "y"
    tx.commit()
    assert original == {"a"} and original.note == "y"


def test_object_without_dict_lookup_is_skipped_silently(capfd):
    class NoDict:
        def __getattribute__(self, name):
            if name == "__dict__":
                raise RuntimeError("no")
            return object.__getattribute__(self, name)

    tx = Transaction()
    obj = NoDict()
    tx.get_shadow(obj)
    tx.commit()
    assert capfd.readouterr().err == ""


def test_failed_write_back_raises():
    class Frozen(list):
        def __setitem__(self, key, value):
            raise RuntimeError("refused")

    tx = Transaction()
    original = Frozen([1])
    tx.get_shadow(original).append(2)
    with pytest.raises(RuntimeError, match="refused"):
        tx.commit()


# ---- rollback ----------------------------------------------------------------


def test_rollback_restores_newest_first_and_empties():
    tx = Transaction()
    target = Obj(x=0)
    set_entry(tx, target, "x", 0)
    target.x = 1
    set_entry(tx, target, "x", 1)
    target.x = 2
    shadow = tx.get_shadow([1])
    assert tx.rollback() is None
    assert target.x == 0
    assert tx.get_shadow(shadow) is not shadow  # the cache was emptied
    target.x = 9
    tx.rollback()
    assert target.x == 9  # the log was emptied


def picky_class():
    """A fresh class whose instances refuse to be set to "bad" while its
    `fail` is true."""

    class Picky:
        fail = True

        def __setattr__(self, name, value):
            if Picky.fail and value == "bad":
                raise RuntimeError("refused")
            object.__setattr__(self, name, value)

    return Picky


# Lengths around the log's block boundaries, and one of many blocks.
@pytest.mark.parametrize("length", [8, 9, 25, 3000])
def test_long_log_rolls_back_newest_first_and_stops_where_it_failed(length):
    Picky = picky_class()
    tx = Transaction()
    target, picky = Obj(x=None), Picky()
    middle = length // 2
    for i in range(length):
        set_entry(tx, target, "x", i)
        if i == middle:
            set_entry(tx, picky, "p", "bad")
    target.x = "last"
    with pytest.raises(RuntimeError):
        tx.rollback()
    assert target.x == middle + 1  # undone down to the entry after the failing one
    Picky.fail = False
    target.x = "again"
    tx.rollback()
    assert target.x == 0 and picky.p == "bad"
    set_entry(tx, target, "x", "fresh")
    tx.rollback()
    assert target.x == "fresh"


@pytest.mark.parametrize(
    "op, old, key",
    [("set", 5, "x"), ("SET_ITEM", 5, "x"), ("SET", None, "x"), ("SET", 5, None), ("APPEND", 5, "x")],
)
def test_rollback_skips_entries_that_are_not_undoable(op, old, key):
    tx = Transaction()
    target = Obj(x=1)
    tx.log("x", op, None, old, target, key)
    tx.rollback()
    assert target.x == 1


def test_failed_rollback_keeps_log_and_cache():
    Picky = picky_class()
    tx = Transaction()
    good, picky = Obj(a=0), Picky()
    set_entry(tx, good, "a", "old")
    set_entry(tx, picky, "b", "bad")
    set_entry(tx, good, "c", "old")
    with pytest.raises(RuntimeError):
        tx.rollback()
    assert good.c == "old" and good.a == 0
    Picky.fail = False
    good.c = "new"
    tx.rollback()
    assert good.c == "old" and good.a == "old" and picky.b == "bad"


def test_commit_then_rollback():
    tx = Transaction()
    target, items = Obj(x=1), [1]
    set_entry(tx, target, "x", 1)
    target.x = 2
    tx.get_shadow(items).append(2)
    tx.commit()
    tx.rollback()
    assert target.x == 1 and items == [1, 2]
    tx.commit()
    assert items == [1, 2]


# ---- borrowing and cycles ------------------------------------------------------


def test_copy_hook_calling_back_into_the_transaction(capfd):
    tx = Transaction()
    seen = []

    class Hook:
        def __copy__(self):
            try:
                tx.log("p", "SET")
            except RuntimeError as exc:
                seen.append(str(exc))
                raise

    obj = Hook()
    assert tx.get_shadow(obj, "p") is obj
    assert seen == ["Already borrowed"]
    assert "RuntimeError: Already borrowed. Using reference instead." in capfd.readouterr().err
    tx.log("p", "SET")  # usable again afterwards


def test_setattr_hook_during_rollback_cannot_reenter():
    tx = Transaction()
    seen = []

    class Hook:
        def __setattr__(self, name, value):
            for call in (tx.commit, tx.rollback, lambda: tx.get_shadow([])):
                try:
                    call()
                except RuntimeError as exc:
                    seen.append(str(exc))
            object.__setattr__(self, name, value)

    set_entry(tx, Hook(), "x", 1)
    tx.rollback()
    assert seen == ["Already borrowed"] * 3


def test_cycle_through_a_transaction_is_collected():
    class Holder:
        pass

    holder = Holder()
    tx = Transaction()
    holder.tx = tx
    tx.log("p", "SET", holder, holder, holder, "k")
    tx.get_shadow(holder)
    probe = weakref.ref(holder)
    del holder, tx
    gc.collect()
    assert probe() is None
