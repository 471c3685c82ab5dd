import math
import sys
from types import SimpleNamespace

import pytest
import quarl.audit
from quarl.audit import AuditBlockError, AuditInterlockError

from engine_helpers import Ctx, noop, recipe, register, rule, unique
from quarl_core import Engine

WARNING = "WARNING: Failed to parse Audit Policy\n"


def audited(ctx, inputs=(), outputs=(), func=noop, contract_inputs=(), contract_outputs=(),
            **engine_kwargs):
    """An engine over `ctx` whose recipe gives one process the rules; returns (engine, name)."""
    name = unique("audited")
    engine = Engine(ctx, audit_recipe=recipe({name: (inputs, outputs)}), **engine_kwargs)
    register(engine, func, contract_inputs, contract_outputs, name=name)
    return engine, name


def blocked(engine, name):
    try:
        engine.execute_process(name)
    except AuditBlockError:
        return True
    return False


# ---- parsing ---------------------------------------------------------------


class RaisingGetter:
    @property
    def definitions(self):
        raise RuntimeError("no definitions")


def blocking_rule():
    return rule("missing_is_fine", "min", 1)


def always_blocks():
    return rule("n", "min", 10)


def recipe_with(name, definition, **others):
    return SimpleNamespace(definitions={name: definition, **others})


def refused_recipes(name):
    good = SimpleNamespace(input_rules=[always_blocks()], output_rules=[])
    no_message = rule("n", "min", 10)
    del no_message.message
    no_value = rule("n", "min", 10)
    del no_value.value
    return {
        "no definitions": SimpleNamespace(),
        "definitions as a dict key": {"definitions": {name: good}},
        "definitions getter raises": RaisingGetter(),
        "definitions a list": SimpleNamespace(definitions=[good]),
        "non-text key": SimpleNamespace(definitions={name: good, 1: good}),
        "rule without message": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[no_message], output_rules=[])),
        "rule without value": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[no_value], output_rules=[])),
        "level None": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[rule("n", "min", 1, level=None)], output_rules=[])),
        "condition None": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[rule("n", None, 1)], output_rules=[])),
        "target not text": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[rule(5, "min", 1)], output_rules=[])),
        "a number among the rules": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[always_blocks(), 3], output_rules=[])),
        "bad output rule elsewhere": recipe_with(name, good, other=SimpleNamespace(
            input_rules=[], output_rules=[rule("n", "min", 1, level=None)])),
    }


@pytest.mark.parametrize("case", list(refused_recipes("x")))
def test_unusable_recipe_warns_once_and_disables_every_audit(case, capfd):
    name = unique()
    bad = refused_recipes(name)[case]
    engine = Engine(Ctx(n=0), audit_recipe=bad)
    assert capfd.readouterr() == ("", WARNING)
    register(engine, noop, name=name)
    engine.execute_process(name)  # the valid blocking rule is gone too
    assert capfd.readouterr() == ("", "")


def test_internal_rule_objects_are_not_kept():
    name = unique()
    definition = SimpleNamespace(input_rules=[always_blocks()], output_rules=[])
    source = SimpleNamespace(definitions={name: definition})
    engine = Engine(Ctx(n=0), audit_recipe=source)
    register(engine, noop, name=name)
    definition.input_rules.clear()
    source.definitions.clear()
    assert blocked(engine, name)


def skipped_sides():
    return {
        "plain dict definition": {"input_rules": [always_blocks()], "output_rules": []},
        "rules as one text": SimpleNamespace(input_rules="abc", output_rules="x"),
        "rules in a set": SimpleNamespace(input_rules={1, 2}, output_rules=[]),
        "rules in a generator": SimpleNamespace(input_rules=(r for r in [always_blocks()]),
                                                output_rules=[]),
        "rules in a dict": SimpleNamespace(input_rules={"a": always_blocks()}, output_rules=[]),
        "rules a number": SimpleNamespace(input_rules=5, output_rules=None),
        "no rule attributes": SimpleNamespace(),
        "rules getter raises": type("D", (), {"input_rules": property(lambda self: 1 / 0)})(),
    }


@pytest.mark.parametrize("case", list(skipped_sides()))
def test_unusable_side_is_skipped_without_warning(case, capfd):
    name = unique()
    engine = Engine(Ctx(n=0), audit_recipe=recipe_with(name, skipped_sides()[case]))
    register(engine, noop, name=name)
    engine.execute_process(name)
    assert capfd.readouterr() == ("", "")


def test_empty_definitions_and_tuples(capfd):
    engine = Engine(Ctx(n=0), audit_recipe=SimpleNamespace(definitions={}))
    name = register(engine, noop)
    engine.execute_process(name)
    other = unique()
    engine = Engine(Ctx(n=0), audit_recipe=recipe_with(other, SimpleNamespace(
        input_rules=(always_blocks(),), output_rules=())))
    register(engine, noop, name=other)
    assert blocked(engine, other)
    assert capfd.readouterr() == ("", "")


def test_definitions_may_be_a_dict_subclass():
    class Defs(dict):
        def items(self):
            raise AssertionError("not called")

    name = unique()
    engine = Engine(Ctx(n=0), audit_recipe=SimpleNamespace(definitions=Defs({
        name: SimpleNamespace(input_rules=[always_blocks()], output_rules=[])})))
    register(engine, noop, name=name)
    assert blocked(engine, name)


@pytest.mark.parametrize("max_threshold", [0, 1, -1, 2.0, 2**32, "3", True, None, 1.5])
def test_unusable_max_threshold_acts_on_every_violation(max_threshold):
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, max_threshold=max_threshold)])
    assert blocked(engine, name)


def test_max_threshold_by_index_protocol():
    class Two:
        def __index__(self):
            return 2

    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, max_threshold=Two())])
    assert [blocked(engine, name) for _ in range(4)] == [False, True, False, True]


@pytest.mark.parametrize("reset", [True, 0, None, "no", 1])
def test_reset_on_success_defaults_to_true(reset):
    ctx = Ctx(n=0)
    engine, name = audited(ctx, [rule("n", "min", 10, max_threshold=2, reset_on_success=reset)])
    outcomes = []
    for value in [0, 20, 0, 20, 0]:
        ctx.n = value
        outcomes.append(blocked(engine, name))
    assert outcomes == [False] * 5


def test_reset_on_success_false_keeps_counting():
    ctx = Ctx(n=0)
    engine, name = audited(ctx, [rule("n", "min", 10, max_threshold=3, reset_on_success=False)])
    outcomes = []
    for value in [0, 20, 0, 20, 0]:
        ctx.n = value
        outcomes.append(blocked(engine, name))
    assert outcomes == [False, False, False, False, True]


@pytest.mark.parametrize("message, expected", [
    ("custom text", "custom text"),
    ("", ""),
    (None, "[input] Rule 'min' violated on 'n'. Value=0. Level B"),
    (42, "[input] Rule 'min' violated on 'n'. Value=0. Level B"),
    ("bad \udc80", "[input] Rule 'min' violated on 'n'. Value=0. Level B"),
])
def test_message(message, expected):
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, message=message)])
    with pytest.raises(AuditBlockError) as info:
        engine.execute_process(name)
    assert info.value.args == (expected,)


class Big:
    def __float__(self):
        return 1e300


# (rule value, condition, looked-up value, violated)
VALUE_CONVERSIONS = [
    (3, "min_len", [1, 2], True),               # unsigned integer
    (-3, "min", -5, True),                      # negative integer is a number
    (-1, "min_len", [], False),                 # ... but no length bound
    (3.5, "min", 3, True),
    (3.5, "min", 4, False),
    (2.0, "min_len", [], False),                # a float is no length bound
    (math.nan, "min", 0, False),                # NaN becomes null
    (math.inf, "min", 5, False),                # infinity becomes null
    (-math.inf, "max", 5, False),
    (True, "min", 0, False),                    # a bool, not the integer 1
    (True, "min_len", [], False),
    (True, "eq", "True", False),
    ("3", "eq", 3, False),                      # a string
    ("3", "eq", 4, True),
    ("3", "min", 0, False),
    (None, "eq", None, False),                  # null
    (2**70, "min", 2**69, True),                # a float
    (2**70, "min", 2**71, False),
    ([1, 2], "eq", [1, 2], False),              # the string "[1, 2]"
    ([1, 2], "eq", (1, 2), True),
    (2**1100, "eq", 2**1100, False),            # decimal digits
    (Big(), "min", 1e299, True),                # through __float__
]


@pytest.mark.parametrize("value, condition, looked_up, violated", VALUE_CONVERSIONS)
def test_rule_value_conversions(value, condition, looked_up, violated):
    engine, name = audited(Ctx(v=looked_up), [rule("v", condition, value)])
    assert blocked(engine, name) is violated


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BadFloat:
    def __float__(self):
        raise ValueError("no")


class BadLen:
    def __len__(self):
        raise ValueError("no")


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


# (condition, rule value, looked-up value, violated)
CONDITIONS = [
    ("min", 10, 12, False),
    ("min", 10, 10, False),
    ("min", 10, 8, True),
    ("min", 10, "12", False),
    ("min", 10, True, True),
    ("min", 10, math.nan, True),
    ("min", 10, Floaty(3.0), True),
    ("min", 10, BadFloat(), False),
    ("min", 10, [1], False),
    ("min", "10", 8, False),
    ("max", 10, 10, False),
    ("max", 10, 10.5, True),
    ("max", 10, math.nan, True),
    ("max", 10.5, 10, False),
    ("eq", "5", 5, False),
    ("eq", "5", 5.0, True),
    ("eq", "5", Text("5"), False),
    ("eq", 5, 6, False),
    ("eq", "None", None, False),
    ("neq", "5", 5, True),
    ("neq", "5", 6, False),
    ("neq", 5, 5, False),
    ("min_len", 2, [1], True),
    ("min_len", 2, [1, 2], False),
    ("min_len", 2, 7, False),
    ("min_len", 2, BadLen(), False),
    ("min_len", 2, "a", True),
    ("min_len", 0, [], False),
    ("max_len", 1, [1, 2], True),
    ("max_len", 1, {"a": 1}, False),
    ("max_len", 1, "ab", True),
    ("MIN", 10, 8, False),
    ("", 10, 8, False),
]


@pytest.mark.parametrize("condition, value, looked_up, violated", CONDITIONS)
def test_condition_table(condition, value, looked_up, violated):
    engine, name = audited(Ctx(v=looked_up), [rule("v", condition, value)])
    assert blocked(engine, name) is violated


def test_counter_blocks_every_nth_violation_across_runs():
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, max_threshold=3)])
    assert [blocked(engine, name) for _ in range(7)] == [False, False, True] * 2 + [False]


def test_value_not_found_passes_and_resets():
    ctx = Ctx(n=0)
    engine, name = audited(ctx, [rule("n", "min", 10, max_threshold=2)])
    assert not blocked(engine, name)
    del ctx.n
    assert not blocked(engine, name)
    ctx.n = 0
    assert not blocked(engine, name)
    assert blocked(engine, name)


def test_rules_with_the_same_target_and_condition_share_one_counter():
    ctx = Ctx(n=0)
    shared = [rule("n", "min", 10, max_threshold=3, reset_on_success=False)]
    engine, name = audited(ctx, shared, shared)
    # Each run counts twice: input, then output.
    assert not blocked(engine, name)
    assert blocked(engine, name)  # third violation on the input side
    ctx2 = Ctx(n=0)
    same_list = [rule("n", "min", 10, max_threshold=2, level="W"),
                 rule("n", "min", 10, max_threshold=2)]
    engine, name = audited(ctx2, same_list)
    assert blocked(engine, name)


@pytest.mark.parametrize("level", ["b", "SS", "X", "", "s"])
def test_other_levels_never_stop_the_walk(level):
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, level=level),
                                       rule("n", "max", -1, level="S", message="stop")])
    with pytest.raises(AuditInterlockError) as info:
        engine.execute_process(name)
    assert info.value.args == ("stop",)
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, level=level)])
    for _ in range(3):
        engine.execute_process(name)


@pytest.mark.parametrize("level, error", [("S", AuditInterlockError), ("A", AuditInterlockError),
                                          ("B", AuditBlockError)])
def test_blocking_levels(level, error):
    ran = []
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, level=level)],
                           func=lambda ctx: ran.append(1))
    with pytest.raises(error):
        engine.execute_process(name)
    assert ran == []


def test_first_verdict_ends_the_walk():
    ctx = Ctx(a=0, b=0)
    engine, name = audited(ctx, [rule("a", "min", 10, message="a"),
                                 rule("b", "min", 10, max_threshold=2, message="b")])
    with pytest.raises(AuditBlockError, match="^a$"):
        engine.execute_process(name)
    ctx.a = 20
    assert not blocked(engine, name)  # b's first violation: not counted before
    with pytest.raises(AuditBlockError, match="^b$"):
        engine.execute_process(name)


def test_built_message_for_a_nested_value():
    ctx = Ctx(state=Ctx(mode="busy"))
    engine, name = audited(ctx, [rule("state.mode", "eq", "idle", level="B", max_threshold=1)])
    with pytest.raises(AuditBlockError) as info:
        engine.execute_process(name)
    assert info.value.args == ("[input] Rule 'eq' violated on 'state.mode'. Value=busy. Level B",)


def test_built_message_on_the_output_side():
    ctx = Ctx(n=3)
    engine, name = audited(ctx, [], [rule("n", "min", 10, level="S")])
    with pytest.raises(AuditInterlockError) as info:
        engine.execute_process(name)
    assert info.value.args == ("[output] Rule 'min' violated on 'n'. Value=3. Level S",)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unprintable_value_text():
    class NoStr:
        def __str__(self):
            raise ValueError("no str")

    engine, name = audited(Ctx(v=NoStr()), [rule("v", "eq", "x")])
    with pytest.raises(AuditBlockError) as info:
        engine.execute_process(name)
    assert info.value.args == (
        "[input] Rule 'eq' violated on 'v'. Value=<unprintable NoStr object>. Level B",)


class Config:
    def __init__(self):
        self.calls = 0

    def get_mode(self):
        self.calls += 1
        return "busy"

    def needs_arg(self, x):
        return "busy"


# neq "busy" is violated exactly when the value is found and its text is busy.
@pytest.mark.parametrize("target, ctx_attrs, found_busy", [
    ("config.get_mode()", {"config": Config()}, True),
    ("config.needs_arg()", {"config": Config()}, False),   # the call raises: not found
    ("config.missing()", {"config": Config()}, False),
    ("config.get_mode", {"config": Config()}, False),      # the bound method itself
    ("items.0", {"items": ["busy"]}, False),               # a text key never indexes a list
    ("items[0]", {"items": ["busy"]}, False),
    ("table.key", {"table": {"key": "busy"}}, True),       # attribute, then item
    ("table.items", {"table": {"items": "busy"}}, False),  # the dict's method wins
    ("table..x", {"table": {"": {"x": "busy"}}}, True),    # empty segments are keys
    ("table.", {"table": {"": "busy"}}, True),
    ("nothing.at.all", {}, False),
])
def test_value_lookup(target, ctx_attrs, found_busy):
    engine, name = audited(Ctx(**ctx_attrs), [rule(target, "neq", "busy")])
    assert blocked(engine, name) is found_busy


def test_empty_target_is_one_empty_segment():
    engine, name = audited({"": "busy"}, [rule("", "neq", "busy")])
    assert blocked(engine, name)


def test_method_segment_runs_on_every_evaluation():
    ctx = Ctx(items=[1, 2, 3])
    engine, name = audited(ctx, [rule("items.pop()", "eq", "never")])
    assert blocked(engine, name)
    assert ctx.items == [1, 2]


def test_getter_errors_mean_not_found():
    class Odd:
        @property
        def value(self):
            raise RuntimeError("getter")

        def __getitem__(self, key):
            raise LookupError(key)

    engine, name = audited(Ctx(o=Odd()), [rule("o.value", "eq", "x", max_threshold=1)])
    engine.execute_process(name)


def test_lookup_that_calls_back_into_the_engine_is_dropped():
    ctx = Ctx()
    engine, name = audited(ctx, [rule("probe()", "eq", "x")])
    seen = []

    def probe():
        try:
            engine.execute_process(name)
        except RuntimeError as error:
            seen.append(str(error))
        raise RuntimeError("probe failed")

    ctx.probe = probe
    engine.execute_process(name)
    assert seen == ["Already borrowed"]


def test_input_rules_see_the_raw_context_before_the_contract_is_read():
    ctx = Ctx(items=[1, 2, 3])
    name = unique()
    engine = Engine(ctx, audit_recipe=recipe({name: ([rule("items.pop()", "eq", "x",
                                                           level="W")], [])}))
    engine.register_process(name, lambda guard: None)
    with pytest.raises(AttributeError, match="usually needs @process decorator"):
        engine.execute_process(name)
    assert ctx.items == [1, 2]


def test_output_rules_see_uncommitted_shadows():
    ctx = Ctx(items=[1, 2])

    def proc(guard):
        guard.items.append(3)

    engine, name = audited(ctx, [], [rule("items", "eq", "[1, 2, 3]", message="text"),
                                     rule("items", "min_len", 3, message="len")],
                           func=proc, contract_outputs=["items"])
    engine.execute_process(name)
    assert ctx.items == [1, 2, 3]
    engine, name = audited(ctx, [], [rule("items", "max_len", 3, message="too long")],
                           func=proc, contract_outputs=["items"])
    with pytest.raises(AuditBlockError, match="^too long$"):
        engine.execute_process(name)
    assert ctx.items == [1, 2, 3]  # the shadow the audit saw was discarded


def test_tuple_has_a_length_only_on_the_input_side():
    ctx = Ctx(pair=(1, 2))
    engine, name = audited(ctx, [rule("pair", "min_len", 3)])
    assert blocked(engine, name)
    engine, name = audited(ctx, [], [rule("pair", "min_len", 3)])
    assert not blocked(engine, name)


def test_number_subclass_is_a_number_only_on_the_input_side():
    class Count(int):
        pass

    ctx = Ctx(n=Count(1))
    engine, name = audited(ctx, [rule("n", "min", 10)])
    assert blocked(engine, name)
    engine, name = audited(ctx, [], [rule("n", "min", 10)])
    assert not blocked(engine, name)


def test_output_audit_block_rolls_back():
    ctx = Ctx(n=1)

    def proc(guard):
        guard.n = 5
        return "result"

    engine, name = audited(ctx, [], [rule("n", "max", 4)], func=proc, contract_outputs=["n"])
    with pytest.raises(AuditBlockError):
        engine.execute_process(name)
    assert ctx.n == 1


@pytest.mark.parametrize("strict, violated", [(False, True), (True, False)])
def test_strict_mode_refuses_underscore_reads_in_the_output_audit(strict, violated):
    engine, name = audited(Ctx(_hidden="bad"), [], [rule("_hidden", "eq", "good")],
                           strict_mode=strict)
    assert blocked(engine, name) is violated


# ---- raising the audit errors ----------------------------------------------


def test_audit_module_is_imported_at_every_raise(monkeypatch):
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, message="m")])

    class Replacement(Exception):
        pass

    monkeypatch.setattr(quarl.audit, "AuditBlockError", Replacement)
    with pytest.raises(Replacement, match="^m$"):
        engine.execute_process(name)
    def refusing(message):
        raise LookupError("cannot build " + message)

    monkeypatch.setattr(quarl.audit, "AuditBlockError", refusing)
    with pytest.raises(LookupError, match="^cannot build m$"):
        engine.execute_process(name)
    monkeypatch.setattr(quarl.audit, "AuditBlockError", lambda message: 42)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        engine.execute_process(name)
    monkeypatch.delattr(quarl.audit, "AuditBlockError")
    with pytest.raises(AttributeError):
        engine.execute_process(name)
    monkeypatch.setitem(sys.modules, "quarl.audit", None)
    with pytest.raises(ImportError):
        engine.execute_process(name)


def test_log_records_never_appear(capfd, caplog):
    engine, name = audited(Ctx(n=0), [rule("n", "min", 10, level="W", min_threshold=0,
                                           max_threshold=3)])
    for _ in range(5):
        engine.execute_process(name)
    assert capfd.readouterr() == ("", "")
    assert caplog.records == []
