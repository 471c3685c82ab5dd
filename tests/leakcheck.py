"""Leak check by allocation plateau: an operation repeated many times must not
leave allocated blocks behind (the interpreter is a release build, so there
is no total reference count to watch)."""

import gc
import sys

WARMUP = 200
ROUNDS = 3000
# A few blocks of slack for the interpreter's own caches (free lists, method
# caches); a leak of one object per call shows as thousands.
SLACK = 60


def growth(operation):
    def run(n):
        for _ in range(n):
            try:
                operation()
            except BaseException:  # error paths are measured too
                pass

    run(WARMUP)
    # Lazily filled caches can grow during the first rounds; a leak grows in
    # every round.
    grown = []
    for _ in range(2):
        gc.collect()
        before = sys.getallocatedblocks()
        run(ROUNDS)
        gc.collect()
        grown.append(sys.getallocatedblocks() - before)
    return min(grown)


def assert_no_leak(operation):
    if sys.getallocatedblocks() == 0:  # not counted under PYTHONMALLOC=malloc
        try:
            operation()
        except BaseException:
            pass
        return
    grown = growth(operation)
    assert grown < SLACK, f"{grown} blocks left after {ROUNDS} calls"
