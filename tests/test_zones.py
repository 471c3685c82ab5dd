import pytest

from quarl_core import ContextZone, Transaction

Z = ContextZone


def test_members_are_singletons_with_values_and_texts():
    for value, name in enumerate(["Data", "Signal", "Meta", "Heavy"]):
        member = getattr(Z, name)
        assert member is getattr(Z, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"ContextZone.{name}"


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Z.Heavy, 3, True),
        (3, Z.Heavy, True),
        (Z.Signal, True, True),
        (Z.Data, False, True),
        (Z.Meta, Z.Meta, True),
        (Z.Meta, Z.Heavy, False),
        (Z.Data, 0.0, False),
        (Z.Data, "0", False),
        (Z.Data, 2**64, False),
        (Z.Data, None, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_index_objects_compare_by_value():
    class Two:
        def __index__(self):
            return 2

    assert Z.Meta == Two()


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("other", [Z.Heavy, 3])
def test_ordering_is_refused(op, other):
    with pytest.raises(TypeError):
        eval(f"Z.Data {op} other")


def test_no_constructor_no_hash_no_index():
    for args in ((), (1,), ("Data",)):
        with pytest.raises(TypeError, match="^No constructor defined for ContextZone$"):
            Z(*args)
    with pytest.raises(TypeError):
        hash(Z.Data)
    with pytest.raises(TypeError):
        {Z.Data: 1}
    with pytest.raises(TypeError):
        [1, 2][Z.Signal]


# The zone of a path's last segment decides whether a shadow copy is made.
@pytest.mark.parametrize(
    "path, heavy",
    [
        ("heavy_x", True),
        ("heavy_", True),
        ("a.heavy_items", True),
        ("a.heavy_items[0]", True),
        ("heavy_x.b", False),
        ("heavy", False),
        ("Heavy_x", False),
        ("HEAVY_x", False),
        ("x_heavy_y", False),
        ("a.", False),
        ("", False),
        ("meta_x", False),
        ("sig_", False),
    ],
)
def test_heavy_paths_skip_the_copy(path, heavy, capfd):
    tx = Transaction()
    original = [1]
    shadow = tx.get_shadow(original, path)
    assert (shadow is original) is heavy
    err = capfd.readouterr().err
    if heavy:
        assert err == f"[Quarl] HEAVY zone: skipping shadow copy for '{path}'\n"
    else:
        assert err == ""
