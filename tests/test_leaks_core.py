import threading

import pytest

from leakcheck import assert_no_leak
from quarl_core import ContextZone, Transaction


class Obj:
    pass


def log_and_rollback():
    tx = Transaction()
    target = Obj()
    target.x = 1
    tx.log("x", "SET", 2, 1, target, "x")
    tx.log("y", "OTHER", key="k")
    tx.rollback()


def shadow_and_commit():
    tx = Transaction()
    items, table, obj = [1], {"a": 1}, Obj()
    tx.get_shadow(items).append(2)
    tx.get_shadow(table)["b"] = 2
    tx.get_shadow(obj).v = 1
    tx.get_shadow((1, 2))
    tx.commit()


def refused_copy():
    tx = Transaction()
    tx.get_shadow(threading.Lock(), "heavy_lock")
    tx.get_shadow(threading.Lock(), None)


OPERATIONS = {
    "log+rollback": log_and_rollback,
    "shadow+commit": shadow_and_commit,
    "argument errors": lambda: Transaction().log(1, "SET"),
    "missing arguments": lambda: Transaction().log(),
    "unexpected keyword": lambda: Transaction().log("p", "o", zz=1),
    "constructor error": lambda: Transaction(1),
    "zone compare": lambda: (ContextZone.Heavy == 3, ContextZone.Data == 1.5, repr(ContextZone.Meta)),
    "zone errors": lambda: ContextZone(),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_no_leak(name, capfd):
    assert_no_leak(OPERATIONS[name])
    capfd.readouterr()


def test_type_reference_count_is_stable():
    import sys

    before = sys.getrefcount(Transaction)
    for _ in range(1000):
        Transaction()
    assert sys.getrefcount(Transaction) == before
