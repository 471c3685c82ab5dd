import gc
import inspect
import sys
import weakref

import pytest

from quarl_core import FrozenDict, FrozenList
from views_support import unraisable  # noqa: F401 - a fixture


class Plain:
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


# ---- construction ------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, args, kwargs, message",
    [
        (FrozenDict, ([],), {}, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        (FrozenList, ({},), {}, "argument 'data': 'dict' object cannot be converted to 'PyList'"),
        (FrozenList, ((1,),), {}, "argument 'data': 'tuple' object cannot be converted to 'PyList'"),
        (FrozenDict, (), {}, "FrozenDict.__new__() missing 1 required positional argument: 'data'"),
        (FrozenList, ([], []), {}, "FrozenList.__new__() takes 1 positional arguments but 2 were given"),
        (FrozenList, (), {"items": []}, "FrozenList.__new__() got an unexpected keyword argument 'items'"),
    ],
)
def test_constructor_errors(cls, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_takes_keyword_and_subclasses():
    class D(dict):
        pass

    class L(list):
        pass

    assert len(FrozenDict(data=D(a=1))) == 1
    assert len(FrozenList(data=L([1, 2]))) == 2


def test_signatures_and_docs():
    assert FrozenDict.__text_signature__ == "(data)"
    assert FrozenList.__text_signature__ == "(data)"
    assert str(inspect.signature(FrozenDict.get)) == "(self, /, key, default=None)"
    for name in ("items", "keys", "values"):
        assert str(inspect.signature(getattr(FrozenDict, name))) == "(self, /)"
    assert str(inspect.signature(FrozenList.append)) == "(self, /, _value)"


# ---- nesting -----------------------------------------------------------------


def test_nested_list_and_dict_come_out_frozen_over_the_same_objects():
    inner = [1]
    table = {"k": 1}
    view = FrozenDict({"a": inner, "b": table, "n": 5, "s": "x"})
    nested = view["a"]
    assert type(nested) is FrozenList
    inner.append(2)
    assert len(nested) == 2 and nested[1] == 2
    assert type(view["b"]) is FrozenDict and view["b"]["k"] == 1
    assert view["n"] == 5 and view["s"] == "x"
    # Everything else hands out raw objects.
    assert view.values()[0] is inner
    assert view.items()[1] == ("b", table) and view.items()[1][1] is table
    assert view.keys() == ["a", "b", "n", "s"]
    assert next(iter(view)) == "a"
    assert type(FrozenList([[1]])[0]) is FrozenList
    assert type(FrozenList([{}])[-1]) is FrozenDict


def test_nested_views_refuse_writes_at_any_depth():
    view = FrozenDict({"a": [{"b": []}]})
    with pytest.raises(TypeError, match="^'FrozenDict' object does not support item assignment$"):
        view["a"][0]["b"] = 1
    with pytest.raises(TypeError, match="^'FrozenList' object is immutable$"):
        view["a"][0]["b"].append(1)


def test_subclasses_are_handed_out_unwrapped():
    class L(list):
        pass

    class D(dict):
        pass

    items = L([1])
    table = D()
    assert FrozenDict({"a": items})["a"] is items
    assert FrozenList([table])[0] is table


def test_a_type_only_named_list_is_refused():
    Fake = type("list", (), {})
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyList'$"):
        FrozenDict({"a": Fake()})["a"]
    FakeDict = type("dict", (), {})
    with pytest.raises(TypeError, match=r"^'dict' object cannot be converted to 'PyDict'$"):
        FrozenList([FakeDict()])[0]


def test_get():
    default = [1]
    view = FrozenDict({"a": {"x": 1}, "n": None})
    assert view.get("missing", default) is default
    assert view.get("missing") is None
    assert view.get("missing", None) is None
    assert type(view.get("a")) is FrozenDict
    assert view.get("n", 5) is None
    with pytest.raises(TypeError):
        view.get([])  # unhashable
    with pytest.raises(TypeError, match=r"^FrozenDict.get\(\) missing 1 required positional argument: 'key'$"):
        view.get()


# ---- reaching the container -----------------------------------------------------


class LoudDict(dict):
    def __getitem__(self, key):
        raise AssertionError("subclass __getitem__ called")

    def __missing__(self, key):
        raise AssertionError("subclass __missing__ called")

    def __contains__(self, key):
        raise AssertionError("subclass __contains__ called")

    def __len__(self):
        raise AssertionError("subclass __len__ called")

    def keys(self):
        raise AssertionError("subclass keys called")

    def items(self):
        raise AssertionError("subclass items called")

    def values(self):
        raise AssertionError("subclass values called")

    def get(self, key, default=None):
        raise AssertionError("subclass get called")

    def __iter__(self):
        return iter(["from __iter__"])

    def __str__(self):
        return "from __str__"


class LoudList(list):
    def __getitem__(self, index):
        raise AssertionError("subclass __getitem__ called")

    def __len__(self):
        raise AssertionError("subclass __len__ called")

    def __contains__(self, item):
        return item == "from __contains__"

    def __iter__(self):
        return iter(["from __iter__"])

    def __str__(self):
        return "from __str__"


def test_frozen_dict_reads_storage_but_iterates_and_prints_through_the_object():
    view = FrozenDict(LoudDict(a=1))
    assert view["a"] == 1
    with pytest.raises(KeyError):
        view["b"]
    assert view.get("a") == 1 and view.get("b") is None
    assert "a" in view and "b" not in view
    assert len(view) == 1
    assert view.keys() == ["a"] and view.items() == [("a", 1)] and view.values() == [1]
    assert list(view) == ["from __iter__"]
    assert str(view) == "FrozenDict(from __str__)"


def test_frozen_list_reads_storage_but_iterates_tests_and_prints_through_the_object():
    view = FrozenList(LoudList([7, 8]))
    assert view[0] == 7 and view[-1] == 8
    assert len(view) == 2
    assert list(view) == ["from __iter__"]
    assert "from __contains__" in view and 7 not in view
    assert str(view) == "FrozenList(from __str__)"


def test_list_membership_is_by_equality_and_passes_comparison_errors():
    class Bad:
        def __eq__(self, other):
            raise ValueError("no compare")

    assert 2.0 in FrozenList([1, 2])
    with pytest.raises(ValueError, match="no compare"):
        Bad() in FrozenList([1])


def test_unhashable_keys_raise_the_dictionary_error():
    view = FrozenDict({})
    for probe in (lambda: view[[]], lambda: [] in view):
        with pytest.raises(TypeError, match="unhashable"):
            probe()


# ---- texts -------------------------------------------------------------------


def test_missing_key_raises_key_error_with_the_key_text():
    view = FrozenDict({})
    with pytest.raises(KeyError) as info:
        view[5]
    assert info.value.args == ("5",)
    with pytest.raises(KeyError) as info:
        view[("a", 1)]
    assert info.value.args == ("('a', 1)",)
    with pytest.raises(KeyError) as info:
        view["\ud800"]
    assert info.value.args == ("\ufffd",)


def test_missing_key_whose_str_fails_reports_through_the_unraisable_hook(unraisable):
    key = Unprintable()
    with pytest.raises(KeyError) as info:
        FrozenDict({})[key]
    assert info.value.args == ("<unprintable Unprintable object>",)
    assert len(unraisable) == 1
    assert unraisable[0].object is key
    assert isinstance(unraisable[0].exc_value, ValueError)


def test_str_forms(unraisable):
    assert str(FrozenList([1])) == "FrozenList([1])"
    assert str(FrozenDict({})) == "FrozenDict({})"
    assert str(FrozenDict({"a": [1]})) == "FrozenDict({'a': [1]})"

    class Broken(dict):
        def __str__(self):
            raise RuntimeError("broken")

    assert str(FrozenDict(Broken())) == "FrozenDict(<unprintable Broken object>)"
    assert len(unraisable) == 1
    assert repr(FrozenList([])).startswith("<builtins.FrozenList object at ")


# ---- refusals -------------------------------------------------------------------


def test_writes_are_refused_and_change_nothing():
    data = {"a": 1}
    items = [1]
    view, frozen = FrozenDict(data), FrozenList(items)
    with pytest.raises(TypeError, match="^'FrozenDict' object does not support item assignment$"):
        view["a"] = 2
    with pytest.raises(TypeError, match="^'FrozenDict' object does not support item assignment$"):
        view[[]] = 2  # whatever the key
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del view["a"]
    with pytest.raises(TypeError, match="^'FrozenList' object does not support item assignment$"):
        frozen[0] = 2
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del frozen[0]
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del frozen["not an index"]  # refused before the index is looked at
    with pytest.raises(TypeError, match="^'FrozenList' object is immutable$"):
        frozen.append(2)
    with pytest.raises(TypeError, match=r"^FrozenList.append\(\) missing 1 required positional argument: '_value'$"):
        frozen.append()
    assert data == {"a": 1} and items == [1]


def test_assignment_converts_the_index_first():
    view = FrozenList([1])
    with pytest.raises(TypeError) as info:
        view[0:1] = [2]
    assert str(info.value).startswith("argument '_index': ")
    with pytest.raises(OverflowError):
        view[2**64] = 1


def test_frozen_views_have_no_other_list_or_dict_methods():
    for name in ("extend", "pop", "insert", "clear"):
        assert not hasattr(FrozenList([]), name)
    for name in ("update", "pop", "setdefault", "copy", "clear"):
        assert not hasattr(FrozenDict({}), name)


# ---- indexes -------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "index, expected",
    [(0, 10), (2, 30), (-1, 30), (-3, 10), (True, 20), (False, 10), (Index(1), 20), (Index(-2), 20)],
)
def test_index_reads(index, expected):
    assert FrozenList([10, 20, 30])[index] == expected


@pytest.mark.parametrize(
    "value", ["".join(["te", "xt"]), 2.5, True, None, 7, 10**30, -(10**30), (1, 2), object()]
)
def test_elements_other_than_lists_and_dicts_come_out_as_themselves(value):
    view = FrozenList([0, value])
    before = sys.getrefcount(value)
    for index in (1, -1):
        assert view[index] is value
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize("items, index", [([10, 20, 30], 3), ([10, 20, 30], -4), ([10, 20, 30], -1000),
                                          ([10, 20, 30], -(2**63)), ([10, 20, 30], 2**63 - 1),
                                          ([], 0), ([], -1)])
def test_index_out_of_range(items, index):
    # A negative index counts from the end; one below minus the length never
    # falls back to the first element.
    with pytest.raises(IndexError) as info:
        FrozenList(items)[index]
    assert str(info.value) == "list index out of range"


@pytest.mark.parametrize("index", [1.0, slice(0, 2), "0", None])
def test_index_that_is_not_an_integer(index):
    with pytest.raises(TypeError) as info:
        FrozenList([1, 2])[index]
    assert str(info.value).startswith("argument 'index': ")
    assert str(info.value).endswith("cannot be interpreted as an integer")


@pytest.mark.parametrize("index", [2**64, -(2**63) - 1])
def test_index_outside_64_bits_is_an_overflow_without_prefix(index):
    with pytest.raises(OverflowError) as info:
        FrozenList([1])[index]
    assert not str(info.value).startswith("argument")


def test_truth_follows_length():
    assert not FrozenList([]) and not FrozenDict({})
    assert FrozenList([0]) and FrozenDict({0: 0})


# ---- borrowing and collection ---------------------------------------------------


@pytest.mark.parametrize("make", [FrozenDict, FrozenList])
def test_cycle_through_a_view_is_collected(make):
    witness = Plain()
    probe = weakref.ref(witness)
    if make is FrozenDict:
        data = {"w": witness}
        data["view"] = FrozenDict(data)
    else:
        data = [witness]
        data.append(FrozenList(data))
    del data, witness
    gc.collect()
    assert probe() is None


def test_type_is_not_leaked_by_instances():
    nested = FrozenDict({"a": [], "b": {}})
    gc.collect()  # garbage left by earlier tests must not move the count
    before = sys.getrefcount(FrozenList), sys.getrefcount(FrozenDict)
    for _ in range(1000):
        FrozenList([])
        nested["a"], nested["b"]
    gc.collect()
    assert (sys.getrefcount(FrozenList), sys.getrefcount(FrozenDict)) == before
