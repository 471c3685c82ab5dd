"""Allocation-failure sweep: every public operation with its Nth allocation
failing, once and from N on, for N from 0 until the operation completes
without meeting the failure.

Each outcome must be a success or a clean exception (never SystemError or our
internal failure); afterwards the objects keep working, and a run's context is
committed, rolled back, or as a commit that stopped leaves it.

The suite's run caps N per operation (QUARL_NOMEM_CAP, above what the
operations here need today); `make nomem` (QUARL_NOMEM_CAP=0) has no cap.

Workflows here carry no conditions: condition compilation goes through the
interpreter's own compiler, which itself can crash when an allocation fails.
"""

import array
import collections
import gc
import operator
import os
import sys
from dataclasses import dataclass
from functools import partial
from types import SimpleNamespace
from typing import Callable

import pytest
from quarl import process
from quarl.audit import AuditBlockError
from quarl.contracts import ContractViolationError

from engine_helpers import Ctx, recipe, register, rule, unique
from quarl_core import (
    ContextGuard,
    Engine,
    FrozenDict,
    FrozenList,
    StateMachine,
    TrackedDict,
    TrackedList,
    Transaction,
)

_testcapi = pytest.importorskip("_testcapi")

CAP = int(os.environ.get("QUARL_NOMEM_CAP", "400"))
# The operation is taken to allocate no more once both modes succeed this many
# times in a row: a fallback (a copy that falls back to the original) may absorb
# failed allocations for a while, hardly for this many.
CLEAN_RUN = 24


def failing_window(op, state, start, stop, unraisable):
    """Runs the call op(state) makes, with allocations start..stop-1 failing
    (stop 0: all from start). Returns the exception or None.

    The call is a built-in (a partial at most) called from here, and this
    frame's frame object exists beforehand: the interpreter, popping a frame
    that a traceback holds, makes its caller's frame object and drops the
    pending error when that allocation fails."""
    call = op(state)
    sys._getframe()
    gc.collect()
    gc.disable()
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    _testcapi.set_nomemory(start, stop)
    try:
        call()
    except BaseException as exc:  # noqa: B036 - every outcome is judged below
        _testcapi.remove_mem_hooks()
        outcome = exc
    else:
        _testcapi.remove_mem_hooks()
        outcome = None
    sys.unraisablehook = old_hook
    gc.enable()
    return outcome


def assert_clean(outcome, unraisable, where):
    if outcome is not None:
        assert isinstance(outcome, Exception), f"{where}: {outcome!r}"
        assert not isinstance(outcome, SystemError), f"{where}: {outcome!r}"
    for report in unraisable:
        assert not isinstance(report.exc_value, SystemError), f"{where}: unraisable {report!r}"


@dataclass
class Case:
    name: str
    setup: Callable[[], object]
    op: Callable[[object], object]
    # Gives the call to make on the state, made outside the window.
    # `check` is called with the state and the outcome after the hooks are removed.
    check: Callable[[object, object], None] = lambda state, outcome: None


def sweep(case):
    # Older objects stay out of the collections before each window: they make
    # the run's time, and none of them is garbage the operation could meet.
    gc.freeze()
    try:
        sweep_from(case)
    finally:
        gc.unfreeze()


def sweep_from(case):
    # An operation whose clean run raises (a process that raises) has not met
    # the failure when it raises just that.
    try:
        case.op(case.setup())()
        normal = type(None)
    except Exception as exc:
        normal = type(exc)
    clean = 0
    n = 0
    while clean < CLEAN_RUN and (CAP == 0 or n < CAP):
        succeeded = True
        for stop in (n + 1, 0):
            state = case.setup()
            unraisable = []
            outcome = failing_window(case.op, state, n, stop, unraisable)
            where = f"{case.name}: allocation {n} failing {'once' if stop else 'on'}"
            assert_clean(outcome, unraisable, where)
            case.check(state, outcome)
            succeeded = succeeded and type(outcome) is normal
            del state, outcome, unraisable
        clean = clean + 1 if succeeded else 0
        n += 1


# ---- constructors --------------------------------------------------------------

RECIPE_NAME = unique("nomem_audited")
RECIPE = recipe({RECIPE_NAME: ([rule("n", "min", 0)], [rule("n", "min", 0)])})
DEFINITION = {"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": ["a", "b"]}}


def constructor_cases():
    def made(kind, *args):
        return Case(f"{kind.__name__}()", lambda: args, lambda a: partial(kind, *a))

    tx = Transaction()
    return [
        made(Engine, Ctx(n=1)),
        Case("Engine(audit_recipe)", lambda: None, lambda _: partial(Engine, Ctx(n=1), audit_recipe=RECIPE)),
        made(Transaction),
        made(ContextGuard, Ctx(n=1), ["n", "items"], ["n"], tx),
        made(TrackedList, [1, [2]], tx, "p"),
        made(TrackedDict, {"a": 1, "b": {}}, tx, "p"),
        made(FrozenList, [1, [2]]),
        made(FrozenDict, {"a": 1, "b": {}}),
        made(StateMachine, DEFINITION, "IDLE"),
    ]


# ---- transactions, guards and views --------------------------------------------


def world():
    """A transaction over a small context, with a guard and views on it."""
    ctx = Ctx(n=1, items=[1, [2]], table={"a": 1, "b": [3]})
    tx = Transaction()
    return SimpleNamespace(
        ctx=ctx,
        tx=tx,
        guard=ContextGuard(ctx, ["n", "items", "table"], ["n", "items", "table"], tx),
        lst=TrackedList(ctx.items, tx, "items"),
        dct=TrackedDict(ctx.table, tx, "table"),
        frozen_list=FrozenList(ctx.items),
        frozen_dict=FrozenDict(ctx.table),
    )


def snapshot(ctx):
    return (ctx.n, type(ctx.items), repr(ctx.items), type(ctx.table), repr(ctx.table))


ORIGINAL = snapshot(Ctx(n=1, items=[1, [2]], table={"a": 1, "b": [3]}))


def untouched_or_done(op):
    """The context is as a clean run of `op` leaves it or as before, and so is
    it after a rollback: the operation took effect whole or not at all."""
    reference = {}

    def states(with_op):
        w = world()
        if with_op:
            op(w)()
        first = snapshot(w.ctx)
        w.tx.rollback()
        return first, snapshot(w.ctx)

    def check(w, outcome):
        if not reference:
            reference["states"] = list(zip(states(False), states(True)))
        before, after = reference["states"]
        assert snapshot(w.ctx) in before, repr(outcome)
        w.tx.rollback()
        assert snapshot(w.ctx) in after, repr(outcome)

    return check


def keeps_committing(w, outcome):
    """The transaction still commits (or refuses cleanly) and is usable after."""
    try:
        w.tx.commit()
    except Exception as exc:
        assert not isinstance(exc, SystemError), repr(exc)
    w.tx.rollback()
    w.tx.log("n", "SET", 7, w.ctx.n, w.ctx, "n")
    w.ctx.n = 7
    w.tx.commit()
    assert w.ctx.n == 7


def logged_world():
    w = world()
    w.tx.log("n", "SET", 2, 1, w.ctx, "n")
    w.ctx.n = 2
    shadow = w.tx.get_shadow(w.ctx.items, "items")
    shadow.append(9)
    return w


def settled(expected):
    def check(w, outcome):
        if outcome is None:
            assert (w.ctx.n, w.ctx.items) == expected
            keeps_committing(w, outcome)
            return
        try:
            w.tx.rollback()
        except Exception as exc:
            assert not isinstance(exc, SystemError), repr(exc)
        keeps_committing(w, outcome)

    return check


def setstate(view):
    data = [5, 6] if isinstance(view, TrackedList) else {"z": 5}
    return partial(view.__setstate__, (data, Transaction(), "q"))


def view_still_reads(view, outcome):
    len(view)
    list(view)


def transaction_cases():
    def case(name, op, check=None, setup=world):
        return Case(name, setup, op, check or untouched_or_done(op))

    return [
        case("Transaction.log", lambda w: partial(w.tx.log, "n", "SET", 2, 1, w.ctx, "n")),
        case("Transaction.get_shadow", lambda w: partial(w.tx.get_shadow, w.ctx.items, "items")),
        case("Transaction.commit", lambda w: w.tx.commit, settled((2, [1, [2], 9])), logged_world),
        case("Transaction.rollback", lambda w: w.tx.rollback, settled((1, [1, [2]])),
             logged_world),
        case("guard attribute read", lambda w: partial(getattr, w.guard, "n")),
        case("guard list read", lambda w: partial(getattr, w.guard, "items")),
        case("guard dict read", lambda w: partial(getattr, w.guard, "table")),
        case("guard item read", lambda w: partial(operator.getitem, w.guard, "items")),
        case("guard attribute write", lambda w: partial(setattr, w.guard, "n", 5)),
        case("guard item write", lambda w: partial(operator.setitem, w.guard, "n", 5)),
        case("TrackedList read", lambda w: partial(operator.getitem, w.lst, 1)),
        case("TrackedDict read", lambda w: partial(operator.getitem, w.dct, "b")),
        case("FrozenList read", lambda w: partial(operator.getitem, w.frozen_list, 1)),
        case("FrozenDict read", lambda w: partial(operator.getitem, w.frozen_dict, "b")),
        case("TrackedList write", lambda w: partial(operator.setitem, w.lst, 0, 5)),
        case("TrackedList append", lambda w: partial(w.lst.append, 5)),
        case("TrackedList pop", lambda w: w.lst.pop),
        case("TrackedDict write", lambda w: partial(operator.setitem, w.dct, "a", 5)),
        # One key: an update is a series of item writes, each taking effect by itself.
        case("TrackedDict update", lambda w: partial(w.dct.update, {"c": 6})),
        Case("TrackedList.__setstate__", lambda: TrackedList([1], Transaction(), "p"), setstate,
             view_still_reads),
        Case("TrackedDict.__setstate__", lambda: TrackedDict({"a": 1}, Transaction(), "p"),
             setstate, view_still_reads),
    ]


# ---- commits that write in place or through slot descriptors --------------------


class Slots:
    __slots__ = ("level", "name", "note")

    def __init__(self):
        for slot, value in (("level", 1), ("name", "n"), ("note", [1])):
            Slots.__dict__[slot].__set__(self, value)

    def __copy__(self):
        return type(self)()


class FrozenSlots(Slots):
    __slots__ = ()

    def __setattr__(self, name, value):
        raise AttributeError("frozen")

    def __delattr__(self, name):
        raise AttributeError("frozen")


def slot_state(obj):
    return tuple(getattr(obj, slot, "unset") for slot in Slots.__slots__)


def change_slots(shadow):
    Slots.__dict__["level"].__set__(shadow, 2)
    Slots.__dict__["name"].__delete__(shadow)


def in_place_world(make, change, state=repr):
    """A transaction holding the shadow of one original, changed by `change`."""
    tx = Transaction()
    original = make()
    shadow = tx.get_shadow(original)
    change(shadow)
    return SimpleNamespace(tx=tx, original=original, identity=id(original), state=state,
                           before=state(make()), written=state(shadow), ctx=Ctx(n=1))


def written_or_left(stopped=()):
    """A commit wrote the original whole, or (stopping) left it or left it in one
    of the `stopped` states; committing again writes it whole, and the
    transaction keeps working."""

    def check(w, outcome):
        assert id(w.original) == w.identity
        now = w.state(w.original)
        if outcome is None:
            assert now == w.written
        else:
            assert now in (w.before, w.written, *stopped), (now, repr(outcome))
            w.tx.commit()
            assert w.state(w.original) == w.written, repr(outcome)
        keeps_committing(w, outcome)

    return check


def write_back_cases():
    def case(name, make, change, state=repr, stopped=()):
        return Case(f"commit writing {name}", partial(in_place_world, make, change, state),
                    lambda w: w.tx.commit, written_or_left(stopped))

    return [
        # A set or deque is emptied before it is refilled: a stopped refill leaves it empty.
        case("a set", lambda: {"a", "b"}, lambda s: (s.discard("a"), s.add("c")),
             state=sorted, stopped=([],)),
        case("a deque", lambda: collections.deque([1, 2]), lambda s: (s.popleft(), s.append(3)),
             stopped=("deque([])",)),
        case("a bounded deque", lambda: collections.deque([1, 2], maxlen=2), lambda s: s.append(3),
             stopped=("deque([], maxlen=2)",)),
        case("a bytearray", lambda: bytearray(b"ab"), lambda s: s.extend(b"c")),
        case("an array", lambda: array.array("i", [1, 2]), lambda s: (s.append(3), s.remove(1))),
        case("slots through their descriptors", Slots, change_slots, state=slot_state),
        case("a frozen slotted object", FrozenSlots, change_slots, state=slot_state),
    ]


class Refusing:
    """Takes `count`, refuses `rate`."""

    def __init__(self):
        self.__dict__.update(count=1, rate=0.5, n=0)

    def __setattr__(self, name, value):
        if name == "rate":
            raise AttributeError("cannot assign to field 'rate'")
        self.__dict__[name] = value


def refusing_world(refused=False):
    """A guard over a target that refuses one field, after a logged write of the
    other (and, with `refused`, after the refused assignment)."""
    tx = Transaction()
    ctx = Refusing()
    guard = ContextGuard(ctx, [], ["count", "rate"], tx)
    guard.count = 5
    if refused:
        try:
            guard.rate = 0.9
        except AttributeError:
            pass
        else:
            raise AssertionError("the assignment was not refused")
    return SimpleNamespace(tx=tx, ctx=ctx, guard=guard)


def refusal_rolled_back(w, outcome):
    """The refused field never changes; a rollback (repeated where the one
    under failure stopped) undoes the earlier write, and the transaction keeps
    working."""
    assert w.ctx.rate == 0.5
    if outcome is not None or w.ctx.count != 1:
        w.tx.rollback()
    assert (w.ctx.count, w.ctx.rate) == (1, 0.5), repr(outcome)
    keeps_committing(w, outcome)


def refusal_cases():
    return [
        Case("refused guard assignment", refusing_world,
             lambda w: partial(setattr, w.guard, "rate", 0.9), refusal_rolled_back),
        Case("rollback past a refused assignment", partial(refusing_world, refused=True),
             lambda w: w.tx.rollback, refusal_rolled_back),
    ]


# ---- engine runs ---------------------------------------------------------------


# The processes are one frame each and make their frame object first (see
# failing_window). They write attributes only: when copying a container fails,
# the process is given the original (a warning says so), and a change in it
# stays.
def writer(guard, **kwargs):
    sys._getframe()
    guard.n = guard.n + len(guard.items) + len(guard.table)
    guard.tag = "done"


def declared(guard, **kwargs):
    sys._getframe()
    guard.n = guard.n + len(guard.items) + len(guard.table)
    guard.tag = "done"
    raise ValueError("declared")


def undeclared(guard, **kwargs):
    sys._getframe()
    guard.n = guard.n + len(guard.items) + len(guard.table)
    guard.tag = "done"
    raise KeyError("undeclared")


class Result:
    """A result whose instance dictionary outlives it: releasing it detaches
    the dictionary, which allocates."""

    kept = []

    def __init__(self):
        self.value = 1
        Result.kept.append(self.__dict__)

    def __del__(self):
        self.value += 1


def keeper(guard, **kwargs):
    sys._getframe()
    guard.n = guard.n + len(guard.items) + len(guard.table)
    guard.tag = "done"
    return Result()


FIELDS = ["n", "items", "table", "tag"]
PROCESSES = {
    kind: register(Engine(None), func, FIELDS, FIELDS, ["ValueError"])
    for kind, func in [
        ("success", writer),
        ("declared", declared),
        ("undeclared", undeclared),
        ("keeper", keeper),
    ]
}
register(Engine(None), writer, FIELDS, FIELDS, name=RECIPE_NAME)
BLOCKED_NAME = unique("nomem_blocked")
register(Engine(None), writer, FIELDS, FIELDS, name=BLOCKED_NAME)
REGISTERED_NAME = unique("nomem_registered")
REGISTERED = process(FIELDS, FIELDS)(partial(writer))
register(Engine(None), REGISTERED, FIELDS, FIELDS, name=REGISTERED_NAME)
BLOCK_RECIPE = recipe({BLOCKED_NAME: ([], [rule("n", "min", 10)])})


def run_ctx():
    return Ctx(n=0, items=[1], table={"a": 1}, tag="")


def run_snapshot(ctx):
    assert type(ctx.items) is list and type(ctx.table) is dict
    return (ctx.n, ctx.tag, repr(ctx.items), repr(ctx.table))


UNTOUCHED = (0, "", "[1]", "{'a': 1}")
# What a commit that stopped may leave besides (the run is not rolled back
# then): the process's assignments stay, and a dictionary whose refill failed
# is empty.
COMMIT_STOPPED = {(n, tag, "[1]", table) for n, tag in [(0, ""), (2, "done")]
                  for table in ("{'a': 1}", "{}")}


def engine_world(warm=False, **engine_kwargs):
    ctx = run_ctx()
    engine = Engine(ctx, **engine_kwargs)
    if warm:
        # Leaves the engine a spare guard and transaction that the run takes over.
        engine.execute_process(PROCESSES["success"])
        ctx.n, ctx.tag = 0, ""
    return SimpleNamespace(ctx=ctx, engine=engine)


def keeping_world():
    Result.kept.clear()
    return engine_world()


def run_check(name, expected_error=None, ran=True, always=False):
    """A run either committed, or it ended in an error: a run ended by
    `expected_error` (the process raised, the audit refused; `always`: the
    process raises whatever happens) is rolled back, any other error leaves
    the context untouched or stopped in its commit. Afterwards the engine runs
    the process again as usual."""

    def check(w, outcome):
        done = run_snapshot(w.ctx)
        if outcome is None:
            assert done == ((2, "done", "[1]", "{'a': 1}") if ran else UNTOUCHED)
        elif always or isinstance(outcome, expected_error or ()):
            assert done == UNTOUCHED, repr(outcome)
            assert isinstance(outcome, (expected_error, MemoryError, ContractViolationError)), \
                repr(outcome)
        else:
            assert done in COMMIT_STOPPED, repr(outcome)
        w.ctx.n, w.ctx.tag = 0, ""
        before = run_snapshot(w.ctx)
        try:
            w.engine.execute_process(name)
        except Exception as exc:
            assert expected_error is not None and isinstance(exc, expected_error), repr(exc)
            assert run_snapshot(w.ctx) == before
        else:
            assert expected_error is None and w.ctx.tag == "done"

    return check


def workflow_check(w, outcome):
    """Each step's run is committed or stopped in its commit by itself."""
    n, tag, items, table = run_snapshot(w.ctx)
    assert (n, tag) in [(0, "")] + [(2 * steps, "done") for steps in (1, 2, 3)], repr(outcome)
    assert (items, table) in [("[1]", "{'a': 1}"), ("[1]", "{}")], repr(outcome)
    if outcome is None:
        assert (n, table) == (6, "{'a': 1}")
    w.engine.execute_workflow([PROCESSES["success"]])


def engine_cases():
    success = PROCESSES["success"]
    workflow = [success, {"process": success}, {"flux": "run", "steps": [success]}]

    def run(name):
        return lambda w: partial(w.engine.execute_process, name, x=1)

    def audited():
        return engine_world(audit_recipe=RECIPE)

    return [
        Case("execute_process", engine_world, run(success), run_check(success)),
        Case("execute_process returning", keeping_world, run(PROCESSES["keeper"]),
             run_check(PROCESSES["keeper"])),
        Case("execute_process reusing", lambda: engine_world(warm=True), run(success),
             run_check(success)),
        Case("execute_process declared error", engine_world, run(PROCESSES["declared"]),
             run_check(PROCESSES["declared"], ValueError, always=True)),
        Case("execute_process undeclared error", engine_world, run(PROCESSES["undeclared"]),
             run_check(PROCESSES["undeclared"], ContractViolationError, always=True)),
        Case("execute_process audited", audited, run(RECIPE_NAME), run_check(RECIPE_NAME)),
        Case("execute_process audit block", lambda: engine_world(audit_recipe=BLOCK_RECIPE),
             run(BLOCKED_NAME), run_check(BLOCKED_NAME, AuditBlockError)),
        Case("execute_workflow", engine_world, lambda w: partial(w.engine.execute_workflow, workflow, x=1),
             workflow_check),
        Case("register_process", engine_world,
             lambda w: partial(w.engine.register_process, REGISTERED_NAME, REGISTERED),
             run_check(REGISTERED_NAME, ran=False)),
    ]


# ---- state machine -------------------------------------------------------------


def trigger_check(machine, outcome):
    state = machine.current_state
    assert state in ("IDLE", "RUN")
    if outcome is None:
        assert state == "RUN"
    if state == "IDLE":
        assert machine.trigger("go") == ["a", "b"]
    assert machine.current_state == "RUN"


STATE_CASES = [
    Case("StateMachine.trigger", lambda: StateMachine(DEFINITION), lambda m: partial(m.trigger, "go"),
         trigger_check),
]

CASES = (constructor_cases() + transaction_cases() + write_back_cases() + refusal_cases()
         + engine_cases() + STATE_CASES)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_allocation_failure(case):
    sweep(case)
