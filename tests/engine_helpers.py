"""Shared helpers for the engine, registry, audit and workflow tests."""

import itertools
from types import SimpleNamespace

from quarl import process

_counter = itertools.count()


def unique(prefix="proc"):
    """A process name no other test uses: the registry is shared and never cleared."""
    return f"{prefix}_{next(_counter)}"


class Ctx:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def register(engine, func, inputs=(), outputs=(), errors=(), name=None):
    name = name or unique(getattr(func, "__name__", "proc"))
    engine.register_process(name, process(inputs, outputs, errors)(func))
    return name


def rule(target_field, condition, value, level="B", min_threshold=0, max_threshold=1,
         reset_on_success=True, message=None):
    return SimpleNamespace(target_field=target_field, condition=condition, level=level,
                           min_threshold=min_threshold, max_threshold=max_threshold,
                           reset_on_success=reset_on_success, message=message, value=value)


def recipe(definitions):
    """`definitions`: process name -> (input rules, output rules)."""
    return SimpleNamespace(definitions={
        name: SimpleNamespace(input_rules=list(inputs), output_rules=list(outputs))
        for name, (inputs, outputs) in definitions.items()
    })


def noop(ctx, **kwargs):
    return None


def internal_failure_type():
    """Provokes one internal failure (a copy hook reading through the guard whose
    transaction is busy making that copy) and returns the exception's type."""
    from quarl_core import Engine

    holder = {}

    class Sneaky:
        def __copy__(self):
            holder["guard"].other
            return Sneaky()

    def proc(guard):
        holder["guard"] = guard
        guard.sneaky

    engine = Engine(Ctx(other=Ctx(), sneaky=Sneaky()))
    name = register(engine, proc, ["sneaky", "other"])
    try:
        engine.execute_process(name)
    except BaseException as failure:  # noqa: B036 - the failure is no Exception
        assert not isinstance(failure, Exception)
        return type(failure)
    raise AssertionError("no internal failure")

