import subprocess
import sys
import textwrap

import pytest

DEPTH = 1_000_000

# Each link holds the next one, built in a plain loop; releasing the head
# frees the whole chain from one dealloc. The child inherits the environment
# (PYTHONPATH, and the sanitizer preload under `make sanitize`).
CHILD = textwrap.dedent(
    """
    import sys
    from quarl_core import (ContextGuard, Engine, FrozenDict, FrozenList, StateMachine,
                            TrackedDict, TrackedList, Transaction)

    class SubEngine(Engine):
        pass

    tx = Transaction()

    def logged(inner):
        t = Transaction()
        t.log("p", "SET", inner)
        return t

    LINKS = {
        "guard": lambda inner: ContextGuard(inner, [], [], tx),
        "engine": Engine,
        "engine_subclass": SubEngine,
        "state_machine": StateMachine,
        "transaction": logged,
        "tracked_list": lambda inner: TrackedList([inner], tx, "p"),
        "tracked_dict": lambda inner: TrackedDict({"k": inner}, tx, "p"),
        "frozen_list": lambda inner: FrozenList([inner]),
        "frozen_dict": lambda inner: FrozenDict({"k": inner}),
    }

    kind, depth = sys.argv[1], int(sys.argv[2])
    links = list(LINKS.values()) if kind == "mixed" else [LINKS[kind]]
    head = None
    for i in range(depth):
        head = links[i % len(links)](head)
    del head
    """
)

KINDS = [
    "guard",
    "engine",
    "engine_subclass",
    "state_machine",
    "transaction",
    "tracked_list",
    "tracked_dict",
    "frozen_list",
    "frozen_dict",
    "mixed",
]


@pytest.mark.parametrize("kind", KINDS)
def test_releasing_a_deep_chain_keeps_the_process_alive(kind):
    result = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(DEPTH)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stderr == ""
