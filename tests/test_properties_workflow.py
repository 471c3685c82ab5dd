"""Random workflows (process steps, nested "if", "run" and "while" steps over
counters, odd steps, steps that fail, processes that change the list being
run) on an Engine, checked against a plain model of the step rules: which
processes run in which order with which keyword arguments, what the
counters hold afterwards, and which error ends the workflow."""

import itertools
import random

import hypothesis.strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from proptools import Reentry, active, convert_msg, machine_settings
from quarl import process
from quarl.contracts import ContractViolationError
from quarl_core import Engine

COUNTERS = ["c0", "c1", "c2"]
CONDITIONS = ["ctx.c0 < 2", "ctx.c1 < 3", "ctx.c2 % 2 == 0", "ctx.c0 + ctx.c1 < 4", "True", "False",
              "domain.flag", "ctx.c2 >= 1"]
_names = itertools.count()


class Ctx:
    pass


class Spy(dict):
    def __getitem__(self, key):
        raise AssertionError("the dict subclass's own lookup was used")


class Steps(list):
    def __len__(self):
        raise AssertionError("the list subclass's own length was used")


class Collider:
    """Hashes like `name` and stands before it in a step dict: a lookup of
    `name` compares with it, which calls back into the running engine."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if Reentry.active:
            Reentry.probe()
        return self is other


class Stop(Exception):
    def __init__(self, error, message):
        self.error, self.message = error, message


class WorkflowModel(RuleBasedStateMachine):
    @initialize(seed=st.integers(0, 2**32 - 1))
    def build(self, seed):
        self.rnd = random.Random(seed)
        self.ctx = Ctx()
        for name in COUNTERS:
            setattr(self.ctx, name, 0)
        if self.rnd.random() < 0.7:
            self.ctx.domain_ctx = Ctx()
            self.ctx.domain_ctx.flag = self.rnd.random() < 0.5
        self.engine = Engine(self.ctx)
        self.runs = []  # what the real processes saw
        self.running = None  # the real top-level list, for the processes that change it
        prefix = f"wf{next(_names)}_"
        self.names = {}
        for kind in ["inc0", "inc1", "inc2", "grow", "shrink", "fail", "undeclared"]:
            self.names[kind] = prefix + kind
            self.engine.register_process(prefix + kind, self.make_process(kind))
        engine = self.engine
        Reentry.reset((lambda: engine.execute_process(prefix + "inc0"), "Already borrowed"),
                      (lambda: engine.evaluate_condition("True"), "Already mutably borrowed"))

    def teardown(self):
        Reentry.retire()

    def make_process(self, kind):
        runs = self.runs

        def run(guard, **kwargs):
            runs.append((kind, kwargs))
            if kind.startswith("inc"):
                name = "c" + kind[3]
                setattr(guard, name, getattr(guard, name) + 1)
            elif kind == "grow":
                list.append(self.running, self.names["inc0"])
            elif kind == "shrink":
                if list.__len__(self.running):
                    list.pop(self.running)
            elif kind == "fail":
                guard.c0 = 99  # undone by the rollback
                raise ValueError("stop")
            elif kind == "undeclared":
                raise KeyError("k")

        counters = [f"c{kind[3]}"] if kind.startswith("inc") else ["c0"]
        return process(counters, counters, ["ValueError"])(run)

    # ---- random workflows ----

    def step(self, depth):
        rnd = self.rnd
        roll = rnd.random()
        if roll < 0.35 or depth >= 3:
            kind = rnd.choice(["inc0", "inc1", "inc2", "inc0", "inc1", "grow", "shrink", "fail", "undeclared"])
            name = self.names[kind] if rnd.random() < 0.95 else "not registered"
            return name if rnd.random() < 0.7 else {"process": name}
        if roll < 0.42:
            return rnd.choice([None, 42, {"flux": "loop"}, {"other": 1}, {"flux": "If"}, ["inc0"], "\ud800",
                               {"process": 5}, {"flux": None}, {"flux": "if", "condition": 1},
                               {"flux": "run", "steps": ("x",)}, {"flux": "if", "condition": None}])
        flux = rnd.choice(["if", "run", "while"])
        step = {}
        if rnd.random() < 0.2:
            step[Collider(rnd.choice(["flux", "condition", "steps", "then", "do"]))] = "collider"
        step["flux"] = flux
        if flux != "run" and rnd.random() < 0.9:
            step["condition"] = rnd.choice(CONDITIONS)
        keys = {"if": ["then", "else"], "run": ["steps"], "while": ["do"]}[flux]
        for key in keys:
            if rnd.random() < 0.85:
                nested = [self.step(depth + 1) for _ in range(rnd.randint(0, 3))]
                step[key] = Steps(nested) if rnd.random() < 0.15 else nested
        return Spy(step) if rnd.random() < 0.15 else step

    # ---- the model ----

    def model(self, steps, kwargs):
        """(error or None, runs, counters) of running `steps` on a copy of the context."""
        state = {"counters": {n: getattr(self.ctx, n) for n in COUNTERS}, "runs": [], "work": 0}
        top = list(list.__iter__(steps))
        state["top"] = top
        try:
            self.model_list(top, kwargs, state)
            return None, state
        except Stop as stop:
            return stop, state

    def model_list(self, steps, kwargs, state):
        n = len(steps)
        i = 0
        while i < min(n, len(steps)):
            element = steps[i]
            i += 1
            self.model_step(element, kwargs, state)

    def lookup(self, step, key):
        return dict.get(step, key, KeyError)

    def text(self, value):
        if not isinstance(value, str):
            raise Stop(TypeError, convert_msg(type(value).__qualname__, "PyString"))
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise Stop(UnicodeEncodeError, None) from None
        return value

    def nested(self, value, kwargs, state):
        if value is KeyError:
            return
        if not isinstance(value, list):
            raise Stop(TypeError, convert_msg(type(value).__qualname__, "PyList"))
        self.model_list(list(list.__iter__(value)), kwargs, state)

    def condition(self, step, state):
        text = self.lookup(step, "condition")
        text = "False" if text is KeyError else self.text(text)
        return text

    def evaluate(self, text, state):
        counters = state["counters"]
        namespace = {"ctx": type("C", (), dict(counters))}
        if hasattr(self.ctx, "domain_ctx"):
            namespace["domain"] = self.ctx.domain_ctx
        try:
            value = eval(text, {}, namespace)
        except NameError:
            raise Stop(NameError, None) from None
        if type(value) is not bool:
            raise Stop(TypeError, convert_msg(type(value).__qualname__, "PyBool"))
        return value

    def model_step(self, step, kwargs, state):
        state["work"] += 1
        if state["work"] > 150:
            raise Stop("too long", None)
        if isinstance(step, str):
            try:
                step.encode("utf-8")
            except UnicodeEncodeError:
                return
            return self.model_run(step, kwargs, state)
        if not isinstance(step, dict):
            return
        name = self.lookup(step, "process")
        if name is not KeyError:
            return self.model_run(self.text(name), kwargs, state)
        flux = self.lookup(step, "flux")
        if flux is KeyError:
            return
        flux = self.text(flux)
        if flux == "run":
            self.nested(self.lookup(step, "steps"), kwargs, state)
        elif flux == "if":
            branch = "then" if self.evaluate(self.condition(step, state), state) else "else"
            self.nested(self.lookup(step, branch), kwargs, state)
        elif flux == "while":
            text = self.condition(step, state)
            count = 0
            while self.evaluate(text, state):
                if count == 10000:
                    raise Stop(RuntimeError, "Flux Loop Safety Trip")
                body = self.lookup(step, "do")
                count += 1
                state["work"] += 1
                if state["work"] > 150:
                    raise Stop("too long", None)
                self.nested(body, kwargs, state)

    def model_run(self, name, kwargs, state):
        kinds = {v: k for k, v in self.names.items()}
        if name not in kinds:
            raise Stop(KeyError, repr(f"Process '{name}' not found"))
        kind = kinds[name]
        state["runs"].append((kind, dict(kwargs)))
        if kind.startswith("inc"):
            state["counters"]["c" + kind[3]] += 1
        elif kind == "grow":
            state["top"].append(self.names["inc0"])
        elif kind == "shrink":
            if state["top"]:
                state["top"].pop()
        elif kind == "fail":
            raise Stop(ValueError, "stop")
        elif kind == "undeclared":
            raise Stop(ContractViolationError, "Undeclared Error Violation: Caught KeyError: KeyError: 'k'")

    # ---- rules ----

    def compare(self, run, steps, kwargs, running):
        expected, state = self.model(steps, kwargs)
        if expected is not None and expected.error == "too long":
            return  # a loop the model would have to follow for long: not run
        self.running = running
        del self.runs[:]
        try:
            with active(True):
                result = run()
        except Exception as raised:
            assert expected is not None, raised
            assert type(raised) is expected.error, (raised, expected.error)
            if expected.message is not None:
                assert str(raised) == expected.message, (str(raised), expected.message)
        else:
            assert expected is None, (expected.error, expected.message)
            assert result is (self.ctx if run.__name__ == "workflow" else None)
        assert self.runs == state["runs"]
        assert {n: getattr(self.ctx, n) for n in COUNTERS} == state["counters"]

    @rule(size=st.integers(0, 4), with_kwargs=st.booleans())
    def workflow(self, size, with_kwargs):
        steps = [self.step(0) for _ in range(size)]
        if self.rnd.random() < 0.1:
            steps = Steps(steps)
        kwargs = {"tag": self.rnd.randint(0, 9)} if with_kwargs else {}

        def workflow():
            return self.engine.execute_workflow(steps, **kwargs)

        self.compare(workflow, steps, kwargs, steps)

    @rule()
    def flux_step(self):
        step = self.step(0)

        def flux_step():
            return self.engine.execute_flux_step(step)

        self.compare(flux_step, [step], {}, [])  # "grow" and "shrink" change a list nobody runs

    @rule(counter=st.sampled_from(COUNTERS), value=st.integers(0, 3))
    def set_counter(self, counter, value):
        setattr(self.ctx, counter, value)

    @invariant()
    def hooks_could_not_reenter(self):
        Reentry.check()


WorkflowModel.TestCase.settings = machine_settings(60, steps=10)
TestWorkflowModel = WorkflowModel.TestCase
