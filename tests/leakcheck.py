"""Leak check by allocation plateau: an operation repeated many times must not
leave allocated blocks behind (the interpreter is a release build, so there
is no total reference count to watch)."""

import gc
import statistics
import sys

WARMUP = 200
ROUNDS = 1000
MEASUREMENTS = 5
# The interpreter's own caches (free lists, type caches, the test runner)
# move the count by up to a hundred or so blocks per round with no leak; an
# operation that leaks one object per call moves it by a thousand in every
# round, so the median of several rounds tells the two apart.
SLACK = 200


def growth(operation):
    def run(n):
        for _ in range(n):
            try:
                operation()
            except BaseException:  # error paths are measured too
                pass

    run(WARMUP)
    grown = []
    for _ in range(MEASUREMENTS):
        gc.collect()
        before = sys.getallocatedblocks()
        run(ROUNDS)
        gc.collect()
        grown.append(sys.getallocatedblocks() - before)
    return statistics.median(grown)


def assert_no_leak(operation):
    if sys.getallocatedblocks() == 0:  # not counted under PYTHONMALLOC=malloc
        try:
            operation()
        except BaseException:
            pass
        return
    grown = growth(operation)
    assert grown < SLACK, f"{grown} blocks left per {ROUNDS} calls (median of {MEASUREMENTS})"
