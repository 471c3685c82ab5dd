"""Helpers for the tracked-view tests: what a transaction's log holds, and
running code while a transaction is taken."""

import gc


def logged(tx):
    """The objects a transaction refers to, in order: for each log entry its
    value and old value (absent ones left out), then the shadow cache. The log
    cannot be read from Python; the collector's view of it can."""
    return gc.get_referents(tx)[1:]  # [0] is the type


class CopyHook:
    """An object whose copy runs `action`: Transaction.get_shadow holds its
    transaction for the whole copy."""

    def __init__(self, action):
        self.action = action

    def __copy__(self):
        self.action()
        return CopyHook(None)


class HookedList(list):
    """A list whose copy first runs its `hook` attribute. Its type is named
    "list", so views and guards shadow it as one, through this copy."""

    def __copy__(self):
        self.hook()
        return HookedList(self)


class HookedDict(dict):
    """The dictionary counterpart of HookedList."""

    def __copy__(self):
        self.hook()
        return HookedDict(self)


HookedList.__name__ = HookedList.__qualname__ = "list"
HookedDict.__name__ = HookedDict.__qualname__ = "dict"


def while_taken(tx, action):
    """Runs `action` while `tx` is taken by a running Transaction.get_shadow;
    returns what it raised (None when it returned)."""
    raised = []

    def run():
        try:
            action()
        except BaseException as error:  # the internal failure is a BaseException
            raised.append(error)
        else:
            raised.append(None)

    tx.get_shadow(CopyHook(run))
    return raised[0]


def assert_internal_failure(error, message="Already borrowed"):
    assert error is not None
    assert not isinstance(error, Exception)
    assert type(error).__name__ == "InternalFailure"
    assert error.args == (message,)
