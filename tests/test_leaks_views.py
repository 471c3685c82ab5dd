import copy
import gc
import sys

import pytest

from leakcheck import assert_no_leak
from quarl_core import FrozenDict, FrozenList, TrackedDict, TrackedList, Transaction
from views_support import while_taken


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def frozen_reads():
    view = FrozenDict({"a": [1], "b": {"c": 2}, "n": 1})
    view["a"][0], view["b"]["c"], view.get("n"), view.get("x", 1)
    view.keys(), view.items(), view.values(), str(view), list(view)
    FrozenList([[1], 2])[-2][0]


def frozen_errors():
    for call in (lambda: FrozenDict({})[5], lambda: FrozenList([])[0], lambda: FrozenList([])[1.0],
                 lambda: FrozenList([]).__setitem__(0, 1), lambda: FrozenDict([])):
        try:
            call()
        except Exception:
            pass


def tracked_dict_work():
    tx = Transaction()
    data = {"l": [1], "d": {"x": 1}, 5: 1}
    view = TrackedDict(data, tx, "p")
    view["l"].append(2)
    view["d"]["y"] = 2
    view[5] = 2
    view["new"] = 3
    del view["new"]
    view.update({"a": 1, (1, 2): 2})
    copy.copy(view)
    view.__setstate__((data, tx, "q"))
    tx.rollback()


def tracked_list_work():
    tx = Transaction()
    view = TrackedList([[1], {"a": 1}, 3], tx, "items")
    view[0].append(2)
    view[-2]["b"] = 1
    view[2] = 4
    view.append(5)
    view.pop()
    view.normalize_index(-1)
    copy.copy(view)


def error_paths():
    tx = Transaction()
    view = TrackedDict({}, tx, "p")
    items = TrackedList([], tx, "p")
    for call in (lambda: view["missing"], lambda: view.update([]), lambda: view.__setstate__(({}, 5, "p")),
                 lambda: items[0], lambda: items.pop(), lambda: items.__setitem__(slice(1), 1),
                 lambda: TrackedDict({}, tx), lambda: view[Unprintable()]):
        try:
            call()
        except Exception:
            pass
    while_taken(tx, lambda: view.__setitem__("k", 1))
    while_taken(tx, lambda: items.append(1))


OPERATIONS = {
    "frozen reads": frozen_reads,
    "frozen errors": frozen_errors,
    "tracked dict": tracked_dict_work,
    "tracked list": tracked_list_work,
    "error paths": error_paths,
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_no_leak(name, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda _: None)
    assert_no_leak(OPERATIONS[name])


@pytest.mark.parametrize("cls", [FrozenDict, FrozenList, TrackedDict, TrackedList])
def test_type_reference_count_is_stable(cls):
    tx = Transaction()
    make = {
        FrozenDict: lambda: FrozenDict({}),
        FrozenList: lambda: FrozenList([]),
        TrackedDict: lambda: copy.copy(TrackedDict({}, tx, "p")),
        TrackedList: lambda: TrackedList([[]], tx, "p")[0],
    }[cls]
    make()
    gc.collect()  # garbage left by earlier tests must not move the count
    before = sys.getrefcount(cls)
    for _ in range(1000):
        make()
    gc.collect()
    assert sys.getrefcount(cls) == before
