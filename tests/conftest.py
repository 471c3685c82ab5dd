import os
import sys

import pytest
from hypothesis import settings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

# "ci" (the default) draws the same examples on every run, so a failure in CI
# comes back on any machine; its blob is printed for @reproduce_failure.
# "random" (--hypothesis-profile=random) draws new examples each run, for
# long runs by hand; --hypothesis-seed=N repeats one (`make proptest`).
settings.register_profile("ci", derandomize=True, database=None, print_blob=True)
settings.register_profile("random", derandomize=False, database=None, print_blob=True)
settings.load_profile("ci")


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches the interpreter's unraisable-exception hook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen
