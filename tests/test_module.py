import inspect
import sys
import weakref

import pytest

import quarl_core

ORDER = [
    "Engine",
    "Transaction",
    "ContextGuard",
    "ContextZone",
    "TrackedList",
    "TrackedDict",
    "FrozenList",
    "FrozenDict",
    "StateMachine",
]
PRESENT = [name for name in ORDER if hasattr(quarl_core, name)]


def test_all_lists_the_classes_in_registration_order():
    assert quarl_core.__all__ == PRESENT
    for name in PRESENT:
        cls = getattr(quarl_core, name)
        assert isinstance(cls, type) and cls.__name__ == name


def test_module_has_one_line_doc_and_no_other_callables():
    assert quarl_core.__doc__ and "\n" not in quarl_core.__doc__
    callables = {n for n in dir(quarl_core) if callable(getattr(quarl_core, n)) and not n.startswith("__")}
    assert callables == set(PRESENT)


def test_reimport_gives_the_same_module():
    module = sys.modules.pop("quarl_core")
    try:
        import quarl_core as again

        assert again is module
        assert again.__all__ == PRESENT
    finally:
        sys.modules["quarl_core"] = module


@pytest.mark.parametrize("name", PRESENT)
def test_class_properties(name):
    cls = getattr(quarl_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    if name == "Engine":
        class Sub(cls):
            pass
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_documentation_is_the_text_signature():
    assert quarl_core.ContextZone.__doc__ is None
    assert quarl_core.Transaction.__text_signature__ == "()"
    assert quarl_core.Transaction.__doc__ == ""
    assert str(inspect.signature(quarl_core.Transaction.log)) == (
        "(self, /, path, op, value=None, old_value=None, target=None, key=None)"
    )
    if hasattr(quarl_core, "StateMachine"):
        assert quarl_core.StateMachine.__text_signature__ == "(definition, start_state=...)"


def test_instances_refuse_attributes_and_weak_references():
    tx = quarl_core.Transaction()
    with pytest.raises(AttributeError):
        tx.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(tx)
    with pytest.raises(TypeError):
        weakref.ref(quarl_core.ContextZone.Data)


def test_second_interpreter_is_refused():
    _interpreters = pytest.importorskip("_interpreters")
    for kind in ("legacy", "isolated"):
        iid = _interpreters.create(kind)
        try:
            failure = _interpreters.run_string(iid, "import quarl_core")
        finally:
            _interpreters.destroy(iid)
        assert failure is not None and failure.type.__name__ == "ImportError"
        assert "sub-interpreters" in failure.msg or "subinterpreters" in failure.msg
