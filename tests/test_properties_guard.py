"""Random sequences of guarded reads and writes, operations on the views and
nested guards they hand out, commits and rollbacks, checked against a plain
model: what each read hands out (plain value, frozen or tracked view,
nested guard, over which shadow), and what every object holds afterwards."""

import gc
import random

import hypothesis.strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from proptools import Canary, Reentry, active, assert_not_freed, machine_settings, new_token
from quarl_core import ContextGuard, FrozenDict, FrozenList, TrackedDict, TrackedList, Transaction

MISSING = object()
PATHS = ["n", "s", "none", "items", "cfg", "cfg.level", "sub", "sub.v", "sub.inner", "heavy_blob", "tup",
         "tup[1]", "fresh", "items[0]", "heavy_x"]
TOP_NAMES = ["n", "s", "none", "items", "cfg", "sub", "heavy_blob", "tup", "missing", "fresh", "_private", "heavy_x"]
NESTED_NAMES = ["v", "inner", "missing", "w"]
WRITE_NAMES = ["n", "s", "items", "fresh", "heavy_x", "sub", "v", "inner", "w"]


class Ctx:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Node:
    """The model of one real list, dict, object or tuple: its content holds
    plain values, Canary tokens and other nodes."""

    def __init__(self, kind, content, real):
        self.kind, self.content, self.real = kind, content, real

    def __repr__(self):
        return f"Node({self.kind}, {self.content!r})"


def overlaps(declared, requested):
    return (declared == requested or declared.startswith(requested + ".")
            or requested.startswith(declared + ".") or requested.startswith(declared + "["))


def heavy(path):
    return path is not None and path.rpartition(".")[2].startswith("heavy_")


def is_token(value):
    return type(value) is int and value >= 10_000_000


class Handle:
    """Something a read handed out, with what the model says it is."""

    def __init__(self, kind, real, node, prefix=""):
        self.kind, self.real, self.node, self.prefix = kind, real, node, prefix


class GuardModel(RuleBasedStateMachine):
    # ---- set-up ----

    @initialize(seed=st.integers(0, 2**32 - 1))
    def build(self, seed):
        rnd = random.Random(seed)
        self.rnd = rnd
        self.nodes = {}  # id(real) -> Node
        self.tx = Transaction()
        self.cache = {}  # Node -> shadow Node (under both), plus Canary tokens as own shadows
        self.cached_tokens = set()
        self.log = []  # [target node, key, old or MISSING, created]
        self.strict = rnd.random() < 0.3
        self.inputs = [p for p in PATHS if rnd.random() < 0.5]
        self.outputs = [p for p in PATHS if rnd.random() < 0.5]
        ctx = Ctx(
            n=0, s="s", none=None,
            items=[1, [2, 3], {"k": 4}, self.canary()],
            cfg={"level": 1, "tags": ["a"], "sub": {"x": 1}},
            sub=Ctx(v=1, inner=[5]),
            heavy_blob=[7],
            tup=(1, [8], self.canary()),
            _private=9,
        )
        self.ctx = self.bind(ctx)
        self.scratch = TrackedList([], self.tx, "scratch")
        self.guard = ContextGuard(ctx, self.inputs, self.outputs, self.tx, strict_mode=self.strict)
        self.handles = [Handle("guard", self.guard, self.ctx)]
        tx, scratch = self.tx, self.scratch
        Reentry.reset((lambda: tx.log("probe", "PROBE"), "Already borrowed"),
                      (lambda: scratch.append(0), "internal: Already borrowed"))

    def teardown(self):
        Reentry.retire()

    def canary(self):
        return Canary(new_token(), evil=self.rnd.random() < 0.3)

    def bind(self, real):
        """The node of a real object, made (with its content) on first sight."""
        if isinstance(real, Canary):
            return real.token
        if type(real) in (int, str, bool, type(None)):
            return real
        node = self.nodes.get(id(real))
        if node is not None:
            return node
        kind = {list: "list", dict: "dict", tuple: "tuple", Ctx: "obj"}[type(real)]
        node = Node(kind, None, real)
        self.nodes[id(real)] = node
        if kind == "obj":
            node.content = {k: self.bind(v) for k, v in vars(real).items()}
        elif kind == "dict":
            node.content = {k: self.bind(v) for k, v in real.items()}
        elif kind == "list":
            node.content = [self.bind(v) for v in real]
        else:
            node.content = tuple(self.bind(v) for v in real)
        return node

    def new_value(self, data, kinds=("int", "canary", "list", "dict", "guard")):
        # A guard assigned through a guard stores its target; views store what they get.
        choice = data.draw(st.sampled_from(kinds), label="value")
        if choice == "int":
            real = data.draw(st.integers(0, 9), label="int")
        elif choice == "canary":
            real = self.canary()
        elif choice == "list":
            real = [self.canary() for _ in range(data.draw(st.integers(0, 2), label="size"))]
        elif choice == "dict":
            real = {"a": self.canary()}
        else:
            guards = [h for h in self.handles if h.kind == "guard"]
            handle = data.draw(st.sampled_from(guards), label="guard value")
            return handle.real, self.bind(handle.real._target)
        return real, self.bind(real)

    # ---- the model's rules ----

    def allowed(self, path, write):
        declared = self.outputs if write else self.inputs + self.outputs
        return any(overlaps(d, path) for d in declared)

    def shadow(self, value, path):
        """Model of Transaction.get_shadow: (shadow node or token, is new)."""
        key = value
        if key in self.cache:
            return self.cache[key], False
        if is_token(value):
            self.cache[value] = value
            self.cached_tokens.add(value)
            return value, False
        if heavy(path) or value.kind == "tuple":
            self.cache[value] = value
            return value, False
        content = value.content.copy() if value.kind != "tuple" else value.content
        if value.kind == "obj":
            content["_lock_manager"] = None
        copy = Node(value.kind, content, None)
        self.cache[value] = self.cache[copy] = copy
        return copy, True

    def adopt(self, node, real):
        """A shadow the model predicted is now known by its real object."""
        if node.real is None:
            node.real = real
            self.nodes[id(real)] = node
        assert node.real is real

    def expect_wrapped(self, got, value, path):
        """Checks what a guard read handed out for the model value `value`."""
        if not isinstance(value, Node) and not is_token(value):
            assert got == value and type(got) is type(value)
            return
        shadow, _ = self.shadow(value, path)
        if is_token(value) or shadow.kind in ("obj", "tuple"):
            assert type(got) is ContextGuard
            target = got._target
            if is_token(value):
                assert target.token == value
                return
            self.adopt(shadow, target)
            self.handles.append(Handle("guard", got, shadow, path))
            return
        writable = self.allowed(path, True)
        kinds = {("list", True): TrackedList, ("list", False): FrozenList,
                 ("dict", True): TrackedDict, ("dict", False): FrozenDict}
        assert type(got) is kinds[shadow.kind, writable]
        data = got.__getstate__()[0] if writable else gc.get_referents(got)[1]
        self.adopt(shadow, data)
        self.handles.append(Handle(type(got).__name__, got, shadow))

    def pick(self, data, kinds):
        handles = [h for h in self.handles if h.kind in kinds]
        return data.draw(st.sampled_from(handles), label="handle") if handles else None

    # ---- guard reads ----

    @rule(data=st.data(), as_item=st.booleans())
    def guard_read(self, data, as_item):
        handle = self.pick(data, ("guard",))
        node = handle.node
        if is_token(node):
            names = ["missing", "v"]
        elif node.kind == "tuple":
            return self.tuple_read(handle, data.draw(st.sampled_from([0, 1, 2, -1, 5]), label="index"))
        else:
            names = TOP_NAMES if handle.prefix == "" else NESTED_NAMES
        name = data.draw(st.sampled_from(names), label="name")
        error, expected = self.expected_attribute_read(handle, name)
        try:
            with active(None):  # the transaction is held only for the shadow request
                got = handle.real[name] if as_item else getattr(handle.real, name)
        except (PermissionError, AttributeError) as raised:
            assert error is not None and type(raised) is error[0], (raised, error)
            if error[1] is not None:
                assert str(raised) == error[1]
            return
        assert error is None, (error, got)
        if name.startswith("_"):
            assert got == expected
            return
        self.expect_wrapped(got, expected, self.path(handle, name))

    def path(self, handle, name):
        return name if handle.prefix == "" else f"{handle.prefix}.{name}"

    def attribute_of(self, node, name):
        return MISSING if is_token(node) else node.content.get(name, MISSING)

    def expected_attribute_read(self, handle, name):
        if name.startswith("_"):
            if self.strict:
                return (PermissionError, f"Access to private attribute '{name}' denied in Strict Mode"), None
            value = self.attribute_of(handle.node, name)
            return ((AttributeError, None), None) if value is MISSING else (None, value)
        path = self.path(handle, name)
        if not self.allowed(path, False):
            return (PermissionError, f"Illegal Read: '{path}'"), None
        value = self.attribute_of(handle.node, name)
        if value is MISSING:
            return (AttributeError, None), None
        return None, value

    def tuple_read(self, handle, index):
        items = handle.node.content
        path = f"{handle.prefix}[{index}]"
        try:
            with active(None):
                got = handle.real[index]
        except (IndexError, PermissionError) as raised:
            if not -len(items) <= index < len(items):
                assert type(raised) is IndexError
            else:
                assert type(raised) is PermissionError and str(raised) == f"Illegal Read: '{path}'"
                assert not self.allowed(path, False)
            return
        assert -len(items) <= index < len(items) and self.allowed(path, False)
        self.expect_wrapped(got, items[index], path)

    # ---- guard writes ----

    @rule(data=st.data(), as_item=st.booleans())
    def guard_write(self, data, as_item):
        handle = self.pick(data, ("guard",))
        name = data.draw(st.sampled_from(WRITE_NAMES), label="name")
        real_value, value = self.new_value(data)
        path = self.path(handle, name)
        target = handle.node
        try:
            with active(None):
                if as_item:
                    handle.real[name] = real_value
                else:
                    setattr(handle.real, name, real_value)
        except PermissionError as raised:
            assert str(raised) == f"Illegal Write: '{path}'" and not self.allowed(path, True)
            return
        except AttributeError:
            # A tuple or a Canary refuses new attributes, after the entry.
            assert not isinstance(target, Node) or target.kind == "tuple"
            assert self.allowed(path, True)
            if not name.startswith("heavy_"):
                self.log.append([target, name, MISSING, True])
            return
        assert self.allowed(path, True) and isinstance(target, Node) and target.kind == "obj"
        old = target.content.get(name, MISSING)
        if not name.startswith("heavy_"):
            self.log.append([target, name, old, old is MISSING])
        target.content[name] = value

    # ---- views ----

    @precondition(lambda self: any(h.kind != "guard" for h in self.handles))
    @rule(data=st.data(), op=st.sampled_from(["read", "read", "write", "append", "pop", "delete", "update", "get"]))
    def view_op(self, data, op):
        handle = self.pick(data, ("TrackedList", "TrackedDict", "FrozenList", "FrozenDict"))
        node, view = handle.node, handle.real
        is_list = handle.kind.endswith("List")
        frozen = handle.kind.startswith("Frozen")
        if is_list:
            key = data.draw(st.sampled_from([0, 1, 2, -1, -2, 3, True]), label="index")
        else:
            key = data.draw(st.sampled_from(["k", "level", "tags", "sub", "a", "new", 5]), label="key")
        real_value = value = None
        if op in ("write", "append", "update"):
            real_value, value = self.new_value(data, ("int", "canary", "list", "dict"))
        with active(None):
            if frozen:
                self.frozen_op(view, node, is_list, op, key)
            elif is_list:
                self.tracked_list_op(view, node, op, key, real_value, value)
            else:
                self.tracked_dict_op(view, node, op, key, real_value, value)

    def nested(self, node, got, holder, key):
        """A tracked view's read of a list or dict value: its shadow, stored
        in place of the value, handed out as a tracked view."""
        value = holder.content[key]
        if is_token(value):
            assert got.token == value
            return
        if not isinstance(value, Node) or value.kind not in ("list", "dict"):
            assert got == value
            return
        shadow, _ = self.shadow(value, None)
        if shadow is not value:
            holder.content[key] = shadow
        assert type(got) is (TrackedList if shadow.kind == "list" else TrackedDict)
        self.adopt(shadow, got.__getstate__()[0])
        self.handles.append(Handle(type(got).__name__, got, shadow))

    def tracked_list_op(self, view, node, op, index, real_value, value):
        items = node.content
        position = index + len(items) if index < 0 else int(index)
        in_range = 0 <= position < len(items)
        if op in ("read", "get", "update"):
            if not in_range:
                self.expect_error(lambda: view[index], IndexError, "list index out of range")
                return
            self.nested(node, view[index], node, position)
        elif op == "write":
            if not in_range:
                self.expect_error(lambda: view.__setitem__(index, real_value), IndexError, "list index out of range")
                return
            view[index] = real_value
            items[position] = value
        elif op == "append":
            view.append(real_value)
            items.append(value)
        elif op == "pop":
            if not items:
                self.expect_error(view.pop, IndexError, None)
                return
            got, expected = view.pop(), items.pop()
            if is_token(expected):
                assert got.token == expected
            elif isinstance(expected, Node):
                assert got is expected.real
            else:
                assert got == expected
        else:
            self.expect_error(lambda: view.__delitem__(index), NotImplementedError, "can't delete item")

    def tracked_dict_op(self, view, node, op, key, real_value, value):
        table = node.content
        if op == "read":
            if key not in table:
                self.expect_error(lambda: view[key], KeyError, repr(str(key)))
                return
            self.nested(node, view[key], node, key)
        elif op == "get":
            got = view.get(key)
            if key in table:
                self.nested(node, got, node, key)
            else:
                assert got is None
        elif op == "write":
            view[key] = real_value
            table[key] = value
        elif op == "update":
            view.update({key: real_value})
            table[key] = value
        elif op == "delete":
            if key not in table:
                self.expect_error(lambda: view.__delitem__(key), KeyError, repr(str(key)))
                return
            del view[key]
            del table[key]
        else:  # append, pop: not dict methods
            self.expect_error(lambda: getattr(view, op), AttributeError, None)

    def frozen_op(self, view, node, is_list, op, key):
        content = node.content
        if op in ("write", "append", "update", "delete", "pop"):
            kind = "FrozenList" if is_list else "FrozenDict"
            if op == "write":
                self.expect_error(lambda: view.__setitem__(key, 1), TypeError,
                                  f"'{kind}' object does not support item assignment")
            elif op == "delete":
                self.expect_error(lambda: view.__delitem__(key), NotImplementedError, "can't delete item")
            elif op == "append" and is_list:
                self.expect_error(lambda: view.append(1), TypeError, "'FrozenList' object is immutable")
            return
        if is_list:
            # As mended: a negative index counts from the end, like the tracked list's.
            position = int(key) + len(content) if key < 0 else int(key)
            if not 0 <= position < len(content):
                self.expect_error(lambda: view[key], IndexError, "list index out of range")
                return
            value = content[position]
        else:
            if key not in content:
                if op == "get":
                    assert view.get(key) is None
                else:
                    self.expect_error(lambda: view[key], KeyError, repr(str(key)))
                return
            value = content[key]
        got = view[key]
        if isinstance(value, Node) and value.kind in ("list", "dict"):
            assert type(got) is (FrozenList if value.kind == "list" else FrozenDict)
            assert gc.get_referents(got)[1] is value.real
            self.handles.append(Handle(type(got).__name__, got, value))
        elif is_token(value):
            assert got.token == value
        else:
            assert got == value and (not isinstance(value, Node) or got is value.real)

    def expect_error(self, call, kind, text):
        try:
            call()
        except kind as raised:
            assert type(raised) is kind
            if text is not None:
                assert str(raised) == text, (str(raised), text)
        else:
            raise AssertionError(f"expected {kind.__name__}")

    # ---- ends of the run ----

    @rule()
    def commit(self):
        with active(True):
            self.tx.commit()
        for original, shadow in {(o, s) for o, s in self.cache.items() if isinstance(o, Node)}:
            if original is shadow:
                continue
            if original.kind == "obj":
                original.content.update(shadow.content)
            else:
                original.content = shadow.content.copy()

    @rule()
    def rollback(self):
        with active(True):
            self.tx.rollback()
        for target, key, old, created in reversed(self.log):
            if not isinstance(target, Node) or target.kind != "obj":
                continue
            if old is not MISSING:
                target.content[key] = old
            elif created:
                target.content.pop(key, None)
        self.log.clear()
        self.cache.clear()
        self.cached_tokens.clear()

    @precondition(lambda self: len(self.handles) > 1)
    @rule(data=st.data())
    def drop(self, data):
        handle = data.draw(st.sampled_from(self.handles[1:]), label="dropped")
        self.handles.remove(handle)

    # ---- checks ----

    def model_of(self, real):
        if isinstance(real, Canary):
            return real.token
        if type(real) in (int, str, bool, type(None)):
            return real
        if type(real) is ContextGuard:
            return ("guard", id(real))
        return self.nodes.get(id(real), ("unknown", type(real).__name__))

    @invariant()
    def objects_hold_what_the_model_says(self):
        for node in list(self.nodes.values()):
            real = node.real
            if node.kind == "obj":
                seen = {k: self.model_of(v) for k, v in vars(real).items()}
            elif node.kind == "dict":
                seen = {k: self.model_of(v) for k, v in real.items()}
            elif node.kind == "list":
                seen = [self.model_of(v) for v in real]
            else:
                seen = tuple(self.model_of(v) for v in real)
            assert seen == node.content, (node.kind, seen, node.content)

    @invariant()
    def nothing_reachable_was_freed(self):
        tokens = set(self.cached_tokens)
        values = [node.content for node in self.nodes.values()]
        values += [entry[2] for entry in self.log]
        for content in values:
            items = content.values() if isinstance(content, dict) else content if isinstance(content, (list, tuple)) else [content]
            tokens.update(v for v in items if is_token(v))
        assert_not_freed(tokens)

    @invariant()
    def hooks_saw_the_documented_refusals(self):
        Reentry.check()


GuardModel.TestCase.settings = machine_settings(80, steps=40)
TestGuardModel = GuardModel.TestCase
