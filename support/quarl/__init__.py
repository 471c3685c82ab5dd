"""Minimal stand-in for the quarl framework package, for tests and examples.

A real deployment gets `quarl` from the framework itself; this copy only
offers what the native core reads: the process decorator and the exception
types it raises.
"""

from types import SimpleNamespace


def process(inputs=(), outputs=(), errors=()):
    """Mark a callable as a process with a contract."""

    def mark(func):
        func._pop_contract = SimpleNamespace(
            inputs=list(inputs), outputs=list(outputs), errors=list(errors)
        )
        return func

    return mark
