"""Guard operations leave nothing behind, on success and on error paths."""

import sys

import pytest

from leakcheck import assert_no_leak
from quarl_core import ContextGuard, Transaction


class Obj:
    pass


def make_ctx():
    ctx = Obj()
    ctx.n = 1
    ctx.items = [1, 2]
    ctx.table = {"a": 1}
    ctx.sub = Obj()
    ctx.sub.v = 2
    return ctx


INPUTS = ["n", "items", "sub.v", "missing"] + [f"pad{i}.x" for i in range(20)]


def reads():
    tx = Transaction()
    g = ContextGuard(make_ctx(), INPUTS, ["table"], tx)
    g.n, g.items, g.table, g.sub.v, g["n"], "n" in g  # noqa: B018
    tx.commit()


def refused_reads():
    g = ContextGuard(make_ctx(), [], [], Transaction(), strict_mode=True)
    for read in (lambda: g.n, lambda: g._x, lambda: g[0], lambda: g.missing_attr):
        try:
            read()
        except (PermissionError, AttributeError):
            pass


def writes_and_rollback():
    tx = Transaction()
    ctx = make_ctx()
    g = ContextGuard(ctx, [], ["n", "fresh", "heavy_x", "[0]"], tx)
    g.n = 5
    g.fresh = Obj()
    g.heavy_x = 1
    g["n"] = 6
    g.n = ContextGuard(Obj(), [], [], tx)
    tx.rollback()
    ContextGuard([0], [], ["[0]"], tx)[0] = "x"


def refused_writes():
    g = ContextGuard(make_ctx(), [], [], Transaction())
    for write in (lambda: setattr(g, "n", 1), lambda: g.__setitem__(3, 1),
                  lambda: delattr(g, "n"), lambda: g.__delitem__(3)):
        try:
            write()
        except (PermissionError, AttributeError, NotImplementedError):
            pass


def refused_construction():
    for args in ((Obj(), "a", [], Transaction()), (Obj(), ["cmd.x"], [], Transaction(), False, True)):
        try:
            ContextGuard(*args)
        except (TypeError, PermissionError):
            pass


OPERATIONS = {
    "reads": reads,
    "refused reads": refused_reads,
    "writes+rollback": writes_and_rollback,
    "refused writes": refused_writes,
    "refused construction": refused_construction,
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_no_leak(name):
    assert_no_leak(OPERATIONS[name])


def test_type_reference_count_is_stable():
    before = sys.getrefcount(ContextGuard)
    for _ in range(1000):
        ContextGuard(Obj(), [], [], Transaction())
    assert sys.getrefcount(ContextGuard) == before
