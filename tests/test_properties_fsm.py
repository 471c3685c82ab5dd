"""Random definitions, live edits of them and random events on a
StateMachine, checked against a plain model of the trigger rules."""

import collections
import random

import hypothesis.strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from proptools import Reentry, Text, active, convert_msg, machine_settings
from quarl_core import StateMachine

STATES = ["IDLE", "A", "B", "\udc80"]
EVENTS = ["go", "stop", "x"]
MISSING = object()


class Names(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class Spy(dict):
    """A dict subclass whose own lookups must never be used."""

    def __getitem__(self, key):
        raise AssertionError("subclass lookup used")

    def get(self, key, default=None):
        raise AssertionError("subclass get used")

    def __missing__(self, key):
        raise AssertionError("missing-key hook used")


class Collider:
    """A key hashing like `name`: a lookup of `name` in its dictionary
    compares with it, and while a trigger runs that comparison calls back
    into the machine and adds a key to the dictionary."""

    def __init__(self, name):
        self.name = name
        self.home = None
        self.grown = 0

    def __repr__(self):
        return f"Collider({self.name!r})"

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if Reentry.active:
            Reentry.probe()
            if self.home is not None and self.grown < 3:
                self.grown += 1
                self.home[f"junk {id(self)} {self.grown}"] = None
        return self is other


# Definitions are built from a random source with weights that make most of
# them lead somewhere, with odd values now and then.
CONTAINERS = [dict, dict, dict, Spy, lambda: collections.defaultdict(dict)]
NEXT_STATES = ["IDLE", "A", "B"] * 4 + [Text("A"), Text("IDLE"), "\udc80", "NOWHERE", 5, None]
ENTRY_ACTIONS = (
    ["p", "q", Text("p"), ["p", "q"], ["q"], [], [Text("q")], Names(["p", "q"])] * 2
    + ["\ud800", ["p", 1], Names(["p", None]), None, ("p",), 3, {}]
)
ODD_MAPS = [None, True, False, 1, "go", ["go"]]
ODD_STATES = [None, "entry", ["events"]]


def filled(rnd, pairs):
    made = rnd.choice(CONTAINERS)()
    if pairs and rnd.random() < 0.3:
        # Ahead of the key it collides with, so a lookup of that key meets it.
        collider = Collider(rnd.choice(pairs)[0])
        collider.home = made
        dict.__setitem__(made, collider, "collider")
    for key, value in pairs:
        dict.__setitem__(made, key, value)
    return made


def transition_map(rnd):
    if rnd.random() < 0.12:
        return rnd.choice(ODD_MAPS)
    events = rnd.sample(EVENTS, rnd.randint(1, 3))
    return filled(rnd, [(event, rnd.choice(NEXT_STATES)) for event in events])


def state_dict(rnd):
    if rnd.random() < 0.1:
        return rnd.choice(ODD_STATES)
    keys = rnd.sample(["events", "on", "transitions"], rnd.choice([1, 1, 2]))
    pairs = [(key, transition_map(rnd)) for key in keys]
    actions = rnd.choice([["entry"], ["process"], ["entry", "process"], ["process", "entry"], []])
    pairs += [(key, rnd.choice(ENTRY_ACTIONS)) for key in actions]
    return filled(rnd, pairs)


def definition(rnd):
    if rnd.random() < 0.05:
        return []
    return filled(rnd, [(name, state_dict(rnd)) for name in STATES if rnd.random() < 0.8])


# Hypothesis's own random source leans on small values; a seeded Random keeps
# the weights above.
randoms = st.integers(0, 2**32 - 1).map(random.Random)


# ---- the model ---------------------------------------------------------------


class Refused(Exception):
    def __init__(self, kind, message=None):
        self.kind, self.message = kind, message


def plain_text(value):
    if not isinstance(value, str):
        raise Refused(TypeError, convert_msg(type(value).__qualname__, "PyString"))
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused(UnicodeEncodeError) from None
    return str.__str__(value)


def lookup(table, key):
    return dict.get(table, key, MISSING)


def as_dict(value):
    if not isinstance(value, dict):
        raise Refused(TypeError, convert_msg(type(value).__qualname__, "PyDict"))
    return value


def model_trigger(defn, current, event):
    """(result or Refused, state afterwards)."""
    try:
        try:
            event = plain_text(event)
        except Refused as refused:
            if refused.kind is TypeError:
                refused.message = "argument 'event': " + refused.message
            raise
        state = lookup(as_dict(defn), current)
        if state is MISSING:
            return [], current
        state = as_dict(state)
        for key in ("events", "on", "transitions"):
            table = lookup(state, key)
            if table is not MISSING:
                break
        else:
            return [], current
        if key == "on" and isinstance(table, bool):
            return [], current
        target = lookup(as_dict(table), event)
        if target is MISSING:
            return [], current
        target = plain_text(target)
    except Refused as refused:
        return refused, current
    try:
        entered = lookup(defn, target)
        if entered is MISSING:
            return [], target
        entered = as_dict(entered)
        action = lookup(entered, "entry")
        if action is MISSING:
            action = lookup(entered, "process")
            if action is MISSING:
                return [], target
        if isinstance(action, str):
            return [plain_text(action)], target
        if isinstance(action, list):
            return [plain_text(item) for item in action], target
        return [], target
    except Refused as refused:
        return refused, target


# ---- the machine -------------------------------------------------------------


class StateMachineModel(RuleBasedStateMachine):
    @initialize(rnd=randoms)
    def build(self, rnd):
        defn = definition(rnd)
        start = rnd.choice([None] * 6 + ["A", Text("B"), "NOWHERE"])
        self.definition = defn
        self.machine = StateMachine(defn) if start is None else StateMachine(defn, start)
        self.state = "IDLE" if start is None else str.__str__(start)
        Reentry.reset()

    def teardown(self):
        Reentry.retire()

    @rule(rnd=randoms)
    def trigger(self, rnd):
        event = rnd.choice(EVENTS * 4 + [Text("go"), 1, None, "\ud800"])
        expected, after = model_trigger(self.definition, self.state, event)
        machine = self.machine
        Reentry.attempts = (
            (lambda: machine.trigger("go"), "Already borrowed"),
            (machine.get_current_state, "Already mutably borrowed"),
            (lambda: machine.current_state, "Already mutably borrowed"),
        )
        try:
            with active():
                got = machine.trigger(event)
        except (TypeError, UnicodeEncodeError) as error:
            assert isinstance(expected, Refused), (expected, error)
            assert type(error) is expected.kind
            if expected.message is not None:
                assert str(error) == expected.message
        else:
            assert got == expected
            assert all(type(name) is str for name in got)
        finally:
            Reentry.attempts = ()
        self.state = after

    @rule(rnd=randoms)
    def edit_definition(self, rnd):
        # The machine reads its definition live.
        if not isinstance(self.definition, dict):
            return
        name = rnd.choice(STATES + ["NOWHERE"])
        value = state_dict(rnd) if rnd.random() < 0.7 else None
        if value is None:
            dict.pop(self.definition, name, None)
        else:
            dict.__setitem__(self.definition, name, value)

    @invariant()
    def state_reads_agree(self):
        for read in (self.machine.get_current_state(), self.machine.current_state):
            assert type(read) is str and read == self.state

    @invariant()
    def hooks_could_not_reenter(self):
        Reentry.check()


StateMachineModel.TestCase.settings = machine_settings(100, steps=20)
TestStateMachineModel = StateMachineModel.TestCase
