"""Helpers for the view tests: what a transaction's log holds, running code
while a transaction is taken, and what reaches the unraisable-exception hook."""

import gc
import sys

import pytest


@pytest.fixture
def unraisable(monkeypatch):
    """The reports made to the unraisable-exception hook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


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
