"""Random sequences of shadow requests, changes, log entries, commits and
rollbacks on one Transaction, checked against a plain model of what every
original and shadow holds afterwards."""

import array
import collections

import hypothesis.strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from proptools import Canary, EvilKey, Reentry, active, assert_not_freed, machine_settings, new_token, token_of
from quarl_core import Transaction


# ---- the objects a run works on; every hook calls back into the transaction ----


class Obj:
    def __setattr__(self, name, value):
        Reentry.probe()
        object.__setattr__(self, name, value)


class Slotted:
    __slots__ = ("a", "b")

    def __setattr__(self, name, value):
        Reentry.probe()
        object.__setattr__(self, name, value)


class Frozen:
    """Refuses every assignment: its slots change only through their member
    descriptors, as commit writes them."""

    __slots__ = ("a", "b")

    def __copy__(self):
        twin = object.__new__(Frozen)
        for name, slot in FROZEN_SLOTS.items():
            if hasattr(self, name):
                slot.__set__(twin, getattr(self, name))
        return twin

    def __setattr__(self, name, value):
        Reentry.probe()
        raise AttributeError("frozen")

    def __delattr__(self, name):
        Reentry.probe()
        raise AttributeError("frozen")


FROZEN_SLOTS = {name: Frozen.__dict__[name] for name in Frozen.__slots__}


class Items(list):
    def __setattr__(self, name, value):
        Reentry.probe()
        object.__setattr__(self, name, value)


class Table(dict):
    def __setattr__(self, name, value):
        Reentry.probe()
        object.__setattr__(self, name, value)


KINDS = ["list", "dict", "obj", "slots", "listsub", "dictsub", "tuple", "frozen", "set", "deque",
         "bdeque", "bytes", "array"]
# Written back in place by their own methods; "bdeque" has a bound.
SEQUENCES = ("deque", "bdeque", "bytes", "array")
MAXLEN = 3
ATTRS = ["a", "b", "c"]
SLOTS = ("a", "b")
TEXT_KEYS = ["k0", "k1", "k2"]
PATHS = [None, "a", "a.b", "x.", "heavy_a.b", "a.heavy_b", "heavy_x", "heavy_a[0]"]
CHANGES = ["add", "replace", "remove", "attr", "delattr"]


def heavy(path):
    return path is not None and path.rpartition(".")[2].startswith("heavy_")


def has_attrs(kind):
    return kind in ("obj", "slots", "frozen", "listsub", "dictsub")


def settable(kind, name):
    if kind in ("obj", "listsub", "dictsub"):
        return True
    return kind == "slots" and name in SLOTS


def slotted(kind):
    return kind in ("slots", "frozen")


def new_sequence(kind, values):
    if kind == "bytes":
        return bytearray(values)
    if kind == "array":
        return array.array("q", values)
    return collections.deque(values, maxlen=MAXLEN if kind == "bdeque" else None)


class Rec:
    """One real object and the model of what it holds (tokens only)."""

    def __init__(self, kind, real, attrs, items):
        self.kind, self.real, self.attrs, self.items = kind, real, attrs, items
        # The model holds no reference once the machine has forgotten the
        # object; the identity still names it while the transaction keeps it.
        self.ident = id(real)

    def snapshot(self):
        real = self.real
        attrs = items = None
        if self.kind in ("obj", "listsub", "dictsub"):
            attrs = {k: token_of(v) for k, v in vars(real).items()}
        elif slotted(self.kind):
            attrs = {s: token_of(getattr(real, s)) for s in SLOTS if hasattr(real, s)}
        if self.kind in ("list", "listsub"):
            items = [token_of(v) for v in list.__iter__(real)]
        elif self.kind in SEQUENCES:
            assert getattr(real, "maxlen", None) == (MAXLEN if self.kind == "bdeque" else None)
            items = [token_of(v) for v in real]
        elif self.kind == "set":
            items = {token_of(v) for v in real}
        elif self.kind in ("dict", "dictsub"):
            items = {token_of(k): token_of(v) for k, v in dict.items(real)}
        elif self.kind == "tuple":
            items = tuple(token_of(v) for v in real)
        return attrs, items

    def tokens(self):
        found = set(self.attrs.values()) if self.attrs else set()
        if isinstance(self.items, dict):
            found.update(self.items.values())
        elif self.items is not None and self.kind != "bytes":
            found.update(self.items)
        return {t for t in found if isinstance(t, int)}


class Entry:
    def __init__(self, op, target, key, old, value):
        self.op, self.target, self.key, self.old, self.value = op, target, key, old, value

    def undoable(self):
        return self.op == "SET" and self.target is not None and self.key is not None and self.old is not None


class TransactionMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.tx = Transaction()
        Reentry.reset((lambda: self.tx.log("probe", "PROBE"), "Already borrowed"))
        self.records = []
        self.evil_keys = {}
        self.cache = {}  # Rec -> (original Rec, shadow Rec), under both
        self.log = []

    def teardown(self):
        Reentry.retire()

    # ---- helpers ----

    def canary(self, data):
        return Canary(new_token(), evil=data.draw(st.booleans(), label="evil"))

    def element(self, data, kind):
        """A new element for a container of `kind`, and its token."""
        if kind == "bytes":
            value = data.draw(st.integers(0, 255), label="byte")
            return value, value
        if kind == "array":
            value = new_token()
            return value, value
        if kind == "set" and data.draw(st.booleans(), label="key in set"):
            value = self.key(data)
            return value, token_of(value)
        value = self.canary(data)
        return value, value.token

    def key(self, data):
        if data.draw(st.booleans(), label="evil key"):
            token = data.draw(st.integers(0, 2), label="key no") + 1_000_000
            return self.evil_keys.setdefault(token, EvilKey(token))
        return data.draw(st.sampled_from(TEXT_KEYS), label="key")

    def pick(self, data, where=None):
        choices = [r for r in self.records if where is None or where(r)]
        return data.draw(st.sampled_from(choices), label="record") if choices else None

    # ---- rules ----

    @initialize(data=st.data())
    def originals(self, data):
        for kind in KINDS:
            self.new_original(data, kind, data.draw(st.integers(0, 3), label="size"))

    @precondition(lambda self: len(self.records) < 16)
    @rule(data=st.data(), kind=st.sampled_from(KINDS), size=st.integers(0, 3))
    def new_original(self, data, kind, size):
        if kind in SEQUENCES or kind == "set":
            values = [self.element(data, kind) for _ in range(size)]
        else:
            values = [self.canary(data) for _ in range(size)]
        attrs = items = None
        if kind in ("list", "listsub", "tuple"):
            items = [v.token for v in values]
            real = {"list": list, "listsub": Items, "tuple": tuple}[kind](values)
            if kind == "tuple":
                items = tuple(items)
        elif kind in ("dict", "dictsub"):
            real = {} if kind == "dict" else Table()
            items = {}
            for v in values:
                k = self.key(data)
                dict.__setitem__(real, k, v)
                items[token_of(k)] = v.token
        elif kind in SEQUENCES or kind == "set":
            real = set() if kind == "set" else new_sequence(kind, [])
            for value, _ in values:
                (real.add if kind == "set" else real.append)(value)
            items = {t for _, t in values} if kind == "set" else [t for _, t in values]
        else:
            real = {"obj": Obj, "slots": Slotted, "frozen": Frozen}[kind]()
            attrs = {}
            for name, v in zip(ATTRS if kind == "obj" else SLOTS, values):
                self.set_attribute(real, name, v)
                attrs[name] = v.token
        if kind in ("listsub", "dictsub"):
            attrs = {}
        del values
        self.records.append(Rec(kind, real, attrs, items))

    @precondition(lambda self: self.records)
    @rule(data=st.data(), path=st.sampled_from(PATHS))
    def get_shadow(self, data, path):
        self.request_shadow(self.pick(data), path)

    def request_shadow(self, rec, path):
        """The shadow's record (`rec` itself when the transaction hands out
        the object as it is)."""
        with active():
            got = self.tx.get_shadow(rec.real, path)
        if rec in self.cache:
            shadow = self.cache[rec][1]
            assert id(got) == shadow.ident
            if shadow.real is None:
                shadow.real = got
                self.records.append(shadow)
            return shadow
        if heavy(path) or rec.kind == "tuple":
            assert got is rec.real
            self.cache[rec] = (rec, rec)
            return rec
        assert got is not rec.real and type(got) is type(rec.real)
        attrs = dict(rec.attrs) if rec.attrs is not None else None
        if rec.kind in ("obj", "listsub", "dictsub"):
            attrs["_lock_manager"] = None
        items = rec.items.copy() if rec.items is not None else None
        shadow = Rec(rec.kind, got, attrs, items)
        self.records.append(shadow)
        self.cache[rec] = self.cache[shadow] = (rec, shadow)
        return shadow

    @precondition(lambda self: self.records)
    @rule(data=st.data(), change=st.sampled_from(CHANGES))
    def change(self, data, change):
        self.apply_change(data, change, self.pick(data, lambda r: r.kind != "tuple"))

    @precondition(lambda self: any(o is not s for o, s in self.cache.values()))
    @rule(data=st.data(), change=st.sampled_from(CHANGES))
    def change_shadow(self, data, change):
        shadows = [s for o, s in self.cache.values() if o is not s and s.real is not None]
        if shadows:
            self.apply_change(data, change, data.draw(st.sampled_from(shadows), label="shadow"))

    @staticmethod
    def set_attribute(real, name, value):
        if type(real) is Frozen:
            FROZEN_SLOTS[name].__set__(real, value)
        else:
            setattr(real, name, value)

    @staticmethod
    def del_attribute(real, name):
        if type(real) is Frozen:
            FROZEN_SLOTS[name].__delete__(real)
        else:
            delattr(real, name)

    # What a process does most: asks for an object and changes the copy.
    @precondition(lambda self: self.records)
    @rule(data=st.data(), changes=st.lists(st.sampled_from(CHANGES), min_size=1, max_size=3))
    def change_requested_shadow(self, data, changes):
        rec = self.pick(data, lambda r: r.kind != "tuple")
        if rec is not None:
            shadow = self.request_shadow(rec, None)
            for change in changes:
                self.apply_change(data, change, shadow)

    def apply_change(self, data, change, rec):
        if rec is None:
            return
        real = rec.real
        if rec.kind in ("obj", "slots", "frozen"):
            # Only attributes to change: every change is one.
            change = "delattr" if change in ("remove", "delattr") else "attr"
        if change in ("attr", "delattr") and has_attrs(rec.kind):
            name = data.draw(st.sampled_from(SLOTS if slotted(rec.kind) else ATTRS), label="name")
            if change == "attr":
                value = self.canary(data)
                self.set_attribute(real, name, value)
                rec.attrs[name] = value.token
            elif name in rec.attrs:
                self.del_attribute(real, name)
                del rec.attrs[name]
        elif rec.kind in SEQUENCES:
            if change == "add" or not rec.items:
                value, token = self.element(data, rec.kind)
                real.append(value)
                rec.items.append(token)
                if rec.kind == "bdeque" and len(rec.items) > MAXLEN:
                    rec.items.pop(0)
            elif change == "replace":
                i = data.draw(st.integers(0, len(rec.items) - 1), label="index")
                real[i], rec.items[i] = self.element(data, rec.kind)
            else:
                real.pop()
                rec.items.pop()
        elif rec.kind == "set":
            if change in ("remove", "replace") and rec.items:
                # Chosen by token: the set's own order follows the elements' ids.
                token = data.draw(st.sampled_from(sorted(rec.items, key=repr)), label="element")
                real.remove(next(v for v in real if token_of(v) == token))
                rec.items.remove(token)
            if change != "remove":
                value, token = self.element(data, rec.kind)
                real.add(value)
                rec.items.add(token)
        elif rec.kind in ("list", "listsub"):
            if change == "add" or not rec.items:
                value = self.canary(data)
                list.append(real, value)
                rec.items.append(value.token)
            elif change == "replace":
                i = data.draw(st.integers(0, len(rec.items) - 1), label="index")
                value = self.canary(data)
                list.__setitem__(real, i, value)
                rec.items[i] = value.token
            else:
                list.pop(real)
                rec.items.pop()
        elif rec.kind in ("dict", "dictsub"):
            k = self.key(data)
            if change == "remove":
                if token_of(k) in rec.items:
                    dict.__delitem__(real, k)
                    del rec.items[token_of(k)]
            else:
                value = self.canary(data)
                dict.__setitem__(real, k, value)
                rec.items[token_of(k)] = value.token

    @rule(
        data=st.data(),
        op=st.sampled_from(["SET", "SET", "SET", "set", "SET_ITEM", "APPEND"]),
        key=st.sampled_from([None, *ATTRS]),
        with_target=st.booleans(),
        with_old=st.booleans(),
        with_value=st.booleans(),
    )
    def log(self, data, op, key, with_target, with_old, with_value):
        target = self.pick(data) if with_target else None
        old = self.canary(data) if with_old else None
        value = self.canary(data) if with_value else None
        with active():
            self.tx.log("p", op, value, old, target.real if target else None, key)
        self.log.append(Entry(op, target, key, token_of(old), token_of(value)))

    @rule()
    def commit(self):
        with active():
            self.tx.commit()
        for original, shadow in set(self.cache.values()):
            if original is shadow:
                continue
            kind = original.kind
            if kind in ("obj", "listsub", "dictsub"):
                original.attrs.update(shadow.attrs)
            elif slotted(kind):
                for name in SLOTS:
                    if name in shadow.attrs:
                        original.attrs[name] = shadow.attrs[name]
                    else:
                        original.attrs.pop(name, None)
            if kind in ("list", "listsub", "dict", "dictsub", "set", *SEQUENCES):
                original.items = shadow.items.copy()

    @rule()
    def rollback(self):
        expected_error = None
        for entry in reversed(self.log):
            if not entry.undoable():
                continue
            if not settable(entry.target.kind, entry.key):
                expected_error = AttributeError
                break
            entry.target.attrs[entry.key] = entry.old
        try:
            with active():
                self.tx.rollback()
        except AttributeError:
            assert expected_error is AttributeError
            return
        assert expected_error is None
        self.log.clear()
        self.cache.clear()

    @precondition(lambda self: self.records)
    @rule(data=st.data())
    def forget(self, data):
        # The transaction alone keeps what it caches and logs alive.
        rec = self.pick(data)
        self.records.remove(rec)
        rec.real = None

    # ---- checks ----

    @invariant()
    def objects_hold_what_the_model_says(self):
        for rec in self.records:
            assert rec.snapshot() == (rec.attrs, rec.items), rec.kind

    @invariant()
    def nothing_reachable_was_freed(self):
        live = set(self.records)
        for original, shadow in self.cache.values():
            live.update((original, shadow))
        tokens = set()
        for entry in self.log:
            if entry.target is not None:
                live.add(entry.target)
            tokens.update(t for t in (entry.old, entry.value) if t is not None)
        for rec in live:
            tokens |= rec.tokens()
        assert_not_freed(tokens)

    @invariant()
    def hooks_could_not_reenter(self):
        Reentry.check()


TransactionMachine.TestCase.settings = machine_settings(60)
TestTransactionModel = TransactionMachine.TestCase
