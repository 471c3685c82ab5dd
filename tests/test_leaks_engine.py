"""Engine, registry, audit and workflow operations leave nothing behind, on
success and on every error path: argument and conversion errors, refused
contracts, audit verdicts on both sides, rollbacks, failed restores and
write-backs, loop trips and the internal-failure path."""

import sys
from types import SimpleNamespace

import pytest

from engine_helpers import Ctx, recipe, register, rule, unique
from leakcheck import assert_no_leak
from quarl import process
from quarl_core import Engine


def swallow(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except BaseException:  # noqa: BLE001 - the error paths are what is measured
        return None


def fresh_ctx():
    ctx = Ctx(n=0, items=[1, [2]], table={"a": {"b": 1}}, sub=Ctx(v=1), heavy_blob=[1])
    ctx.domain_ctx = Ctx(flag=True)
    return ctx


CTX = fresh_ctx()
ENGINE = Engine(CTX)


def busy(guard):
    guard.n = guard.n + 1
    guard.items.append(guard.sub.v)
    guard.table["a"]["b"] = 2
    guard.heavy_blob.append(0)
    guard.fresh = [guard.n]
    return guard.items


WORKER = register(ENGINE, busy, ["sub"], ["n", "items", "table", "heavy_blob", "fresh"])
FAILING = register(ENGINE, lambda g: (setattr(g, "n", -1), setattr(g, "made", 1), 1 / 0), [], ["n", "made"])


def raise_declared(guard):
    raise ValueError("x")


DECLARED = register(ENGINE, raise_declared, errors=["ValueError"])
REFUSED_READ = register(ENGINE, lambda g: g.secret)


def registered(func):
    name = unique("raw")
    ENGINE.register_process(name, func)
    return name


def with_contract(**changes):
    func = process()(lambda g: None)
    for key, value in changes.items():
        setattr(func._pop_contract, key, value)
    return registered(func)


class NotCallable:
    _pop_contract = SimpleNamespace(inputs=[], outputs=[], errors=[])


UNDECORATED = registered(lambda g: None)
NOT_CALLABLE = registered(NotCallable())
CONTRACT_ERRORS = [with_contract(inputs="n"), with_contract(outputs={"n"}), with_contract(errors=[1])]


class RefusesRestore:
    def __init__(self):
        object.__setattr__(self, "n", 1)
        object.__setattr__(self, "armed", False)

    def __setattr__(self, name, value):
        if self.armed and value == 1:
            raise OSError("restore refused")
        object.__setattr__(self, name, value)


RESTORE_CTX = RefusesRestore()
RESTORE_ENGINE = Engine(RESTORE_CTX)


def arm_and_fail(guard):
    guard.n = 2
    object.__setattr__(RESTORE_CTX, "armed", True)
    raise ValueError("x")


RESTORE_FAILS = register(RESTORE_ENGINE, arm_and_fail, [], ["n"], ["ValueError"])


class RefusedWriteBack(list):
    def __setitem__(self, key, value):
        raise OSError("write-back refused")


COMMIT_CTX = Ctx(items=RefusedWriteBack([1]))
COMMIT_ENGINE = Engine(COMMIT_CTX)
COMMIT_FAILS = register(COMMIT_ENGINE, lambda g: g.items, ["items"])


# Audits: a recipe that blocks on input, another that interlocks on output,
# and one the engine cannot parse (a warning line and no audits).
AUDITED, PASSING = unique("audited"), unique("passing")
AUDIT_CTX = Ctx(n=0, items=[1])
AUDIT_ENGINE = Engine(
    AUDIT_CTX,
    audit_recipe=recipe({
        AUDITED: ([rule("n", "max", 5, level="B", max_threshold=2, reset_on_success=False)],
                  [rule("items", "min_len", 3, level="S"), rule("n", "eq", "0", level="W")]),
        PASSING: ([rule("n", "min", 0)], [rule("items", "min_len", 1), rule("items", "max_len", 100)]),
    }),
)
register(AUDIT_ENGINE, lambda g: g.items.append(2), ["n"], ["items"], name=AUDITED)
register(AUDIT_ENGINE, lambda g: g.items[0], ["n"], ["items"], name=PASSING)


def audits():
    # The input rule blocks every second run at 9; otherwise the output rule interlocks.
    for n in (0, 9):
        AUDIT_CTX.n = n
        swallow(AUDIT_ENGINE.execute_process, AUDITED)
    AUDIT_ENGINE.execute_process(PASSING)


class Sneaky:
    """Its copy reads through the running guard while the transaction is busy."""

    holder = {}

    def __copy__(self):
        Sneaky.holder["guard"].other
        return Sneaky()


SNEAKY_ENGINE = Engine(Ctx(other=Ctx(), sneaky=Sneaky()))


def sneaky_process(guard):
    Sneaky.holder["guard"] = guard
    guard.sneaky


SNEAKY = register(SNEAKY_ENGINE, sneaky_process, ["sneaky", "other"])

def increment(guard, **kwargs):
    guard.n = guard.n + 1


inc = register(ENGINE, increment, ["n"], ["n"])
WORKFLOW = [
    inc,
    {"process": inc},
    {"flux": "run", "steps": [inc, None, 42, {"flux": "loop"}]},
    {"flux": "if", "condition": "ctx.n > 0", "then": [inc], "else": [FAILING]},
    {"flux": "while", "condition": "ctx.n % 4 != 0", "do": [inc]},
    {"flux": "if", "condition": "domain.flag", "then": []},
]


def workflows():
    ENGINE.execute_workflow(WORKFLOW, tag=1)
    for bad in ([{"process": 5}], [{"flux": "if", "condition": None}], [{"flux": "run", "steps": ()}],
                [{"flux": "if", "condition": "1"}], [{"flux": "if", "condition": "ctx.nope"}],
                [{"flux": "if", "condition": "("}], [{"flux": "if", "condition": "a\0b"}],
                [FAILING], ["not registered"], (1,)):
        swallow(ENGINE.execute_workflow, bad)
    ENGINE.execute_flux_step({"flux": "run", "steps": [inc]})


def loop_trip():
    swallow(ENGINE.execute_flux_step, {"flux": "while", "condition": "True"})


def conditions():
    for text in ("ctx.n >= 0", "domain.flag", "1", "ctx.missing", "", "x = 1", "a\0b", "\ud800"):
        swallow(ENGINE.evaluate_condition, text)
    swallow(ENGINE.evaluate_condition, 5)


REPLACED = unique("replaced")


def registrations():
    # One name, registered again and again: the registry never shrinks, so
    # fresh names would grow it by design.
    ENGINE.register_process(REPLACED, lambda g: None)
    ENGINE.register_process(REPLACED, lambda g: None)
    swallow(ENGINE.register_process, 1, lambda g: None)
    swallow(ENGINE.register_process, "\ud800", None)
    swallow(ENGINE.register_process)


def constructions():
    Engine(Ctx(), strict_mode=True, audit_recipe=recipe({"x": ([rule("a", "min", 1)], [rule("b", "eq", "x")])}))
    Engine(None, audit_recipe=object())  # refused recipe: the warning path
    swallow(Engine, Ctx(), strict_mode=1)
    swallow(Engine)


STRICT_ENGINE = Engine(Ctx(sig=Ctx()), strict_mode=True)
CONTROL_PLANE = register(STRICT_ENGINE, lambda g: None, ["SIG.x"])


def strict_refusal():
    swallow(STRICT_ENGINE.execute_process, CONTROL_PLANE)


OPERATIONS = {
    "run": lambda: ENGINE.execute_process(WORKER),
    "undeclared error": lambda: swallow(ENGINE.execute_process, FAILING),
    "declared error": lambda: swallow(ENGINE.execute_process, DECLARED),
    "refused read": lambda: swallow(ENGINE.execute_process, REFUSED_READ),
    "not found": lambda: swallow(ENGINE.execute_process, "no such process"),
    "no contract": lambda: swallow(ENGINE.execute_process, UNDECORATED),
    "not callable": lambda: swallow(ENGINE.execute_process, NOT_CALLABLE),
    "contract errors": lambda: [swallow(ENGINE.execute_process, name) for name in CONTRACT_ERRORS],
    "argument errors": lambda: [swallow(ENGINE.execute_process, *a) for a in ((), (1,), ("a", "b"), ("\ud800",))],
    "keyword arguments": lambda: swallow(ENGINE.execute_process, inc, kwargs=None, other=[1]),
    "failed restore": lambda: (swallow(RESTORE_ENGINE.execute_process, RESTORE_FAILS),
                               object.__setattr__(RESTORE_CTX, "armed", False)),
    "failed write-back": lambda: swallow(COMMIT_ENGINE.execute_process, COMMIT_FAILS),
    "audits": audits,
    "internal failure": lambda: swallow(SNEAKY_ENGINE.execute_process, SNEAKY),
    "workflows": workflows,
    "conditions": conditions,
    "registrations": registrations,
    "constructions": constructions,
    "strict refusal": strict_refusal,
}


@pytest.fixture(autouse=True)
def quiet(monkeypatch, capfd):
    monkeypatch.setattr(sys, "unraisablehook", lambda _: None)
    yield
    capfd.readouterr()


# Slow calls: a notice and a traceback on standard error each, or many runs
# and compiled conditions each. A leak still shows in every round.
FEWER_ROUNDS = {"internal failure": 200, "workflows": 200, "conditions": 300}


@pytest.mark.parametrize("name", OPERATIONS)
def test_no_leak(name, monkeypatch):
    import leakcheck

    if name in FEWER_ROUNDS:
        monkeypatch.setattr(leakcheck, "ROUNDS", FEWER_ROUNDS[name])
    assert_no_leak(OPERATIONS[name])


def test_loop_trip_does_not_leak(monkeypatch):
    # Ten thousand iterations a call: a leak in the loop shows in a few calls.
    import leakcheck

    monkeypatch.setattr(leakcheck, "WARMUP", 2)
    monkeypatch.setattr(leakcheck, "ROUNDS", 4)
    monkeypatch.setattr(leakcheck, "MEASUREMENTS", 3)
    assert_no_leak(loop_trip)
