import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

import pytest


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches the interpreter's unraisable-exception hook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen
