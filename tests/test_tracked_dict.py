import copy
import gc
import inspect
import weakref

import pytest

from quarl_core import TrackedDict, TrackedList, Transaction
from views_support import assert_internal_failure, logged, unraisable, while_taken  # noqa: F401


class Plain:
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


K = type("K", (Unprintable,), {})


def path_of(view):
    return view.__getstate__()[2]


def holds(tx, obj):
    return any(item is obj for item in logged(tx))


# ---- construction and surface ----------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (({},), "TrackedDict.__new__() missing 2 required positional arguments: 'tx' and 'path'"),
        (({}, "tx"), "TrackedDict.__new__() missing 1 required positional argument: 'path'"),
        (([], "tx", 1), "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        (({}, "tx", 1), "argument 'tx': 'str' object cannot be converted to 'Transaction'"),
        (({}, None, "p"), "argument 'tx': 'NoneType' object cannot be converted to 'Transaction'"),
        (({}, Transaction(), 1), "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (({}, Transaction(), "p", 4), "TrackedDict.__new__() takes 3 positional arguments but 4 were given"),
    ],
)
def test_constructor_errors(args, message):
    with pytest.raises(TypeError) as info:
        TrackedDict(*args)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_constructor_accepts_keywords_and_any_text():
    class D(dict):
        pass

    view = TrackedDict(path="", tx=Transaction(), data=D())
    assert path_of(view) == ""
    with pytest.raises(UnicodeEncodeError):
        TrackedDict({}, Transaction(), "\ud800")


def test_signatures():
    assert TrackedDict.__text_signature__ == "(data, tx, path)"
    expected = {
        "__getnewargs__": "(self, /)",
        "items": "(self, /)",
        "keys": "(self, /)",
        "values": "(self, /)",
        "get": "(self, /, key, default=None)",
        "update": "(self, /, other)",
        "__getstate__": "(self, /)",
        "__setstate__": "(self, /, state)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(TrackedDict, name))) == text
    with pytest.raises(TypeError, match=r"^TrackedDict.update\(\) got an unexpected keyword argument 'x'$"):
        TrackedDict({}, Transaction(), "p").update({}, x=1)


def test_view_is_not_its_dictionary():
    data = {"a": 1}
    view = TrackedDict(data, Transaction(), "p")
    assert view != data and not isinstance(view, dict)
    assert str(view) == str(data) == "{'a': 1}"
    assert len(view) == 1 and "a" in view and "b" not in view
    assert list(view) == ["a"]
    assert hash(view) == object.__hash__(view)


# ---- reads -------------------------------------------------------------------


def test_reading_a_list_stores_its_shadow_and_returns_a_tracked_view():
    tx = Transaction()
    original = [1, 2]
    data = {"cfg": original}
    view = TrackedDict(data, tx, "settings")
    nested = view["cfg"]
    assert type(nested) is TrackedList
    shadow, nested_tx, path = nested.__getstate__()
    assert shadow == original and shadow is not original
    assert data["cfg"] is shadow and nested_tx is tx and path == "settings.cfg"
    nested.append(3)
    assert original == [1, 2]
    # Read again: a new view over the same shadow; nothing stored anew.
    again = view["cfg"]
    assert again is not nested and again.__getstate__()[0] is shadow
    # Nothing but the shadow pair and the one APPEND entry.
    assert tx.get_shadow(original) is shadow
    assert view.items() == [("cfg", shadow)] and view.items()[0][1] is shadow


def test_reading_a_dict_gives_a_tracked_dict_and_heavy_keys_are_copied_too():
    inner = {"x": 1}
    data = {"heavy_items": inner}
    view = TrackedDict(data, Transaction(), "p")
    nested = view["heavy_items"]
    assert type(nested) is TrackedDict
    assert data["heavy_items"] is not inner and data["heavy_items"] == inner
    assert path_of(nested) == "p.heavy_items"


@pytest.mark.parametrize("value", [5, "s", {1, 2}, None, 1.5, (1,), Plain()])
def test_reading_other_values_returns_them_and_touches_nothing(value):
    tx = Transaction()
    data = {"k": value}
    view = TrackedDict(data, tx, "p")
    assert view["k"] is value
    assert logged(tx) == []


def test_reading_a_subclass_value_returns_it_unwrapped():
    class D(dict):
        pass

    value = D()
    tx = Transaction()
    assert TrackedDict({"k": value}, tx, "p")["k"] is value
    assert logged(tx) == []


def test_reading_a_value_only_named_list_stores_its_copy_then_refuses():
    Fake = type("list", (), {})
    original = Fake()
    data = {"k": original}
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyList'$"):
        TrackedDict(data, Transaction(), "p")["k"]
    assert data["k"] is not original and type(data["k"]) is Fake


def test_missing_keys(unraisable):
    view = TrackedDict({}, Transaction(), "p")
    for key, text in [("y", "y"), (5, "5"), ((1, 2), "(1, 2)"), ("\ud800", "\ufffd\ufffd\ufffd")]:
        with pytest.raises(KeyError) as info:
            view[key]
        assert info.value.args == (text,)
    with pytest.raises(KeyError) as info:
        view[K()]
    assert info.value.args == ("<unprintable K object>",)
    assert len(unraisable) == 1
    with pytest.raises(TypeError, match="unhashable"):
        view[[]]


def test_get():
    default = [1]
    tx = Transaction()
    data = {"d": {"a": 1}}
    view = TrackedDict(data, tx, "p")
    assert view.get("missing", default) is default
    assert view.get("missing") is None and view.get("missing", None) is None
    nested = view.get("d")
    assert type(nested) is TrackedDict and nested.__getstate__()[0] is data["d"]
    assert path_of(nested) == "p.d"


# ---- element paths -------------------------------------------------------------


@pytest.mark.parametrize(
    "key, path",
    [
        ("limit", "settings.limit"),
        ("max_size", "settings.max_size"),
        (5, "settings.5"),
        (-1, "settings[-1]"),
        (1.5, "settings[1.5]"),
        (True, "settings.True"),
        (None, "settings.None"),
        (("a", 1), "settings[('a', 1)]"),
        ("a.b", "settings[a.b]"),
        ("x y", "settings[x y]"),
        ("", "settings."),
        ("a[0]", "settings[a[0]]"),
        ("\u00e9", "settings.\u00e9"),
        ("e\u0301", "settings[e\u0301]"),
        ("\u00b2", "settings.\u00b2"),
        ("\u24b6", "settings.\u24b6"),
        # Alphabetic marks pass although str.isalnum() says no.
        ("a\u0345", "settings.a\u0345"),
        ("\u0915\u093e", "settings.\u0915\u093e"),
        ("\u0e01\u0e31", "settings.\u0e01\u0e31"),
        # Marks without the property, other connectors, symbols.
        ("\u0e01\u0e47", "settings[\u0e01\u0e47]"),
        ("a\u203fb", "settings[a\u203fb]"),
        ("a\u00b7b", "settings[a\u00b7b]"),
        ("2\u00d73", "settings[2\u00d73]"),
        ("\u216b", "settings.\u216b"),  # Nl
        ("\U00020000", "settings.\U00020000"),
        ("\ud800", "settings[\ufffd\ufffd\ufffd]"),
    ],
)
def test_element_paths(key, path):
    view = TrackedDict({key: {}}, Transaction(), "settings")
    assert path_of(view[key]) == path


@pytest.mark.parametrize(
    "parent, key, path",
    [("", "a", ".a"), ("", "a b", "[a b]"), ("settings[a.b]", "c", "settings[a.b].c")],
)
def test_element_paths_take_the_parent_path_as_it_is(parent, key, path):
    assert path_of(TrackedDict({key: []}, Transaction(), parent)[key]) == path


def test_str_subclass_key_goes_through_its_str():
    class S(str):
        def __str__(self):
            return "other text"

    key = S("k")
    assert path_of(TrackedDict({key: {}}, Transaction(), "p")[key]) == "p[other text]"


def test_key_whose_str_fails(unraisable):
    key = K()
    data = {key: {}}
    view = TrackedDict(data, Transaction(), "settings")
    assert path_of(view[key]) == "settings[<unprintable K object>]"
    view[key] = 1
    assert data[key] == 1
    assert len(unraisable) == 2 and unraisable[0].object is key


# ---- writes ------------------------------------------------------------------


def test_assignment_records_set_with_the_previous_value():
    tx = Transaction()
    data = {}
    view = TrackedDict(data, tx, "settings")
    first, second = object(), object()
    view["x"] = first
    assert logged(tx) == [first]
    view["x"] = second
    assert data == {"x": second}
    log = logged(tx)
    assert len(log) == 3 and log[1] is second and log[2] is first
    tx.rollback()
    assert data == {"x": second}


def test_assigning_a_view_stores_the_view_itself():
    tx = Transaction()
    data = {}
    inner = TrackedList([], tx, "q")
    TrackedDict(data, tx, "p")["v"] = inner
    assert data["v"] is inner


def test_deletion_records_remove_with_the_removed_value():
    tx = Transaction()
    removed = object()
    data = {"x": removed}
    view = TrackedDict(data, tx, "p")
    del view["x"]
    assert data == {} and logged(tx) == [removed]
    for key, text in [("y", "y"), (5, "5")]:
        with pytest.raises(KeyError) as info:
            del view[key]
        assert info.value.args == (text,)
    assert len(logged(tx)) == 1


class LoudDict(dict):
    def __getitem__(self, key):
        raise AssertionError("__getitem__")

    def __missing__(self, key):
        raise AssertionError("__missing__")

    def __setitem__(self, key, value):
        raise AssertionError("__setitem__")

    def __delitem__(self, key):
        raise AssertionError("__delitem__")

    def __contains__(self, key):
        raise AssertionError("__contains__")

    def __len__(self):
        raise AssertionError("__len__")

    def keys(self):
        raise AssertionError("keys")

    def items(self):
        raise AssertionError("items")

    def values(self):
        raise AssertionError("values")

    def __iter__(self):
        return iter(["from __iter__"])

    def __str__(self):
        return "from __str__"


def test_subclass_overrides_are_bypassed_except_iteration_and_str():
    data = LoudDict(a=1, n=[1])
    view = TrackedDict(data, Transaction(), "p")
    assert view["a"] == 1 and view.get("a") == 1 and type(view["n"]) is TrackedList
    view["b"] = 2
    del view["a"]
    view.update(LoudDict(c=3))
    assert "b" in view and len(view) == 3
    assert view.keys() == ["n", "b", "c"]
    assert view.values()[1:] == [2, 3]
    assert view.items()[1:] == [("b", 2), ("c", 3)]
    assert list(view) == ["from __iter__"]
    assert str(view) == "from __str__"
    assert dict.__getitem__(data, "c") == 3


# ---- update -------------------------------------------------------------------


def test_update_assigns_each_pair_in_order():
    tx = Transaction()
    inner = [2]
    data = {"a": 0}
    view = TrackedDict(data, tx, "p")
    view.update({"a": 1, "b": inner})
    assert data == {"a": 1, "b": [2]} and data["b"] is inner
    assert logged(tx) == [1, 0, inner]
    view.update(data)  # its own dictionary: every entry assigned its own value
    assert data == {"a": 1, "b": [2]}
    assert len(logged(tx)) == 7


@pytest.mark.parametrize(
    "other, message",
    [
        ([("a", 1)], "'list' object cannot be converted to 'PyDict'"),
        (TrackedDict({}, Transaction(), "q"), "'TrackedDict' object cannot be converted to 'PyDict'"),
        (None, "'NoneType' object cannot be converted to 'PyDict'"),
    ],
)
def test_update_refuses_anything_but_a_dict(other, message):
    tx = Transaction()
    data = {}
    with pytest.raises(TypeError) as info:
        TrackedDict(data, tx, "p").update(other)
    assert str(info.value) == message
    assert data == {} and logged(tx) == []


class Mutating:
    """A key whose text, taken while its pair is assigned, changes `other`."""

    def __init__(self, change):
        self.change = change

    def __str__(self):
        change, self.change = self.change, None
        if change:
            change()
        return "m"


def test_update_stops_when_the_argument_changes_size():
    tx = Transaction()
    data = {}
    other = {}
    key = Mutating(lambda: other.__setitem__("late", 1))
    other[key] = "first"
    other["second"] = 2
    with pytest.raises(BaseException) as info:
        TrackedDict(data, tx, "p").update(other)
    assert_internal_failure(info.value, "dictionary changed size during iteration")
    # The pair that was being assigned stays stored and recorded.
    assert data == {key: "first"} and logged(tx) == ["first"]


def test_update_stops_when_the_argument_changes_its_keys():
    tx = Transaction()
    data = {}
    other = {"a": 1}

    def swap():
        del other["a"]
        other["c"] = 3

    other[Mutating(swap)] = 2
    with pytest.raises(BaseException) as info:
        TrackedDict(data, tx, "p").update(other)
    assert_internal_failure(info.value, "dictionary keys changed during iteration")
    assert list(data.values()) == [1, 2, 3]


def test_update_stops_at_the_first_error():
    class Flaky:
        hashed = 0

        def __hash__(self):
            self.hashed += 1
            if self.hashed > 1:
                raise ValueError("hash refused")
            return 1

    tx = Transaction()
    data = {}
    with pytest.raises(ValueError, match="hash refused"):
        TrackedDict(data, tx, "p").update({"a": 1, Flaky(): 2, "c": 3})
    assert data == {"a": 1} and logged(tx) == [1]


# ---- the transaction taken -------------------------------------------------------


def test_assignment_while_the_transaction_is_taken_changes_data_but_records_nothing():
    tx = Transaction()
    data = {}
    view = TrackedDict(data, tx, "p")
    value = Plain()
    assert_internal_failure(while_taken(tx, lambda: view.__setitem__("k", value)))
    assert data == {"k": value} and not holds(tx, value)


def test_deletion_and_update_while_taken():
    tx = Transaction()
    removed = Plain()
    data = {"x": removed}
    view = TrackedDict(data, tx, "p")
    assert_internal_failure(while_taken(tx, lambda: view.__delitem__("x")))
    assert data == {} and not holds(tx, removed)
    assert_internal_failure(while_taken(tx, lambda: view.update({"a": 1, "b": 2})))
    assert data == {"a": 1}


def test_nested_read_while_taken_fails_before_anything_changes():
    tx = Transaction()
    inner = [1]
    data = {"n": inner, "s": "plain"}
    view = TrackedDict(data, tx, "p")
    assert_internal_failure(while_taken(tx, lambda: view["n"]))
    assert_internal_failure(while_taken(tx, lambda: view.get("n")))
    assert data["n"] is inner
    # Reads that need no shadow do not touch the transaction.
    seen = []
    assert while_taken(tx, lambda: seen.extend([view["s"], view.get("zz"), len(view), view.keys(),
                                                 "n" in view, str(view), list(view)])) is None
    assert seen[0] == "plain"


def test_view_over_the_same_transaction_inside_a_copy_hook_fails_the_get_shadow():
    tx = Transaction()
    data = {}
    view = TrackedDict(data, tx, "p")

    class Hook:
        def __copy__(self):
            view["k"] = 1
            return Hook()

    with pytest.raises(BaseException) as info:
        tx.get_shadow(Hook())
    assert_internal_failure(info.value)
    assert data == {"k": 1}


def test_reads_take_only_a_shared_borrow_of_the_view():
    tx = Transaction()
    data = {}
    view = TrackedDict(data, tx, "p")

    class Key:
        def __hash__(self):
            view["inner"] = 1  # another operation on the same view meanwhile
            return 7

    view[Key()] = 2
    assert data["inner"] == 1 and len(data) == 2


# ---- pickling state and copies ---------------------------------------------------


def test_state_and_copy():
    tx = Transaction()
    data = {"a": 1}
    view = TrackedDict(data, tx, "settings")
    state = view.__getstate__()
    assert state == view.__getnewargs__() == (data, tx, "settings")
    assert state[0] is data and state[1] is tx
    clone = copy.copy(view)
    assert type(clone) is TrackedDict and clone is not view
    assert clone.__getstate__()[0] is data and clone.__getstate__()[1] is tx
    assert path_of(clone) == "settings"


def test_a_view_in_the_context_is_shadowed_as_a_copy_of_the_view():
    tx = Transaction()
    view = TrackedDict({}, tx, "p")
    shadow = tx.get_shadow(view)
    assert type(shadow) is TrackedDict and shadow is not view


def test_setstate_replaces_fields_in_turn():
    tx, other_tx = Transaction(), Transaction()
    view = TrackedDict({"old": 1}, tx, "p")
    new = {"new": 2}
    view.__setstate__((new, other_tx, "q", "ignored"))
    assert view.__getstate__() == (new, other_tx, "q")

    fresh = {}
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'Transaction'$"):
        view.__setstate__((fresh, 5, "p"))
    state = view.__getstate__()
    assert state[0] is fresh and state[1] is other_tx and state[2] == "q"

    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyTuple'$"):
        view.__setstate__(["x"])
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyDict'$"):
        view.__setstate__(([], tx, "p"))
    one = {}
    with pytest.raises(IndexError):
        view.__setstate__((one,))
    assert view.__getstate__()[0] is one
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyString'$"):
        view.__setstate__(({}, tx, 3))
    with pytest.raises(UnicodeEncodeError):
        view.__setstate__(({}, tx, "\ud800"))
    assert view.__getstate__()[1] is tx and path_of(view) == "q"


def test_setstate_takes_the_view_exclusively():
    tx = Transaction()
    view = TrackedDict({}, tx, "p")

    class Key:
        def __hash__(self):
            view.__setstate__(({}, tx, "q"))
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        view[Key()]

    seen = []

    class Dying:
        def __del__(self):
            try:
                len(view)
            except RuntimeError as error:
                seen.append(str(error))

    view.__setstate__(({"d": Dying()}, tx, "p"))
    view.__setstate__(({}, tx, "p"))  # releases the old dictionary while held
    assert seen == ["Already mutably borrowed"]


# ---- collection -------------------------------------------------------------------


def test_cycles_through_data_and_transaction_are_collected():
    witness = Plain()
    probe = weakref.ref(witness)
    tx = Transaction()
    data = {"w": witness}
    data["self"] = TrackedDict(data, tx, "p")
    # The transaction's cache holds a shadow that holds a view over the transaction.
    inner = {"n": {"w": witness}}
    TrackedDict(inner, tx, "q")["n"]["view"] = TrackedDict({}, tx, "r")
    del tx, data, inner, witness
    gc.collect()
    assert probe() is None
