import copy
import gc
import inspect
import weakref

import pytest

from quarl_core import TrackedDict, TrackedList, Transaction
from views_support import HookedList, assert_internal_failure, logged, while_taken


class Plain:
    pass


def path_of(view):
    return view.__getstate__()[2]


def holds(tx, obj):
    return any(item is obj for item in logged(tx))


# ---- construction and surface ----------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([], Transaction()), {}, "TrackedList.__new__() missing 1 required positional argument: 'path'"),
        (({}, Transaction(), "p"), {}, "argument 'data': 'dict' object cannot be converted to 'PyList'"),
        (([], object(), "p"), {}, "argument 'tx': 'object' object cannot be converted to 'Transaction'"),
        (([], Transaction(), b"p"), {}, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
        (([], Transaction(), "p"), {"extra": 1}, "TrackedList.__new__() got an unexpected keyword argument 'extra'"),
        (([],), {"data": []}, "TrackedList.__new__() got multiple values for argument 'data'"),
    ],
)
def test_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        TrackedList(*args, **kwargs)
    assert str(info.value) == message


def test_signatures_and_argument_errors():
    assert TrackedList.__text_signature__ == "(data, tx, path)"
    expected = {
        "__getnewargs__": "(self, /)",
        "normalize_index": "(self, /, index)",
        "append": "(self, /, value)",
        "pop": "(self, /, index=None)",
        "__getstate__": "(self, /)",
        "__setstate__": "(self, /, state)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(TrackedList, name))) == text
    view = TrackedList([1], Transaction(), "p")
    for call, message in [
        (lambda: view.append(), "TrackedList.append() missing 1 required positional argument: 'value'"),
        (lambda: view.append(1, 2), "TrackedList.append() takes 1 positional arguments but 2 were given"),
        (lambda: view.pop(0, 1), "TrackedList.pop() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: view.normalize_index(), "TrackedList.normalize_index() missing 1 required positional argument: 'index'"),
        (lambda: view.__setstate__(), "TrackedList.__setstate__() missing 1 required positional argument: 'state'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    view.append(value=2)
    assert view.pop(index=0) == 1


def test_len_str_iteration_and_membership():
    data = [1, "a"]
    view = TrackedList(data, Transaction(), "p")
    assert len(view) == 2 and str(view) == str(data)
    assert list(view) == data and "a" in view and 3 not in view
    assert view != data and not isinstance(view, list)


# ---- indexes -------------------------------------------------------------------


@pytest.mark.parametrize("index, position", [(0, 0), (2, 2), (-1, 2), (-3, 0), (True, 1), (False, 0)])
def test_normalize_index(index, position):
    result = TrackedList([10, 20, 30], Transaction(), "p").normalize_index(index)
    assert result == position and type(result) is int


@pytest.mark.parametrize("items, index", [([10, 20, 30], 3), ([10, 20, 30], -4), ([], 0), ([], -1),
                                          ([1], -(2**63)), ([1], 2**63 - 1)])
def test_out_of_range(items, index):
    view = TrackedList(items, Transaction(), "p")
    for call in (lambda: view.normalize_index(index), lambda: view[index],
                 lambda: view.__setitem__(index, 0)):
        with pytest.raises(IndexError) as info:
            call()
        assert str(info.value) == "list index out of range"


@pytest.mark.parametrize("index", [slice(0, 2), 1.0, "1", None])
def test_index_that_is_not_an_integer(index):
    view = TrackedList([1, 2], Transaction(), "p")
    for call in (lambda: view[index], lambda: view.__setitem__(index, 0), lambda: view.normalize_index(index)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith("argument 'index': ")
    if index is not None:  # None means "last" for pop
        with pytest.raises(TypeError, match="^argument 'index': "):
            view.pop(index)


def test_index_outside_64_bits():
    view = TrackedList([1], Transaction(), "p")
    for call in (lambda: view[2**64], lambda: view.pop(-(2**63) - 1), lambda: view.normalize_index(2**64)):
        with pytest.raises(OverflowError) as info:
            call()
        assert not str(info.value).startswith("argument")


# ---- reads -------------------------------------------------------------------


def test_reading_a_nested_list_stores_its_shadow():
    tx = Transaction()
    inner = [1]
    data = [inner, 2]
    view = TrackedList(data, tx, "items")
    nested = view[0]
    assert type(nested) is TrackedList
    shadow = nested.__getstate__()[0]
    assert data[0] is shadow and shadow == inner and shadow is not inner
    assert path_of(nested) == "items[0]" and nested.__getstate__()[1] is tx
    again = view[0]
    assert again is not nested and again.__getstate__()[0] is shadow
    assert tx.get_shadow(inner) is shadow


@pytest.mark.parametrize("index, path", [(-1, "items[-1]"), (2, "items[2]"), (-3, "items[-3]"), (True, "items[1]")])
def test_element_path_keeps_the_index_as_written(index, path):
    view = TrackedList([{}, {}, {"k": 1}], Transaction(), "items")
    nested = view[index]
    assert type(nested) is TrackedDict and path_of(nested) == path


def test_element_path_with_an_empty_path():
    assert path_of(TrackedList([[]], Transaction(), "")[-1]) == "[-1]"


@pytest.mark.parametrize("value", [5, "s", None, (1,), Plain()])
def test_reading_other_values_touches_nothing(value):
    tx = Transaction()
    data = [value]
    assert TrackedList(data, tx, "p")[0] is value
    assert data[0] is value and logged(tx) == []


def test_reading_a_subclass_element_returns_it():
    class L(list):
        pass

    element = L([1])
    tx = Transaction()
    assert TrackedList([element], tx, "p")[0] is element
    assert logged(tx) == []


ELEMENT, SHADOW = object(), object()  # where the original element / its shadow must stand


@pytest.mark.parametrize(
    "move, after",
    [
        (lambda data: data.insert(0, "intruder"), ["intruder", "a", ELEMENT, "c"]),
        (lambda data: data.pop(0), [ELEMENT, "c"]),
        (lambda data: data.__delitem__(1), ["a", "c"]),
        (lambda data: data.__setitem__(1, "other"), ["a", "other", "c"]),
        (lambda data: data.clear(), []),
        (lambda data: data.append("tail"), ["a", SHADOW, "c", "tail"]),
    ],
    ids=["insert_before", "remove_before", "remove_it", "replace_it", "clear", "append_after"],
)
def test_a_copy_hook_that_changes_the_list_decides_where_the_shadow_goes(move, after):
    tx = Transaction()
    element = HookedList([1])
    data = ["a", element, "c"]
    element.hook = lambda: move(data)
    nested = TrackedList(data, tx, "items")[1]
    shadow = nested.__getstate__()[0]
    assert [x is element for x in data] == [x is ELEMENT for x in after]
    assert [x is shadow for x in data] == [x is SHADOW for x in after]
    assert data == [[1] if x is ELEMENT or x is SHADOW else x for x in after]
    nested.append(2)
    tx.commit()
    assert element == [1, 2]


# ---- writes ------------------------------------------------------------------


def test_assignment_records_set_with_the_previous_element():
    tx = Transaction()
    previous, value = Plain(), Plain()
    data = [0, previous, 2]
    view = TrackedList(data, tx, "items")
    view[-2] = value
    assert data[1] is value
    log = logged(tx)
    assert len(log) == 2 and log[0] is value and log[1] is previous
    tx.rollback()
    assert data[1] is value


def test_assignment_out_of_range_records_nothing():
    tx = Transaction()
    data = [1, 2, 3]
    with pytest.raises(IndexError, match="^list index out of range$"):
        TrackedList(data, tx, "p")[5] = "x"
    assert data == [1, 2, 3] and logged(tx) == []


def test_deletion_is_refused_before_anything_else():
    data = [1]
    view = TrackedList(data, Transaction(), "p")
    for index in (0, "not an index", slice(None)):
        with pytest.raises(NotImplementedError, match="^can't delete item$"):
            del view[index]
    assert data == [1]


def test_assigning_a_view_stores_the_view():
    tx = Transaction()
    data = [0]
    inner = TrackedList([], tx, "q")
    TrackedList(data, tx, "p")[0] = inner
    assert data[0] is inner


def test_append_and_pop_record_with_the_view_path():
    tx = Transaction()
    first, second = Plain(), Plain()
    data = []
    view = TrackedList(data, tx, "items")
    assert view.append(first) is None
    view.append(second)
    assert data == [first, second]
    assert view.pop() is second
    assert view.pop(None) is first
    assert data == []
    assert [id(x) for x in logged(tx)] == [id(first), id(second), id(second), id(first)]
    with pytest.raises(IndexError, match="^pop from empty list$"):
        view.pop()
    assert len(logged(tx)) == 4


def test_pop_returns_the_element_itself_and_makes_no_shadow():
    tx = Transaction()
    inner = [1]
    data = [inner, 2]
    view = TrackedList(data, tx, "p")
    assert view.pop(0) is inner
    assert view.pop(-1) == 2
    assert logged(tx)[0] is inner and len(logged(tx)) == 2  # no cache entries


class LoudList(list):
    def __getitem__(self, index):
        raise AssertionError("__getitem__")

    def __setitem__(self, index, value):
        raise AssertionError("__setitem__")

    def __len__(self):
        raise AssertionError("__len__")

    def append(self, value):
        raise AssertionError("append")

    def pop(self, index=-1):
        return ("own pop", index)

    def __contains__(self, item):
        return item == "from __contains__"

    def __iter__(self):
        return iter(["from __iter__"])

    def __str__(self):
        return "from __str__"


def test_subclass_overrides():
    tx = Transaction()
    data = LoudList([1, [2]])
    view = TrackedList(data, tx, "p")
    assert view[0] == 1 and type(view[-1]) is TrackedList
    view[0] = 5
    view.append(6)
    assert len(view) == 3 and view.normalize_index(-1) == 2
    assert list.__getitem__(data, 0) == 5 and list.__getitem__(data, 2) == 6
    # pop, membership, iteration and str go through the object.
    assert view.pop() == ("own pop", -1)
    assert view.pop(True) == ("own pop", 1)
    assert "from __contains__" in view and 5 not in view
    assert list(view) == ["from __iter__"]
    assert str(view) == "from __str__"


def test_pop_errors_of_a_subclass_pass_unchanged():
    class Refusing(list):
        def pop(self, index=-1):
            raise LookupError("mine")

    tx = Transaction()
    with pytest.raises(LookupError, match="^mine$"):
        TrackedList(Refusing([1]), tx, "p").pop()
    assert logged(tx) == []


# ---- the transaction taken -------------------------------------------------------


def test_changes_while_the_transaction_is_taken_apply_but_record_nothing():
    tx = Transaction()
    previous, value, appended = Plain(), Plain(), Plain()
    data = [previous, 1]
    view = TrackedList(data, tx, "p")
    assert_internal_failure(while_taken(tx, lambda: view.__setitem__(0, value)))
    assert data[0] is value
    assert_internal_failure(while_taken(tx, lambda: view.append(appended)))
    assert data[-1] is appended
    assert_internal_failure(while_taken(tx, lambda: view.pop()))
    assert data == [value, 1]
    assert not any(holds(tx, x) for x in (previous, value, appended))


def test_nested_read_while_taken_changes_nothing_but_plain_reads_work():
    tx = Transaction()
    inner = {"a": 1}
    data = [inner, "plain"]
    view = TrackedList(data, tx, "p")
    assert_internal_failure(while_taken(tx, lambda: view[0]))
    assert data[0] is inner
    seen = []
    assert while_taken(tx, lambda: seen.extend([view[1], len(view), view.normalize_index(-1), str(view)])) is None
    assert seen[0] == "plain"


# ---- pickling state and copies ---------------------------------------------------


def test_state_and_copy():
    tx = Transaction()
    data = [1]
    view = TrackedList(data, tx, "items")
    assert view.__getstate__() == view.__getnewargs__() == (data, tx, "items")
    clone = copy.copy(view)
    assert clone is not view and type(clone) is TrackedList
    state = clone.__getstate__()
    assert state[0] is data and state[1] is tx and state[2] == "items"


def test_setstate():
    tx = Transaction()
    view = TrackedList([1], tx, "p")
    fresh = [2]
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'Transaction'$"):
        view.__setstate__((fresh, 5, "q"))
    state = view.__getstate__()
    assert state[0] is fresh and state[1] is tx and state[2] == "p"
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'PyTuple'$"):
        view.__setstate__([1, 2, 3])
    with pytest.raises(TypeError, match=r"^'dict' object cannot be converted to 'PyList'$"):
        view.__setstate__(({}, tx, "q"))
    assert view.__getstate__()[0] is fresh

    class T(tuple):
        pass

    other_tx = Transaction()
    view.__setstate__(T(([3], other_tx, "r", "ignored")))
    assert view.__getstate__() == ([3], other_tx, "r")


def test_setstate_is_refused_while_another_operation_runs():
    tx = Transaction()
    errors = []

    class Popping(list):
        def pop(self, index=-1):
            try:
                view.__setstate__(([], tx, "q"))
            except RuntimeError as error:
                errors.append(str(error))
            return list.pop(self, index)

    view = TrackedList(Popping([1]), tx, "p")
    assert view.pop() == 1
    assert errors == ["Already borrowed"]
    assert path_of(view) == "p"


# ---- collection -------------------------------------------------------------------


def test_cycle_through_a_tracked_list_is_collected():
    witness = Plain()
    probe = weakref.ref(witness)
    tx = Transaction()
    data = [witness]
    data.append(TrackedList(data, tx, "p"))
    tx.log("p", "SET", TrackedList([witness], tx, "q"))  # tx -> log -> view -> tx
    del tx, data, witness
    gc.collect()
    assert probe() is None
