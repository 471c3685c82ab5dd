"""ContextGuard construction: argument conversion, strict-mode refusal, class surface."""

import inspect
import weakref

import pytest

from quarl_core import ContextGuard, Transaction


class Ctx:
    pass


@pytest.fixture
def tx():
    return Transaction()


SINGLE_TEXT = "a str is not accepted as a sequence of texts"


def test_signature_and_docs():
    assert str(inspect.signature(ContextGuard)) == (
        "(target, inputs, outputs, tx, is_admin=False, strict_mode=False)"
    )
    assert ContextGuard.__doc__ == ""
    assert ContextGuard.__module__ == "builtins"
    assert ContextGuard._target.__doc__ == ""


def test_keywords_and_tuples_accepted(tx):
    ctx = Ctx()
    g = ContextGuard(
        target=ctx, inputs=("a", "b"), outputs=[], tx=tx, is_admin=False, strict_mode=True
    )
    assert g._target is ctx


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "ContextGuard.__new__() missing 4 required positional arguments: "
                 "'target', 'inputs', 'outputs', and 'tx'"),
        ((1, [], []), {}, "ContextGuard.__new__() missing 1 required positional argument: 'tx'"),
        ((1, [], [], None, False, False, 7), {},
         "ContextGuard.__new__() takes from 4 to 6 positional arguments but 7 were given"),
        ((1, [], []), {"tx": None, "bogus": 1},
         "ContextGuard.__new__() got an unexpected keyword argument 'bogus'"),
        ((1, [], [], None), {"tx": None},
         "ContextGuard.__new__() got multiple values for argument 'tx'"),
    ],
)
def test_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ContextGuard(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "change, message",
    [
        ({"inputs": "a"}, "argument 'inputs': " + SINGLE_TEXT),
        ({"outputs": "a"}, "argument 'outputs': " + SINGLE_TEXT),
        ({"inputs": {"a"}}, "argument 'inputs': 'set' object cannot be converted to 'Sequence'"),
        ({"inputs": {"a": 1}}, "argument 'inputs': 'dict' object cannot be converted to 'Sequence'"),
        ({"inputs": iter(["a"])},
         "argument 'inputs': 'list_iterator' object cannot be converted to 'Sequence'"),
        ({"outputs": ["a", 1]}, "argument 'outputs': 'int' object cannot be converted to 'PyString'"),
        ({"tx": object()}, "argument 'tx': 'object' object cannot be converted to 'Transaction'"),
        ({"tx": None}, "argument 'tx': 'NoneType' object cannot be converted to 'Transaction'"),
        ({"is_admin": None}, "argument 'is_admin': 'NoneType' object cannot be converted to 'PyBool'"),
        ({"is_admin": 1}, "argument 'is_admin': 'int' object cannot be converted to 'PyBool'"),
        ({"strict_mode": 0}, "argument 'strict_mode': 'int' object cannot be converted to 'PyBool'"),
    ],
)
def test_conversion_errors(tx, change, message):
    kwargs = {"target": Ctx(), "inputs": [], "outputs": [], "tx": tx}
    kwargs.update(change)
    with pytest.raises(TypeError) as info:
        ContextGuard(**kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_conversions_run_in_parameter_order(tx):
    # inputs fails before outputs, outputs before tx, tx before the flags.
    with pytest.raises(TypeError, match="argument 'inputs'"):
        ContextGuard(Ctx(), "x", "y", None, None, None)
    with pytest.raises(TypeError, match="argument 'outputs'"):
        ContextGuard(Ctx(), [], "y", None, None, None)
    with pytest.raises(TypeError, match="argument 'tx'"):
        ContextGuard(Ctx(), [], [], None, None, None)
    with pytest.raises(TypeError, match="argument 'is_admin'"):
        ContextGuard(Ctx(), [], [], tx, None, None)
    with pytest.raises(TypeError, match="argument 'strict_mode'"):
        ContextGuard(Ctx(), [], [], tx, True, None)


def test_other_errors_while_iterating_pass_unchanged(tx):
    class Broken(list):
        def __iter__(self):
            raise ValueError("no iteration")

    with pytest.raises(ValueError, match="no iteration"):
        ContextGuard(Ctx(), Broken(["a"]), [], tx)
    with pytest.raises(UnicodeEncodeError):
        ContextGuard(Ctx(), ["\ud800"], [], tx)


def test_lists_are_copied(tx):
    inputs = ["a"]
    ctx = Ctx()
    ctx.a, ctx.b = 1, 2
    g = ContextGuard(ctx, inputs, [], tx)
    inputs.append("b")
    assert g.a == 1
    with pytest.raises(PermissionError):
        g.b


def test_flags_default_to_false(tx):
    ctx = Ctx()
    ctx._x = "private"
    ctx.y = 1
    g = ContextGuard(ctx, [], [], tx)
    assert g._x == "private"  # not strict
    with pytest.raises(PermissionError):
        g.y  # not admin


class TestStrictMode:
    @pytest.mark.parametrize(
        "inputs, segment",
        [
            (["a", "cmd.y", "meta.z"], "cmd"),
            (["sig"], "sig"),
            (["Meta.x"], "Meta"),
            (["sig.rate"], "sig"),
            (["Sig"], "Sig"),
            (["META.x"], "META"),
            (["\u017fig.x"], "\u017fig"),  # long s upper-cases to S
            (["c\u1e3fd"], None),
            (["cmd", "sig"], "cmd"),
        ],
    )
    def test_control_plane_inputs(self, tx, inputs, segment):
        if segment is None:
            ContextGuard(Ctx(), inputs, [], tx, strict_mode=True)
            return
        with pytest.raises(PermissionError) as info:
            ContextGuard(Ctx(), inputs, [], tx, strict_mode=True)
        assert str(info.value) == (
            f"SECURITY VIOLATION: Using Control Plane '{segment}' as input is forbidden "
            "in Strict Mode."
        )

    @pytest.mark.parametrize(
        "inputs",
        [["sig_rate.x"], ["SIGNAL.x"], ["x.sig"], [".sig"], ["\u00df"], ["s\u00dfig"], [""], []],
    )
    def test_accepted(self, tx, inputs):
        ContextGuard(Ctx(), inputs, [], tx, strict_mode=True)

    def test_dotless_i_and_sharp_s_follow_str_upper(self, tx):
        # 'ı' upper-cases to 'I'; 'ß' to 'SS', so "ßig" is "SSIG", not SIG.
        assert "\u0131".upper() == "I"
        with pytest.raises(PermissionError):
            ContextGuard(Ctx(), ["s\u0131g"], [], tx, strict_mode=True)
        ContextGuard(Ctx(), ["\u00dfig"], [], tx, strict_mode=True)

    def test_outputs_and_non_strict_are_not_tested(self, tx):
        ContextGuard(Ctx(), [], ["cmd.x"], tx, strict_mode=True)
        ContextGuard(Ctx(), ["sig.x"], [], tx)
        ContextGuard(Ctx(), ["sig.x"], [], tx, strict_mode=False)


class TestClassSurface:
    def test_target_is_read_only_field(self, tx):
        ctx = Ctx()
        g = ContextGuard(ctx, [], [], tx, is_admin=True)
        g._target = "other"  # an ordinary guarded write onto the target
        assert g._target is ctx
        assert ctx._target == "other"

    def test_plain_object_behaviour(self, tx):
        g = ContextGuard(Ctx(), [], [], tx)
        with pytest.raises(TypeError):
            len(g)
        assert repr(g).startswith("<builtins.ContextGuard object at 0x")
        assert str(g) == repr(g)
        assert bool(g) is True
        assert g == g and g != ContextGuard(Ctx(), [], [], tx)
        assert hash(g) == object.__hash__(g)
        with pytest.raises(TypeError):
            weakref.ref(g)

    def test_not_subclassable(self):
        with pytest.raises(TypeError):
            class Sub(ContextGuard):
                pass

    def test_guard_keeps_target_and_transaction_alive(self):
        ctx = Ctx()
        ctx.x = 1
        target_ref = weakref.ref(ctx)
        g = ContextGuard(ctx, [], ["x"], Transaction())
        del ctx
        assert target_ref() is not None
        g.x = 2  # its transaction is still usable
        assert g.x == 2
        del g
        assert target_ref() is None
