"""Context paths a guard builds, and the permission check against declared paths."""

import sys

import pytest
from hypothesis import given, settings, strategies as st

from quarl_core import ContextGuard, Transaction


class Anything:
    """Answers every attribute read and accepts every attribute write."""

    def __getattr__(self, name):
        return 1


class Items:
    """Answers every item read; remembers nothing."""

    def __getitem__(self, key):
        return 1

    def __setitem__(self, key, value):
        pass


def overlaps(declared, requested):
    return (
        declared == requested
        or declared.startswith(requested + ".")
        or requested.startswith(declared + ".")
        or requested.startswith(declared + "[")
    )


def model_allows(inputs, outputs, path, write):
    candidates = outputs if write else inputs + outputs
    return any(overlaps(a, path) for a in candidates)


# Unrelated declared paths, enough to leave the short-list scan for the index.
PADDING = [f"zz{i}.q{i}" for i in range(20)]


def reads(guard, path):
    try:
        getattr(guard, path)
        return True
    except PermissionError as e:
        assert str(e) == f"Illegal Read: '{path}'"
        return False


def writes(guard, path):
    try:
        setattr(guard, path, 5)
        return True
    except PermissionError as e:
        assert str(e) == f"Illegal Write: '{path}'"
        return False


def guard(inputs=(), outputs=(), pad=False, **flags):
    extra = PADDING if pad else []
    return ContextGuard(Anything(), list(inputs) + extra, list(outputs) + extra, Transaction(), **flags)


@pytest.fixture(params=[False, True], ids=["scan", "index"])
def pad(request):
    return request.param


TABLE_AB = [
    ("a.b", True),
    ("a", True),
    ("a.b.c", True),
    ("a.b[2]", True),
    ("a.bc", False),
    ("a[0]", False),
    ("A.b", False),
    ("a.", False),
    ("b", False),
]


@pytest.mark.parametrize("path, allowed", TABLE_AB)
def test_declared_a_b(pad, path, allowed):
    assert reads(guard(inputs=["a.b"], pad=pad), path) is allowed
    assert writes(guard(outputs=["a.b"], pad=pad), path) is allowed
    # An input never allows a write; an output always allows a read.
    assert writes(guard(inputs=["a.b"], pad=pad), path) is False
    assert reads(guard(outputs=["a.b"], pad=pad), path) is allowed


@pytest.mark.parametrize(
    "path, allowed",
    [("x", False), ("x[0]", True), ("x[0].y", True), ("x[0][1]", True), ("x[1]", False)],
)
def test_declared_element(pad, path, allowed):
    assert reads(guard(inputs=["x[0]"], pad=pad), path) is allowed


@pytest.mark.parametrize(
    "declared, path, allowed",
    [
        ("", "", True),
        ("", ".x", True),
        ("", "[0]", True),
        ("", "x", False),
        (".x", "", True),
        ("x", "", False),
        ("items[0]", "items", False),
        ("items", "items[0]", True),
        ("items", "Items[0]", False),
        ("a.b.c", "a.b", True),
        ("a.b.c", "a", True),
        ("a[0].b", "a", False),
        ("a[0].b", "a[0]", True),
    ],
)
def test_edge_paths(pad, declared, path, allowed):
    assert reads(guard(inputs=[declared], pad=pad), path) is allowed


def test_admin_allows_everything():
    g = guard(is_admin=True)
    for path in ["", "a", "a.b", "[3]", "x.y[0]"]:
        assert reads(g, path) and writes(g, path)


def test_many_declared_paths_match_by_content():
    declared = [f"p{i}.v" for i in range(1000)]
    g = ContextGuard(Anything(), declared, [], Transaction())
    assert reads(g, "p999.v") and reads(g, "p0") and reads(g, "p500.v.w")
    assert not reads(g, "p1000") and not reads(g, "p5.w")


path_text = st.text(alphabet="ab.[0]", max_size=6)


@settings(max_examples=300, deadline=None)
@given(
    inputs=st.lists(path_text, max_size=12),
    outputs=st.lists(path_text, max_size=12),
    path=path_text,
)
def test_check_matches_model(inputs, outputs, path):
    g = ContextGuard(Anything(), inputs, outputs, Transaction())
    assert reads(g, path) is model_allows(inputs, outputs, path, False)
    assert writes(g, path) is model_allows(inputs, outputs, path, True)


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def refused_item_path(guard_, key):
    with pytest.raises(PermissionError) as info:
        guard_[key]
    text = str(info.value)
    assert text.startswith("Illegal Read: '") and text.endswith("'")
    return text[len("Illegal Read: '"):-1]


@pytest.mark.parametrize(
    "key, top, nested",
    [
        (3, "[3]", "p[3]"),
        (-1, "[-1]", "p[-1]"),
        (True, "[1]", "p[1]"),
        (False, "[0]", "p[0]"),
        (Index(7), "[7]", "p[7]"),
        (2**63 - 1, f"[{2**63 - 1}]", f"p[{2**63 - 1}]"),
        (-(2**63), f"[{-(2**63)}]", f"p[{-(2**63)}]"),
        (2**64, str(2**64), f"p.{2**64}"),
        (Index(2**70), "<Index>", None),
        (1.5, "1.5", "p.1.5"),
        ("5", "5", "p.5"),
        ("x.y", "x.y", "p.x.y"),
        ((1, 2), "(1, 2)", "p.(1, 2)"),
        (None, "None", "p.None"),
    ],
)
def test_item_paths(key, top, nested):
    # The target answers every key, so the path is always built and checked.
    tx = Transaction()
    g = ContextGuard(Items(), [], [], tx)
    path = refused_item_path(g, key)
    if top == "<Index>":
        assert path.startswith("<") and "Index object" in path
        return
    assert path == top
    holder = Anything()
    holder.p = Items()
    outer = ContextGuard(holder, ["p.zzz"], [], tx)
    assert refused_item_path(outer.p, key) == nested


def test_item_path_of_unprintable_key(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    g = ContextGuard(Items(), [], [], Transaction())
    assert refused_item_path(g, Unprintable()) == "<unprintable Unprintable object>"
    assert len(seen) == 1 and isinstance(seen[0].exc_value, ValueError)


class Seq:
    def __init__(self, item):
        self.item = item

    def __getitem__(self, index):
        return self.item


def test_paths_chain_through_nested_guards():
    leaf = Anything()
    root = Anything()
    root.a = Seq(leaf)
    g = ContextGuard(root, ["a.zz", "a[0].b"], [], Transaction())
    element = g.a[0]
    assert type(element) is ContextGuard
    assert element.b == 1
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'a\[0\]\.c'$"):
        element.c
    with pytest.raises(PermissionError, match=r"^Illegal Read: 'a\[1\]'$"):
        g.a[1]
