"""Fuzz harness: turns a byte string into Python objects and feeds them to
every class of quarl_core as constructor arguments, keys, indexes, recipes,
contracts, workflow steps, state-machine definitions and events.

The only acceptable outcomes are a result or one of the exceptions the
module documents (or one raised by the harness's own hooks); anything else,
and of course a crash or a sanitizer report, is a finding.

    python fuzz/fuzz_inputs.py [libFuzzer options]   # with atheris
    python fuzz/fuzz_inputs.py --random SECONDS [SEED]   # without it
    python fuzz/fuzz_inputs.py --replay DIR   # every file of a corpus once

`test_one_input(data)` is the entry point; tests/test_fuzz.py drives it with
a fixed number of seeded random inputs.
"""

import gc
import math
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import quarl_core  # noqa: E402
from quarl.audit import AuditBlockError, AuditInterlockError  # noqa: E402
from quarl.contracts import ContractViolationError  # noqa: E402


class FuzzError(Exception):
    """Raised by the harness's own hooks; passes through the module unchanged."""


class Finding(AssertionError):
    pass


ALLOWED = (
    TypeError,
    ValueError,  # UnicodeEncodeError, "Invalid CString"
    LookupError,  # KeyError, IndexError
    AttributeError,
    PermissionError,
    RuntimeError,  # NotImplementedError, RecursionError, borrow errors, loop trip
    OverflowError,
    ImportError,
    NameError,
    SyntaxError,
    ZeroDivisionError,
    FuzzError,
    ContractViolationError,
    AuditBlockError,
    AuditInterlockError,
)
# Internal failures the documents name: a transaction taken at the moment a
# view, guard or engine needs it, and a dictionary changed under `update`.
INTERNAL_MESSAGES = (
    "Already borrowed",
    "dictionary changed size during iteration",
    "dictionary keys changed during iteration",
)


def is_internal_failure(error):
    kind = type(error)
    return kind.__name__ == "InternalFailure" and not issubclass(kind, Exception)


def judge(error):
    if isinstance(error, Hang):
        raise error
    if isinstance(error, ALLOWED) and not isinstance(error, SystemError):
        return
    if is_internal_failure(error) and error.args and str(error.args[0]).startswith(INTERNAL_MESSAGES):
        return
    raise Finding(f"unexpected outcome {type(error).__qualname__}: {error!r}") from error


# ---- reading the bytes ---------------------------------------------------------------


class Source:
    """Choices taken from the input; an exhausted input gives zeros, which
    always pick the simplest alternative, so every input ends."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.budget = 400  # objects made per input, bounds nesting and size

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def below(self, n):
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        return (self.byte() << 8 | self.byte()) % n

    def pick(self, options):
        return options[self.below(len(options))]

    def chance(self, one_in):
        return self.below(one_in) == 0

    def spend(self):
        self.budget -= 1
        return self.budget > 0


# ---- objects with hooks ---------------------------------------------------------------------


class World:
    """What one input has built so far: module objects that hooks call into."""

    def __init__(self, src):
        self.src = src
        self.objects = []
        self.depth = 0
        # A hook that appends to the list being searched would make the
        # search endless (as with any list); call backs are rationed.
        self.pokes = 200

    def remember(self, obj):
        if len(self.objects) < 24:
            self.objects.append(obj)
        return obj

    def poke(self, how):
        """Calls back into one of the module objects of this input; ordinary
        errors are swallowed, the internal-failure exception is not."""
        # A hook reached again from its own call back stops there: a chain of
        # call backs is a test of patience, not of the module.
        if not self.objects or self.depth >= 2 or self.pokes <= 0:
            return
        self.pokes -= 1
        target = self.objects[how % len(self.objects)]
        self.depth += 1
        try:
            for call in reentry_calls(target, how):
                call()
        except Exception:  # noqa: BLE001
            pass
        finally:
            self.depth -= 1


def reentry_calls(target, how):
    name = type(target).__name__
    if name == "Transaction":
        return [
            [lambda: target.log("p", "SET"), lambda: target.get_shadow([]), target.commit, target.rollback][how % 4]
        ]
    if name == "StateMachine":
        return [lambda: target.trigger("go"), target.get_current_state][how % 2 :][:1]
    if name in ("TrackedList", "FrozenList"):
        return [lambda: target[0], lambda: target.append(1), lambda: len(target)][how % 3 :][:1]
    if name in ("TrackedDict", "FrozenDict"):
        return [lambda: target["k"], lambda: target.__setitem__("k", 1), lambda: target.keys()][how % 3 :][:1]
    if name == "ContextGuard":
        return [lambda: target.x, lambda: setattr(target, "x", 1), lambda: target[0]][how % 3 :][:1]
    if name == "Engine":
        return [
            lambda: target.execute_process("p"),
            lambda: target.evaluate_condition("True"),
            lambda: target.register_process("p", len),
            lambda: target.execute_workflow([]),
        ][how % 4 :][:1]
    return []


def make_hooked(world, how):
    """An object whose dunder methods misbehave in a way chosen by `how`."""
    mode = how % 8

    class Hooked:
        def __repr__(self):
            return "Hooked()"

        def __str__(self):
            world.poke(how)
            if mode == 0:
                raise FuzzError("str")
            return "hooked"

        def __eq__(self, other):
            world.poke(how)
            if mode == 1:
                raise FuzzError("eq")
            return self is other

        def __hash__(self):
            world.poke(how)
            if mode == 2:
                raise FuzzError("hash")
            return 7

        def __index__(self):
            world.poke(how)
            if mode == 3:
                raise FuzzError("index")
            return how % 5 - 2

        def __len__(self):
            if mode == 4:
                raise FuzzError("len")
            return 2

        def __iter__(self):
            world.poke(how)
            if mode == 5:
                raise FuzzError("iter")
            return iter(["a", "b"])

        def __copy__(self):
            world.poke(how)
            if mode == 6:
                raise FuzzError("copy")
            return self if mode == 7 else Hooked()

        def __getattr__(self, name):
            world.poke(how)
            if mode in (0, 3):
                raise FuzzError("getattr")
            raise AttributeError(name)

        def __float__(self):
            return float(how)

        def __del__(self):
            world.poke(how)

    if mode == 7:
        Hooked.__setattr__ = lambda self, name, value: world.poke(how)
    return Hooked()


class Text(str):
    def __hash__(self):
        return 0

    def __eq__(self, other):
        return False


class Items(list):
    pass


class Table(dict):
    def __missing__(self, key):
        return "missing"


def lookalike(name):
    """A type that is called `name` without being one."""
    return type(name, (), {"__repr__": lambda self: f"<{name} lookalike>"})()


ATOMS = [
    None, True, False, 0, 1, -1, 2, 5, 10000, 2**31, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 2**70,
    0.0, -0.0, 1.5, math.nan, math.inf, -math.inf, 1e308,
    "", "a", "x", "go", "IDLE", "RUN", "p", "SET", "SET_ITEM", "heavy_x", "a.heavy_b", "heavy_a.b", "x.", ".",
    "[0]", "a[0]", "a.b", "sig.x", "Sig", "META.x", "cmd", "ſig", "_x", "_target", "__dict__", "__class__",
    "items", "keys", "events", "on", "transitions", "entry", "process", "flux", "if", "run", "while",
    "condition", "then", "else", "steps", "do", "definitions", "input_rules", "output_rules",
    "min", "max", "eq", "neq", "min_len", "max_len", "S", "A", "B", "W", "ctx.count > 2", "True", "False",
    "1/0", "ctx.nope", "(", "1", "x\x00y", "\ud800", "é", "e\u0301", "²", "Ⓐ", "a b", "5", "-1",
    b"bytes", (), (1, 2), frozenset(), 1 + 2j, Ellipsis,
]
CONDITIONS = [
    "True", "False", "ctx is not None", "1", "None", "[]", "1/0", "ctx.nope", "(", "", "x = 1",
    "a\x00b", "domain", "locals()['global'] is None", "ctx.count > 2", "len(str(ctx)) > 0",
]


def make_value(world, depth=0):
    src = world.src
    if not src.spend() or depth > 4:
        return src.pick(ATOMS[:8])
    kind = src.below(24)
    if kind < 8:
        return src.pick(ATOMS)
    if kind == 8:
        return [make_value(world, depth + 1) for _ in range(src.below(4))]
    if kind == 9:
        return tuple(make_value(world, depth + 1) for _ in range(src.below(3)))
    if kind == 10:
        return make_dict(world, depth)
    if kind == 11:
        return Items(make_value(world, depth + 1) for _ in range(src.below(3)))
    if kind == 12:
        table = Table()
        for _ in range(src.below(3)):
            dict.__setitem__(table, make_key(world, depth), make_value(world, depth + 1))
        return table
    if kind == 13:
        return Text(src.pick(["go", "IDLE", "a", "p", "\ud800"]))
    if kind == 14:
        return make_hooked(world, src.byte())
    if kind == 15:
        return lookalike(src.pick(["list", "dict", "int", "str", "bool_", "NoneType"]))
    if kind == 16:
        cycle = [1]
        cycle.append(cycle)
        return cycle
    if kind == 17:
        return make_object(world, depth)
    if kind == 18:
        return make_module_object(world, depth)
    if kind == 19:
        return src.pick([len, print, lambda *a, **k: None, FuzzError, object])
    if kind == 20:
        return {src.pick(["a", "b", "k"]): make_value(world, depth + 1) for _ in range(src.below(3))}
    if kind == 21:
        return [src.pick(["a", "b", "p", "x[0]", "sig.x"]) for _ in range(src.below(4))]
    if kind == 22:
        return make_step(world, depth)
    return world.objects[src.below(len(world.objects))] if world.objects else None


def make_key(world, depth):
    src = world.src
    if src.chance(4):
        return make_hooked(world, src.byte() & ~3 | 1)  # hashable, compares by identity
    value = make_value(world, depth + 1)
    try:
        hash(value)
    except Exception:  # noqa: BLE001
        return src.pick(["a", 0, None])
    return value


def make_dict(world, depth):
    made = {}
    for _ in range(world.src.below(4)):
        made[make_key(world, depth)] = make_value(world, depth + 1)
    return made


class Bag:
    """An attribute holder for contexts, contracts, recipes and rules."""

    def __repr__(self):
        return f"Bag({vars(self)!r})"


def make_object(world, depth):
    src = world.src
    bag = Bag()
    for _ in range(src.below(5)):
        setattr(bag, src.pick(["a", "b", "x", "count", "items", "heavy_x", "_x", "cfg", "domain_ctx", "global_ctx",
                               "inputs", "outputs", "errors", "definitions", "input_rules", "output_rules",
                               "target_field", "condition", "level", "min_threshold", "max_threshold",
                               "reset_on_success", "message", "value"]),
                make_value(world, depth + 1))
    return bag


def make_contract(world, depth):
    src = world.src
    if src.chance(6):
        return make_value(world, depth + 1)
    contract = Bag()
    for name in ("inputs", "outputs", "errors"):
        if not src.chance(10):
            setattr(contract, name, make_paths(world, depth))
    return contract


def make_paths(world, depth):
    src = world.src
    if src.chance(6):
        return make_value(world, depth + 1)
    paths = [src.pick(["a", "b", "x", "count", "items", "cfg", "cfg.level", "items[0]", "[0]", "", "heavy_x",
                       "sig.x", "META", "_x", "ValueError", "RuntimeError", "KeyError"])
             for _ in range(src.below(4))]
    return tuple(paths) if src.chance(3) else paths


def make_rule(world, depth):
    src = world.src
    rule = Bag()
    for name, choices in (
        ("target_field", ["count", "items", "a.b", "config.get_mode()", "items.pop()", "", "x..y", "cfg.level"]),
        ("condition", ["min", "max", "eq", "neq", "min_len", "max_len", "other"]),
        ("level", ["S", "A", "B", "W", "b", ""]),
        ("min_threshold", [0, 1, 2, 2.0, -1, None]),
        ("max_threshold", [0, 1, 2, 3, 2**32, -1, "3", True]),
        ("reset_on_success", [True, False, 0, None]),
        ("message", [None, "blocked", "", 42]),
        ("value", [0, 1, 2, 10, -3, 3.5, math.nan, "5", "busy", None, True, 2**70, [1, 2]]),
    ):
        if src.chance(12):
            continue  # a missing attribute
        setattr(rule, name, make_value(world, depth + 1) if src.chance(8) else src.pick(choices))
    return rule


def make_recipe(world, depth):
    src = world.src
    if src.chance(5):
        return make_value(world, depth + 1)
    recipe = Bag()
    definitions = {}
    for _ in range(src.below(3)):
        definition = Bag()
        for side in ("input_rules", "output_rules"):
            if src.chance(3):
                continue
            rules = [make_rule(world, depth + 1) for _ in range(src.below(3))]
            setattr(definition, side, src.pick([rules, tuple(rules), "text", {1: 2}, iter(rules), 5]))
        definitions[src.pick(["p", "q", "r", 1])] = definition if not src.chance(8) else make_value(world, depth + 1)
    if not src.chance(10):
        recipe.definitions = definitions
    return recipe


def make_step(world, depth):
    src = world.src
    kind = src.below(10)
    if kind < 3 or depth > 3:
        return src.pick(["p", "q", "missing", "\ud800", 42, None])
    step = {}
    if kind == 3:
        step["process"] = src.pick(["p", "q", 5, None])
    flux = src.pick(["if", "run", "while", "loop", "If", 1])
    if kind != 9:
        step["flux"] = flux
    if src.chance(2):
        step["condition"] = src.pick(CONDITIONS + ["ctx.count < 3", None, 5])
    for key in ("then", "else", "steps", "do"):
        if src.chance(2):
            nested = [make_step(world, depth + 1) for _ in range(src.below(3))]
            step[key] = nested if not src.chance(8) else src.pick([tuple(nested), "p", None])
    if src.chance(6):
        return Table(step)
    return step


def make_module_object(world, depth):
    src = world.src
    tx = quarl_core.Transaction()
    kind = src.below(6)
    made = tx
    try:
        if kind == 1 and hasattr(quarl_core, "TrackedList"):
            made = quarl_core.TrackedList([make_value(world, depth + 1) for _ in range(src.below(3))], tx, "p")
        elif kind == 2 and hasattr(quarl_core, "TrackedDict"):
            made = quarl_core.TrackedDict(make_dict(world, depth), tx, "p")
        elif kind == 3 and hasattr(quarl_core, "FrozenList"):
            made = quarl_core.FrozenList([make_value(world, depth + 1)])
        elif kind == 4 and hasattr(quarl_core, "FrozenDict"):
            made = quarl_core.FrozenDict(make_dict(world, depth))
        elif kind == 5 and hasattr(quarl_core, "ContextGuard"):
            made = quarl_core.ContextGuard(make_object(world, depth), ["a", "x"], ["b"], tx)
    except Exception as error:  # noqa: BLE001
        judge(error)
    world.remember(tx)
    return world.remember(made)


# ---- what each input does -------------------------------------------------------------------


def attempt(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - judged
        judge(error)


def fuzz_transaction(world):
    src = world.src
    tx = world.remember(quarl_core.Transaction())
    for _ in range(1 + src.below(6)):
        op = src.below(5)
        if op == 0:
            args = [make_value(world) for _ in range(src.below(8))]
            attempt(lambda: tx.log(*args))
        elif op == 1:
            value, path = make_value(world), src.pick([None, "p", "a.heavy_x", 5, make_value(world)])
            attempt(lambda: tx.get_shadow(value, path))
        elif op == 2:
            attempt(tx.commit)
        elif op == 3:
            attempt(tx.rollback)
        else:
            target, old = make_object(world, 1), make_value(world)
            attempt(lambda: tx.log("x", src.pick(["SET", "set", "SET_ITEM"]), None, old, target,
                                   src.pick(["a", "x", None, "_target"])))


def fuzz_state_machine(world):
    src = world.src
    definition = make_fsm_definition(world)
    args = [definition] + ([make_value(world)] if src.chance(3) else [])
    try:
        machine = world.remember(quarl_core.StateMachine(*args))
    except BaseException as error:  # noqa: BLE001
        judge(error)
        return
    for _ in range(1 + src.below(5)):
        event = src.pick(["go", "stop", Text("go"), 1, None, "\ud800"]) if not src.chance(5) else make_value(world)
        attempt(lambda: machine.trigger(event))
        attempt(machine.get_current_state)
        if src.chance(3) and isinstance(definition, dict):
            definition[src.pick(["IDLE", "RUN", "X"])] = make_fsm_state(world)


def make_fsm_state(world):
    src = world.src
    if src.chance(6):
        return make_value(world, 2)
    state = src.pick([dict, Table])()
    for key in ("events", "on", "transitions", "entry", "process"):
        if src.chance(2):
            continue
        if key in ("entry", "process"):
            state[key] = src.pick(["p", ["p", "q"], Items(["a"]), ["a", 1], ("p",), None, "\ud800"])
        else:
            table = {src.pick(["go", "stop"]): src.pick(["IDLE", "RUN", "X", 5, None, Text("RUN")])
                     for _ in range(src.below(3))}
            state[key] = table if not src.chance(5) else src.pick([True, False, None, "go", [1]])
    return state


def make_fsm_definition(world):
    src = world.src
    if src.chance(8):
        return make_value(world, 1)
    definition = src.pick([dict, Table])()
    for name in ("IDLE", "RUN", "X"):
        if not src.chance(4):
            definition[name] = make_fsm_state(world)
    return definition


def fuzz_zone(world):
    zone = world.src.pick([quarl_core.ContextZone.Data, quarl_core.ContextZone.Signal,
                           quarl_core.ContextZone.Meta, quarl_core.ContextZone.Heavy])
    other = make_value(world)
    attempt(lambda: (zone == other, zone != other, other == zone))
    attempt(lambda: zone < other)
    attempt(lambda: (int(zone), repr(zone), str(zone)))
    attempt(lambda: hash(zone))
    attempt(lambda: quarl_core.ContextZone(other))


def fuzz_views(world):
    src = world.src
    tx = world.remember(quarl_core.Transaction())
    kind = src.pick(["TrackedList", "TrackedDict", "FrozenList", "FrozenDict"])
    cls = getattr(quarl_core, kind, None)
    if cls is None:
        return
    data = make_value(world) if src.chance(6) else (
        [make_value(world) for _ in range(src.below(4))] if "List" in kind else make_dict(world, 0))
    args = [data, tx, src.pick(["p", "", "heavy_x", make_value(world)])] if "Tracked" in kind else [data]
    try:
        view = world.remember(cls(*args))
    except BaseException as error:  # noqa: BLE001
        judge(error)
        return
    for _ in range(1 + src.below(6)):
        key = make_key(world, 1) if src.chance(2) else src.pick([0, 1, -1, True, 2**63, 2**64, "a", "k", 1.5, None])
        value = make_value(world)
        op = src.below(16)
        calls = [
            lambda: view[key],
            lambda: view.__setitem__(key, value),
            lambda: view.__delitem__(key),
            lambda: key in view,
            lambda: len(view),
            lambda: list(iter(view)),
            lambda: str(view),
            lambda: view.append(value),
            lambda: view.pop(key),
            lambda: view.get(key, value),
            lambda: view.update(value),
            lambda: (view.keys(), view.items(), view.values()),
            lambda: view.__getstate__(),
            lambda: view.__setstate__(value if src.chance(2) else (make_value(world), tx, "p")),
            lambda: view.normalize_index(key),
            lambda: __import__("copy").copy(view),
        ]
        attempt(calls[op])
    if src.chance(2):
        attempt(tx.commit)
    else:
        attempt(tx.rollback)


def fuzz_guard(world):
    cls = getattr(quarl_core, "ContextGuard", None)
    if cls is None:
        return
    src = world.src
    tx = world.remember(quarl_core.Transaction())
    target = make_object(world, 0) if not src.chance(5) else make_value(world)
    args = [target, make_paths(world, 0), make_paths(world, 0), tx if not src.chance(10) else make_value(world)]
    for _ in range(src.below(3)):
        args.append(src.pick([True, False, None, 0, 1]))
    try:
        guard = world.remember(cls(*args))
    except BaseException as error:  # noqa: BLE001
        judge(error)
        return
    for _ in range(1 + src.below(8)):
        name = src.pick(["a", "b", "x", "count", "items", "cfg", "heavy_x", "_x", "_target", "__dict__", ""])
        key = make_key(world, 1) if src.chance(2) else src.pick([0, 1, -1, True, 2**64, "a", "x", None, (1, 2)])
        value = make_value(world)
        op = src.below(9)
        calls = [
            lambda: getattr(guard, name),
            lambda: setattr(guard, name, value),
            lambda: delattr(guard, name),
            lambda: guard[key],
            lambda: guard.__setitem__(key, value),
            lambda: guard.__delitem__(key),
            lambda: key in guard,
            lambda: list(iter(guard)),
            lambda: getattr(getattr(guard, name), src.pick(["a", "x", "append"])),
        ]
        attempt(calls[op])
    attempt(tx.commit if src.chance(2) else tx.rollback)


def fuzz_engine(world):
    cls = getattr(quarl_core, "Engine", None)
    if cls is None:
        return
    src = world.src
    ctx = make_object(world, 0) if not src.chance(6) else make_value(world)
    kwargs = {}
    if src.chance(2):
        kwargs["strict_mode"] = src.pick([None, True, False, 1])
    if src.chance(2):
        kwargs["audit_recipe"] = make_recipe(world, 0)
    try:
        engine = world.remember(cls(ctx, **kwargs))
    except BaseException as error:  # noqa: BLE001
        judge(error)
        return
    for name in ("p", "q"):
        attempt(lambda: engine.register_process(name, make_process(world)))
    for _ in range(1 + src.below(4)):
        op = src.below(5)
        extra = {"k": make_value(world)} if src.chance(4) else {}
        if op == 0:
            name = src.pick(["p", "q", "missing", 5, "\ud800"])
            attempt(lambda: engine.execute_process(name, **extra))
        elif op == 1:
            step = make_step(world, 0)
            attempt(lambda: engine.execute_flux_step(step, **extra))
        elif op == 2:
            steps = [make_step(world, 0) for _ in range(src.below(4))] if not src.chance(8) else make_value(world)
            attempt(lambda: engine.execute_workflow(steps, **extra))
        elif op == 3:
            condition = src.pick(CONDITIONS) if not src.chance(6) else make_value(world)
            attempt(lambda: engine.evaluate_condition(condition))
        else:
            name, func = src.pick(["p", "q", "", 1]), make_process(world)
            attempt(lambda: engine.register_process(name, func))


def make_process(world):
    src = world.src
    if src.chance(8):
        return make_value(world, 1)
    behaviour = src.below(8)
    reads = src.pick(["a", "x", "count", "items", "cfg", "_x", "heavy_x"])

    def process(guard, **kwargs):
        if behaviour == 0:
            return getattr(guard, reads)
        if behaviour == 1:
            setattr(guard, reads, make_value(world, 2))
            return None
        if behaviour == 2:
            raise src.pick([ValueError, KeyError, PermissionError, FuzzError, RuntimeError])("fuzz")
        if behaviour == 3:
            value = getattr(guard, reads)
            value[0] = 1
            return value
        if behaviour == 4:
            world.poke(src.byte())
            return kwargs
        if behaviour == 5:
            guard[src.pick([0, "a", (1,)])] = make_value(world, 2)
            return guard
        return make_value(world, 2)

    process._pop_contract = make_contract(world, 0)
    return process


TARGETS = [fuzz_transaction, fuzz_state_machine, fuzz_zone, fuzz_views, fuzz_guard, fuzz_engine]


def test_one_input(data, target=None):
    world = World(Source(data))
    if target is None:
        target = TARGETS[world.src.below(len(TARGETS))]
    try:
        target(world)
    except Finding:
        raise
    except BaseException as error:  # noqa: BLE001 - made by the harness outside a call
        judge(error)
    finally:
        world.objects.clear()
    if world.src.chance(16):
        gc.collect()


def random_inputs(seed):
    rnd = random.Random(seed)
    while True:
        yield rnd.randbytes(rnd.choice([8, 32, 128, 512]))


class Hang(BaseException):
    """Raised into a slow input by a timer, again every second until it
    gets through whatever handlers the input's hooks and the module have."""


def _too_slow(signum, frame):
    raise Hang(f"one input ran longer than {PER_INPUT_LIMIT} s")


# A "while" step that stays true runs its body ten thousand times: well
# under a second here, many seconds under the sanitizers.
PER_INPUT_LIMIT = 60 if "asan" in os.environ.get("LD_PRELOAD", "") else 10


def run_random(seconds, seed=0, target=None, on_input=None, limit=None):
    """Seeded random inputs for `seconds` (None: no time bound) or until
    `limit` inputs have run; returns how many ran. An input that runs past
    PER_INPUT_LIMIT is a finding (a hang)."""
    deadline = None if seconds is None else time.monotonic() + seconds
    count = 0
    previous = signal.signal(signal.SIGALRM, _too_slow)
    try:
        for data in random_inputs(seed):
            if count == limit or (deadline is not None and time.monotonic() >= deadline):
                break
            if on_input:
                on_input(count, data)
            signal.setitimer(signal.ITIMER_REAL, PER_INPUT_LIMIT, 1)
            try:
                test_one_input(data, target)
            except Hang as hang:
                raise Finding(str(hang)) from None
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            count += 1
    finally:
        signal.signal(signal.SIGALRM, previous)
    return count


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--replay":
        sys.unraisablehook = lambda unraisable: None
        names = sorted(os.listdir(sys.argv[2]))
        started = time.monotonic()
        for name in names:
            with open(os.path.join(sys.argv[2], name), "rb") as f:
                test_one_input(f.read())
        print(f"replayed {len(names)} inputs in {time.monotonic() - started:.1f} s")
        return
    if len(sys.argv) >= 3 and sys.argv[1] == "--random":
        seconds = float(sys.argv[2])
        seed = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        sys.unraisablehook = lambda unraisable: None  # hooks that fail on purpose
        started = time.monotonic()
        last = {}

        def note(index, data):
            last["index"], last["data"] = index, data

        try:
            count = run_random(seconds, seed, on_input=note)
        except Finding:
            # The input alone replays it: test_one_input(bytes.fromhex(...)).
            print(f"finding at input {last['index']} (seed {seed}): {last['data'].hex()}", file=sys.stderr)
            raise
        print(f"{count} inputs in {time.monotonic() - started:.1f} s (seed {seed})")
        return
    import atheris

    sys.unraisablehook = lambda unraisable: None
    # The native code is not instrumented; coverage of the harness's own
    # choices (which builders, which calls, which outcomes) guides the search.
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
