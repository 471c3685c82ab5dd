import collections
import gc
import inspect
import logging
import sys
import weakref

import pytest

import quarl_core
from proptools import Text, convert_msg
from quarl_core import StateMachine


class Names(list):
    pass


# ---- class surface -----------------------------------------------------------


def test_class_documentation_and_signatures():
    assert StateMachine.__module__ == "builtins"
    assert StateMachine.__doc__ == ""
    assert StateMachine.__text_signature__ == "(definition, start_state=...)"
    sig = inspect.signature(StateMachine)
    assert list(sig.parameters) == ["definition", "start_state"]
    assert sig.parameters["definition"].default is inspect.Parameter.empty
    assert sig.parameters["start_state"].default is Ellipsis
    assert StateMachine.trigger.__doc__ is None
    assert StateMachine.trigger.__text_signature__ == "($self, event)"
    assert StateMachine.get_current_state.__text_signature__ == "($self)"
    machine = StateMachine({})
    assert list(inspect.signature(machine.trigger).parameters) == ["event"]
    assert list(inspect.signature(machine.get_current_state).parameters) == []


def test_registered_last_in_module():
    assert quarl_core.__all__[-1] == "StateMachine"
    assert quarl_core.StateMachine is StateMachine


def test_current_state_is_read_only_and_no_other_attributes():
    machine = StateMachine({})
    with pytest.raises(AttributeError):
        machine.current_state = "RUN"
    with pytest.raises(AttributeError):
        del machine.current_state
    with pytest.raises(AttributeError):
        machine.definition
    with pytest.raises(AttributeError):
        machine.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(machine)
    assert machine.current_state == "IDLE"


def test_subclassing_refused():
    with pytest.raises(TypeError):
        type("Sub", (StateMachine,), {})


def test_default_object_behaviour():
    a, b = StateMachine({}), StateMachine({})
    assert a != b and a == a
    assert hash(a) == object.__hash__(a)
    assert repr(a) == object.__repr__(a)
    assert str(a) == repr(a)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: StateMachine(),
         "StateMachine.__new__() missing 1 required positional argument: 'definition'"),
        (lambda: StateMachine({}, "A", 1),
         "StateMachine.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: StateMachine({}, other=1),
         "StateMachine.__new__() got an unexpected keyword argument 'other'"),
        (lambda: StateMachine({}, "A", start_state="B"),
         "StateMachine.__new__() got multiple values for argument 'start_state'"),
        (lambda: StateMachine({}).trigger(),
         "StateMachine.trigger() missing 1 required positional argument: 'event'"),
        (lambda: StateMachine({}).trigger("a", "b"),
         "StateMachine.trigger() takes 1 positional arguments but 2 were given"),
        (lambda: StateMachine({}).trigger("a", event="b"),
         "StateMachine.trigger() got multiple values for argument 'event'"),
        (lambda: StateMachine({}).trigger(name="a"),
         "StateMachine.trigger() got an unexpected keyword argument 'name'"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_get_current_state_takes_no_arguments():
    with pytest.raises(TypeError):
        StateMachine({}).get_current_state(1)


# ---- construction ------------------------------------------------------------


def test_keywords_and_defaults():
    assert StateMachine({}).get_current_state() == "IDLE"
    assert StateMachine(definition={}, start_state="RUN").current_state == "RUN"
    assert StateMachine({}, "").current_state == ""


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (1, "int"), (b"IDLE", "bytes")])
def test_start_state_must_be_text(value, type_name):
    with pytest.raises(TypeError) as info:
        StateMachine({}, value)
    assert str(info.value) == "argument 'start_state': " + convert_msg(type_name, "PyString")
    assert info.value.__cause__ is None


def test_start_state_subclass_is_stored_as_plain_text():
    machine = StateMachine({"A": {"events": {"go": "B"}}}, Text("A"))
    state = machine.current_state
    assert type(state) is str and state == "A"
    # Its own __hash__/__eq__ would never find "A".
    assert machine.trigger("go") == []
    assert machine.current_state == "B"


def test_lone_surrogate_start_state_passes_unchanged():
    with pytest.raises(UnicodeEncodeError):
        StateMachine({}, "\ud800")


def test_definition_is_unchecked_at_construction():
    machine = StateMachine([1, 2])
    with pytest.raises(TypeError) as info:
        machine.trigger("go")
    assert str(info.value) == convert_msg("list", "PyDict")
    assert machine.current_state == "IDLE"


def test_state_is_a_new_plain_str_each_read():
    machine = StateMachine({}, "some state")
    first = machine.get_current_state()
    assert type(first) is str and first == "some state"
    assert machine.current_state == first


# ---- transitions ---------------------------------------------------------------


def test_basic_run():
    machine = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": "start"}})
    assert machine.trigger("go") == ["start"]
    assert machine.current_state == "RUN"
    assert machine.trigger("go") == []
    assert machine.get_current_state() == "RUN"


@pytest.mark.parametrize("key", ["events", "on", "transitions"])
def test_each_transition_key_is_a_map(key):
    machine = StateMachine({"IDLE": {key: {"go": "RUN"}}, "RUN": {"process": "p"}})
    assert machine.trigger(event="go") == ["p"]
    assert machine.current_state == "RUN"


@pytest.mark.parametrize(
    "state, expected",
    [
        ({"events": {"go": "A"}, "on": {"go": "B"}, "transitions": {"go": "C"}}, "A"),
        ({"on": {"go": "B"}, "transitions": {"go": "C"}}, "B"),
        ({"transitions": {"go": "C"}}, "C"),
        # "events" wins over a bool "on": no warning path.
        ({"events": {"go": "A"}, "on": True}, "A"),
    ],
)
def test_transition_key_precedence(state, expected):
    machine = StateMachine({"IDLE": state})
    assert machine.trigger("go") == []
    assert machine.current_state == expected


def test_self_transition_repeats_entry_action():
    machine = StateMachine({"IDLE": {"events": {"tick": "IDLE"}, "entry": ["a", "b"]}})
    for _ in range(3):
        assert machine.trigger("tick") == ["a", "b"]
        assert machine.current_state == "IDLE"


def test_definition_is_live():
    definition = {"IDLE": {"events": {"go": "RUN"}}}
    machine = StateMachine(definition)
    assert machine.trigger("go") == []
    assert machine.current_state == "RUN"
    # Stuck in a state the definition lacks, until it gains it.
    assert machine.trigger("go") == []
    assert machine.current_state == "RUN"
    definition["RUN"] = {"events": {"back": "IDLE"}}
    definition["IDLE"]["entry"] = "again"
    assert machine.trigger("back") == ["again"]
    assert machine.current_state == "IDLE"


def empty_case(state_value, event="go"):
    return {"IDLE": state_value}, event


@pytest.mark.parametrize(
    "definition, moved_to",
    [
        pytest.param({}, None, id="empty definition"),
        pytest.param({"OTHER": {"events": {"go": "RUN"}}}, None, id="no entry for current state"),
        pytest.param({"IDLE": {"entry": "x"}}, None, id="no transition key"),
        pytest.param({"IDLE": {"on": True}}, None, id="on True"),
        pytest.param({"IDLE": {"on": False, "transitions": {"go": "RUN"}}}, None, id="on False"),
        pytest.param({"IDLE": {"events": {"stop": "RUN"}}}, None, id="no entry for event"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}}, "RUN", id="no entry for next state"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"events": {}}}, "RUN",
                     id="neither entry nor process"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": []}}, "RUN",
                     id="empty entry list"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": ("a",)}}, "RUN",
                     id="tuple entry"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": 5}}, "RUN",
                     id="number entry"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": {"a": 1}}}, "RUN",
                     id="dict entry"),
        pytest.param({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": None, "process": "p"}},
                     "RUN", id="entry None hides process"),
    ],
)
def test_empty_results(definition, moved_to):
    machine = StateMachine(definition)
    result = machine.trigger("go")
    assert result == [] and type(result) is list
    assert machine.current_state == (moved_to or "IDLE")


@pytest.mark.parametrize(
    "action, expected",
    [
        ("start", ["start"]),
        (Text("start"), ["start"]),
        (["a", "b"], ["a", "b"]),
        ([Text("a"), "b"], ["a", "b"]),
        (Names(["x", "y"]), ["x", "y"]),
        ([], []),
        ("", [""]),
    ],
)
def test_entry_actions(action, expected):
    machine = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": action}})
    result = machine.trigger("go")
    assert result == expected
    assert type(result) is list and result is not action
    assert all(type(name) is str for name in result)


def test_process_read_when_entry_absent():
    machine = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"process": ["p", "q"]}})
    assert machine.trigger("go") == ["p", "q"]


def test_result_list_is_never_the_definitions_own():
    entry = ["a", "b"]
    machine = StateMachine({"IDLE": {"events": {"go": "IDLE"}, "entry": entry}})
    result = machine.trigger("go")
    result.append("c")
    assert entry == ["a", "b"]
    assert machine.trigger("go") == ["a", "b"]


def test_list_subclass_iteration_order_is_its_own():
    class Reversed(list):
        def __iter__(self):
            return list.__reversed__(self)

    machine = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": Reversed(["a", "b"])}})
    assert machine.trigger("go") == ["b", "a"]


def test_numpy_style_bool_on_counts_as_bool():
    numpy_bool = type("bool_", (), {"__module__": "numpy"})
    machine = StateMachine({"IDLE": {"on": numpy_bool(), "transitions": {"go": "RUN"}}})
    assert machine.trigger("go") == []
    assert machine.current_state == "IDLE"

    lookalike = type("bool_", (), {"__module__": "elsewhere"})
    machine = StateMachine({"IDLE": {"on": lookalike()}})
    with pytest.raises(TypeError) as info:
        machine.trigger("go")
    assert str(info.value) == convert_msg("bool_", "PyDict")


# ---- failures --------------------------------------------------------------------


class Weird:
    pass


GO_RUN = {"events": {"go": "RUN"}}


@pytest.mark.parametrize(
    "definition, event, error, message, state",
    [
        pytest.param({"IDLE": GO_RUN}, 1, TypeError,
                     "argument 'event': " + convert_msg("int", "PyString"), "IDLE", id="event int"),
        pytest.param({"IDLE": GO_RUN}, None, TypeError,
                     "argument 'event': " + convert_msg("NoneType", "PyString"), "IDLE",
                     id="event None"),
        pytest.param([], "go", TypeError, convert_msg("list", "PyDict"), "IDLE",
                     id="definition list"),
        pytest.param({"IDLE": ["events"]}, "go", TypeError, convert_msg("list", "PyDict"), "IDLE",
                     id="state not dict"),
        pytest.param({"IDLE": None}, "go", TypeError, convert_msg("NoneType", "PyDict"), "IDLE",
                     id="state None"),
        pytest.param({"IDLE": {"events": None, "transitions": {"go": "RUN"}}}, "go", TypeError,
                     convert_msg("NoneType", "PyDict"), "IDLE", id="events None"),
        pytest.param({"IDLE": {"on": "go"}}, "go", TypeError, convert_msg("str", "PyDict"), "IDLE",
                     id="on text"),
        pytest.param({"IDLE": {"on": 1}}, "go", TypeError, convert_msg("int", "PyDict"), "IDLE",
                     id="on one is not a bool"),
        pytest.param({"IDLE": {"transitions": [("go", "RUN")]}}, "go", TypeError,
                     convert_msg("list", "PyDict"), "IDLE", id="transitions list"),
        pytest.param({"IDLE": {"events": {"go": 5}}}, "go", TypeError,
                     convert_msg("int", "PyString"), "IDLE", id="next state int"),
        pytest.param({"IDLE": {"events": {"go": None}}}, "go", TypeError,
                     convert_msg("NoneType", "PyString"), "IDLE", id="next state None"),
        pytest.param({"IDLE": {"events": {"go": Weird()}}}, "go", TypeError,
                     convert_msg("Weird", "PyString"), "IDLE", id="next state object"),
        pytest.param({"IDLE": GO_RUN, "RUN": "entry"}, "go", TypeError,
                     convert_msg("str", "PyDict"), "RUN", id="next state value not dict"),
        pytest.param({"IDLE": GO_RUN, "RUN": {"entry": ["a", 1]}}, "go", TypeError,
                     convert_msg("int", "PyString"), "RUN", id="entry element int"),
        pytest.param({"IDLE": GO_RUN, "RUN": {"process": [None]}}, "go", TypeError,
                     convert_msg("NoneType", "PyString"), "RUN", id="process element None"),
        pytest.param({"IDLE": GO_RUN}, "\ud800", UnicodeEncodeError, None, "IDLE",
                     id="event surrogate"),
        pytest.param({"IDLE": {"events": {"go": "\udc80"}}}, "go", UnicodeEncodeError, None,
                     "IDLE", id="next state surrogate"),
        pytest.param({"IDLE": GO_RUN, "RUN": {"entry": "\ud800"}}, "go", UnicodeEncodeError,
                     None, "RUN", id="entry surrogate"),
        pytest.param({"IDLE": GO_RUN, "RUN": {"entry": ["a", "\ud800"]}}, "go",
                     UnicodeEncodeError, None, "RUN", id="entry element surrogate"),
    ],
)
def test_failures(definition, event, error, message, state):
    machine = StateMachine(definition)
    with pytest.raises(error) as info:
        machine.trigger(event)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert machine.current_state == state
    # The machine is free again after a failure.
    assert machine.get_current_state() == state


def test_event_checked_before_definition():
    machine = StateMachine(42)
    with pytest.raises(TypeError) as info:
        machine.trigger(3.5)
    assert str(info.value) == "argument 'event': " + convert_msg("float", "PyString")


def test_event_conversion_error_has_no_cause():
    with pytest.raises(TypeError) as info:
        StateMachine({}).trigger(b"go")
    assert info.value.__cause__ is None


def test_next_state_name_subclass_moves_to_plain_text():
    machine = StateMachine({"IDLE": {"events": {"go": Text("RUN")}}, "RUN": {"entry": "r"}})
    assert machine.trigger("go") == ["r"]
    assert type(machine.current_state) is str and machine.current_state == "RUN"


def test_event_subclass_is_looked_up_by_its_text():
    machine = StateMachine({"IDLE": {"events": {"go": "RUN"}}})
    assert machine.trigger(Text("go")) == []
    assert machine.current_state == "RUN"


# ---- plain dictionary lookups ----------------------------------------------------


def test_defaultdict_gains_no_key():
    definition = collections.defaultdict(dict)
    machine = StateMachine(definition)
    assert machine.trigger("go") == []
    assert dict(definition) == {}

    definition["IDLE"] = collections.defaultdict(lambda: {"go": "RUN"})
    assert machine.trigger("go") == []
    assert list(definition["IDLE"]) == []
    assert machine.current_state == "IDLE"


def test_dict_subclass_overrides_are_bypassed():
    calls = []

    class Spy(dict):
        def __getitem__(self, key):
            calls.append(("getitem", key))
            return {"events": {"go": "ELSEWHERE"}}

        def get(self, key, default=None):
            calls.append(("get", key))
            return default

        def __contains__(self, key):
            calls.append(("contains", key))
            return True

        def __missing__(self, key):
            calls.append(("missing", key))
            return {}

    definition = Spy(IDLE=Spy(events=Spy(go="RUN")), RUN=Spy(entry=Names(["r"])))
    machine = StateMachine(definition)
    assert machine.trigger("go") == ["r"]
    assert machine.current_state == "RUN"
    assert machine.trigger("go") == []
    assert calls == []


# ---- errors from the definition's own objects and re-entrancy ---------------------


class CollidingKey:
    """Hashes like a name, so that once armed a lookup of that name runs `on_eq`."""

    def __init__(self, name, on_eq):
        self.name = name
        self.on_eq = on_eq
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        return self.on_eq()


@pytest.mark.parametrize("at_next_state, state_after", [(False, "IDLE"), (True, "RUN")])
@pytest.mark.parametrize(
    "reenter, message",
    [
        pytest.param(lambda m: m.trigger("go"), "Already borrowed", id="trigger"),
        pytest.param(lambda m: m.get_current_state(), "Already mutably borrowed", id="read"),
        pytest.param(lambda m: m.current_state, "Already mutably borrowed", id="attribute"),
    ],
)
def test_reentry_from_a_lookup(reenter, message, at_next_state, state_after):
    key = CollidingKey("RUN" if at_next_state else "IDLE", lambda: reenter(machine))
    definition = {key: {}, "IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": "r"}}
    machine = StateMachine(definition)
    key.armed = True
    with pytest.raises(RuntimeError) as info:
        machine.trigger("go")
    assert str(info.value) == message
    key.armed = False
    assert machine.current_state == state_after


def test_lookup_error_passes_unchanged():
    class Boom(Exception):
        pass

    def explode():
        raise Boom("eq")

    key = CollidingKey("go", explode)
    machine = StateMachine({"S": {"events": {key: "X", "go": "RUN"}}}, "S")
    key.armed = True
    with pytest.raises(Boom):
        machine.trigger("go")
    assert machine.current_state == "S"
    key.armed = False
    assert machine.trigger("go") == []
    assert machine.current_state == "RUN"


def test_list_iteration_error_after_the_move():
    class Broken(list):
        def __iter__(self):
            raise LookupError("no iteration")

    machine = StateMachine({"IDLE": GO_RUN, "RUN": {"entry": Broken(["a"])}})
    with pytest.raises(LookupError, match="no iteration"):
        machine.trigger("go")
    assert machine.current_state == "RUN"


def test_list_subclass_iteration_may_read_but_not_trigger():
    seen = []

    class Peeking(list):
        def __iter__(self):
            try:
                machine.trigger("go")
            except RuntimeError as error:
                seen.append(str(error))
            try:
                machine.get_current_state()
            except RuntimeError as error:
                seen.append(str(error))
            return list.__iter__(self)

    machine = StateMachine({"IDLE": GO_RUN, "RUN": {"entry": Peeking(["a"])}})
    assert machine.trigger("go") == ["a"]
    assert seen == ["Already borrowed", "Already mutably borrowed"]


# ---- log records ------------------------------------------------------------------------


def test_log_records_never_appear(capfd, caplog):
    caplog.set_level(logging.DEBUG)
    warned = StateMachine({"IDLE": {"on": True}})
    moved = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": "p"}})
    assert warned.trigger("go") == []
    assert moved.trigger("go") == ["p"]
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert caplog.records == []


# ---- memory --------------------------------------------------------------------------------


def test_cycle_through_the_definition_is_collected():
    class Plain:
        pass

    definition = {}
    machine = StateMachine(definition)
    marker = Plain()
    definition["IDLE"] = {"events": {"go": "IDLE"}, "entry": "x"}
    definition["machine"] = machine
    definition["marker"] = marker
    alive = weakref.ref(marker)
    assert machine.trigger("go") == ["x"]
    del definition, machine, marker
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "operation",
    [
        pytest.param(lambda m: m.trigger("go"), id="trigger"),
        pytest.param(lambda m: m.trigger(Text("go")), id="trigger subclass"),
        pytest.param(lambda m: m.get_current_state(), id="read"),
        pytest.param(lambda m: StateMachine({}, Text("A")), id="construct"),
    ],
)
def test_no_leak(operation):
    definition = {
        "IDLE": {"events": {"go": Text("RUN")}},
        "RUN": {"events": {"go": "IDLE"}, "entry": Names(["a", Text("b")])},
    }
    machine = StateMachine(definition)
    bad = StateMachine({"IDLE": {"events": {"go": "RUN"}}, "RUN": {"entry": ["a", 1]}})

    def run():
        for _ in range(200):
            operation(machine)
            try:
                bad.trigger("go")
            except TypeError:
                pass

    run()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(5):
        run()
    gc.collect()
    assert sys.getallocatedblocks() - before < 50


def test_type_reference_count_is_stable():
    gc.collect()
    before = sys.getrefcount(StateMachine)
    for _ in range(1000):
        machine = StateMachine({"IDLE": {"events": {"go": "IDLE"}}})
        machine.trigger("go")
    del machine
    gc.collect()
    assert sys.getrefcount(StateMachine) == before
