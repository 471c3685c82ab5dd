"""Hooks that call back into the object that is running them, at every place
where that object is held: the call back is refused with the borrow error,
and the object works normally afterwards."""

import collections

import pytest

from quarl_core import Transaction

REFUSED = "Already borrowed"


def calls_into(tx):
    """Every Python method of the transaction, each tried once."""
    outcomes = []
    for call in (lambda: tx.log("p", "SET"), lambda: tx.get_shadow([]), tx.commit, tx.rollback):
        try:
            call()
            outcomes.append("ok")
        except RuntimeError as error:
            outcomes.append(str(error))
    return outcomes


class Recorder:
    """Collects what the hooks saw; `tx` is the transaction they call into."""

    def __init__(self):
        self.tx = Transaction()
        self.seen = []

    def hook(self):
        self.seen.append(calls_into(self.tx))


class Dying:
    """Calls back from its destructor."""

    def __init__(self, recorder):
        self.recorder = recorder

    def __del__(self):
        self.recorder.hook()


class Plain:
    pass


def assert_transaction_usable(tx):
    target = Plain()
    target.v = 1
    tx.log("v", "SET", None, 5, target, "v")
    original = [1]
    tx.get_shadow(original).append(2)
    tx.commit()
    assert original == [1, 2]
    tx.rollback()
    assert target.v == 5


# ---- hooks during commit ------------------------------------------------------------


def commit_list_subclass_setitem(rec):
    class Hooked(list):
        def __setitem__(self, key, value):
            rec.hook()
            list.__setitem__(self, key, value)

    original = Hooked([1])
    rec.tx.get_shadow(original).append(2)
    rec.tx.commit()
    return lambda: list(original) == [1, 2]


def commit_dict_subclass_clear_and_update(rec):
    class Hooked(dict):
        def clear(self):
            rec.hook()
            dict.clear(self)

        def update(self, other):
            rec.hook()
            dict.update(self, other)

    original = Hooked(a=1)
    rec.tx.get_shadow(original)["b"] = 2
    rec.tx.commit()
    # Met again under the shadow's identity, the items are already the
    # shadow's: clear and update run once.
    return lambda: dict(original) == {"a": 1, "b": 2} and len(rec.seen) == 2


def commit_destructor_of_replaced_slot(rec):
    class Slotted:
        __slots__ = ("level",)

    original = Slotted()
    original.level = Dying(rec)
    rec.tx.get_shadow(original).level = 2
    rec.tx.commit()
    return lambda: original.level == 2 and len(rec.seen) == 1


def commit_destructor_of_removed_set_element(rec):
    original = {Dying(rec)}
    shadow = rec.tx.get_shadow(original)
    shadow.clear()
    shadow.add("new")
    rec.tx.commit()
    return lambda: original == {"new"} and len(rec.seen) == 1


def commit_destructor_of_removed_deque_element(rec):
    original = collections.deque([Dying(rec)], maxlen=2)
    shadow = rec.tx.get_shadow(original)
    shadow.popleft()
    shadow.append("new")
    rec.tx.commit()
    return lambda: original == collections.deque(["new"]) and len(rec.seen) == 1


class Pair:
    __slots__ = ("a", "b")


class Twin:
    """Pair's layout: an object may take either class."""

    __slots__ = ("a", "b")


class Swapper:
    """Changes its holder's class when it is freed, between two slot writes."""

    def __init__(self, rec, holder):
        self.rec, self.holder = rec, holder

    def __del__(self):
        self.holder[0].__class__ = Twin
        self.rec.hook()


def commit_destructor_changing_the_class_between_slot_writes(rec):
    original, holder = Pair(), []
    holder.append(original)
    original.a = Swapper(rec, holder)
    original.b = "old"
    shadow = rec.tx.get_shadow(original)
    shadow.a, shadow.b = "new a", "new b"
    rec.tx.commit()
    return lambda: type(original) is Twin and (original.a, original.b) == ("new a", "new b")


def commit_ordered_dict_subclass_whose_iteration_changes_it(rec):
    class Hooked(collections.OrderedDict):
        hostile = True

        def __iter__(self):
            rec.hook()
            for key in collections.OrderedDict.__iter__(self):
                yield key
                if Hooked.hostile and "gone" in self:
                    Hooked.hostile = False
                    del self["gone"]

    original = Hooked(a=1, gone=2)
    shadow = rec.tx.get_shadow(original)
    shadow.move_to_end("a")
    with pytest.raises(RuntimeError, match="mutated during iteration"):
        rec.tx.commit()
    # Once the hook behaves, the commit writes the shadow whole.
    rec.tx.commit()
    return lambda: list(original.items()) == list(shadow.items()) == [("gone", 2), ("a", 1)]


def commit_destructor_of_replaced_attribute(rec):
    original = Plain()
    original.value = Dying(rec)
    rec.tx.get_shadow(original).value = "new"
    rec.tx.commit()
    return lambda: original.value == "new" and len(rec.seen) == 1


def commit_destructor_of_replaced_element(rec):
    original = [Dying(rec)]
    rec.tx.get_shadow(original)[0] = "new"
    rec.tx.commit()
    return lambda: original == ["new"] and len(rec.seen) == 1


# ---- hooks during rollback --------------------------------------------------------------


def rollback_property_setter(rec):
    class Guarded:
        @property
        def x(self):
            return self.__dict__.get("x")

        @x.setter
        def x(self, value):
            rec.hook()
            self.__dict__["x"] = value

    target = Guarded()
    rec.tx.log("x", "SET", None, 1, target, "x")
    rec.tx.rollback()
    return lambda: target.x == 1


def rollback_destructor_of_replaced_value(rec):
    target = Plain()
    target.x = Dying(rec)
    rec.tx.log("x", "SET", None, 0, target, "x")
    rec.tx.rollback()
    return lambda: target.x == 0 and len(rec.seen) == 1


def rollback_destructor_of_cached_shadow_element(rec):
    rec.tx.get_shadow([Dying(rec)])
    rec.tx.log("p", "APPEND", Dying(rec))
    rec.tx.rollback()
    return lambda: len(rec.seen) == 2


# ---- hooks during a shadow request ----------------------------------------------------------


def shadow_copy_hook(rec):
    class Hooked:
        def __copy__(self):
            rec.hook()
            return Hooked()

    original = Hooked()
    shadow = rec.tx.get_shadow(original, "p")
    return lambda: shadow is not original and rec.tx.get_shadow(original) is shadow


def shadow_reduce_hook(rec):
    class Hooked:
        def __reduce_ex__(self, protocol):
            rec.hook()
            return (Hooked, ())

    original = Hooked()
    shadow = rec.tx.get_shadow(original)
    return lambda: type(shadow) is Hooked and shadow is not original


def shadow_lock_manager_setter(rec):
    class Hooked:
        @property
        def _lock_manager(self):
            return None

        @_lock_manager.setter
        def _lock_manager(self, value):
            rec.hook()

    shadow = rec.tx.get_shadow(Hooked())
    return lambda: rec.tx.get_shadow(shadow) is shadow


def shadow_error_text(rec):
    class Boom(Exception):
        def __str__(self):
            rec.hook()
            return "boom"

    class Refuses:
        def __copy__(self):
            raise Boom()

    original = Refuses()
    shadow = rec.tx.get_shadow(original, "p")
    return lambda: shadow is original


CASES = [
    commit_list_subclass_setitem,
    commit_dict_subclass_clear_and_update,
    commit_destructor_of_replaced_slot,
    commit_destructor_of_removed_set_element,
    commit_destructor_of_removed_deque_element,
    commit_destructor_changing_the_class_between_slot_writes,
    commit_ordered_dict_subclass_whose_iteration_changes_it,
    commit_destructor_of_replaced_attribute,
    commit_destructor_of_replaced_element,
    rollback_property_setter,
    rollback_destructor_of_replaced_value,
    rollback_destructor_of_cached_shadow_element,
    shadow_copy_hook,
    shadow_reduce_hook,
    shadow_lock_manager_setter,
    shadow_error_text,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_transaction_refuses_calls_from_its_own_hooks(case, capfd):
    rec = Recorder()
    result_ok = case(rec)
    assert rec.seen, "the hook did not run"
    assert all(outcome == [REFUSED] * 4 for outcome in rec.seen), rec.seen
    assert result_ok()
    assert_transaction_usable(rec.tx)
    capfd.readouterr()


def test_copy_error_text_is_taken_while_the_transaction_is_held(capfd):
    rec = Recorder()
    shadow_error_text(rec)
    assert capfd.readouterr().err.endswith("(type: Refuses): shadow_error_text.<locals>.Boom: boom. Using reference instead.\n")


# ---- a view during __setstate__ ------------------------------------------------------------


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_view_refuses_calls_from_the_release_of_its_replaced_data(kind):
    from quarl_core import TrackedDict, TrackedList

    tx = Transaction()
    seen = []

    class Dying:
        def __del__(self):
            for call in (lambda: len(view), lambda: str(view), lambda: view.__getstate__(),
                         lambda: view.__setstate__((new, tx, "x"))):
                try:
                    call()
                    seen.append("ok")
                except RuntimeError as error:
                    seen.append(str(error))

    cls, old, new = (TrackedList, [Dying()], [1]) if kind == "list" else (TrackedDict, {"k": Dying()}, {"k": 1})
    view = cls(old, tx, "p")
    del old
    view.__setstate__((new, tx, "q"))
    assert seen == ["Already mutably borrowed"] * 3 + ["Already borrowed"]
    assert view.__getstate__() == (new, tx, "q")
    view[0 if kind == "list" else "k"] = 2  # the view works on its new data
    assert new == ([2] if kind == "list" else {"k": 2})


# ---- the engine during a commit and a rollback of its run ------------------------------------


def internal_failure():
    from engine_helpers import internal_failure_type

    return internal_failure_type()


def engine_with_hook(hook_kind):
    """An engine whose run ends in a commit (or a rollback) that runs `hook`."""
    from engine_helpers import Ctx, register
    from quarl_core import Engine

    calls = {}

    class HookedList(list):
        def __setitem__(self, key, value):
            calls["hook"]()
            list.__setitem__(self, key, value)

    class HookedCtx(Ctx):
        def __setattr__(self, name, value):
            if name == "n" and value == 1 and "hook" in calls:
                calls["hook"]()
            object.__setattr__(self, name, value)

    ctx = HookedCtx(n=1, items=HookedList([1]), other=[0])
    engine = Engine(ctx)

    def work(guard):
        calls["guard"] = guard
        guard.items.append(2)
        guard.n = 2
        if hook_kind == "rollback":
            raise ValueError("undo")

    name = register(engine, work, ["other"], ["items", "n"], ["ValueError"])
    return engine, name, calls, ctx


@pytest.mark.parametrize("moment", ["commit", "rollback"])
def test_engine_and_guard_refuse_calls_from_the_end_of_a_run(moment, capfd):
    from engine_helpers import register

    engine, name, calls, ctx = engine_with_hook(moment)
    seen = []

    def hook():
        try:
            engine.execute_process(name)
        except RuntimeError as error:
            seen.append(str(error))
        calls["guard"].other  # needs a shadow: the transaction is taken

    calls["hook"] = hook
    failure = internal_failure()
    with pytest.raises(failure) as info:
        engine.execute_process(name)
    assert str(info.value) == "Already borrowed"
    assert seen == ["Already borrowed"]
    capfd.readouterr()
    # The engine was released and runs normally again.
    del calls["hook"]
    assert engine.execute_process(register(engine, lambda g: "again")) == "again"


# ---- the registry while it replaces an entry --------------------------------------------------


def test_finaliser_of_a_replaced_process_and_the_registering_engine():
    from engine_helpers import Ctx, unique
    from quarl_core import Engine

    engine, other = Engine(Ctx()), Engine(Ctx())
    name, late = unique(), unique("late")
    seen = []

    class Finalised:
        def __del__(self):
            for call in (lambda: engine.register_process(late, len), lambda: engine.execute_process(name),
                         lambda: engine.evaluate_condition("True")):
                try:
                    call()
                    seen.append("ok")
                except RuntimeError as error:
                    seen.append(str(error))
            other.register_process(late, "registered from the finaliser")

    engine.register_process(name, Finalised())
    engine.register_process(name, "replacement")  # the finaliser runs inside this call
    assert seen == ["Already borrowed", "Already borrowed", "Already mutably borrowed"]
    engine.register_process(late, "after")  # the engine and the registry are free again
