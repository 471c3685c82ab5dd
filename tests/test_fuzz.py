"""A fixed, seeded run of the fuzz harness over every class: random
objects as arguments, keys, recipes, contracts, steps and definitions must
give a result or a documented exception, never a crash or anything else."""

import faulthandler
import gc
import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INPUTS = 5000  # per class, the same inputs on every run; `make fuzz` runs longer
SEED = 20240613


def load_harness():
    spec = importlib.util.spec_from_file_location("fuzz_inputs", os.path.join(ROOT, "fuzz", "fuzz_inputs.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


harness = load_harness()


@pytest.mark.parametrize("target", harness.TARGETS, ids=lambda t: t.__name__.removeprefix("fuzz_"))
def test_fuzz_inputs(target, capfd, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)  # failing hooks are the point
    last = {}

    def note(index, data):
        last["index"], last["data"] = index, data

    # A hang in native code, where the per-input alarm cannot break in, ends the run with a traceback.
    faulthandler.dump_traceback_later(600, exit=True)
    # The harness collects garbage now and then; frozen, the test runner's
    # own objects are not walked again each time.
    gc.freeze()
    try:
        count = harness.run_random(None, SEED, target, note, limit=INPUTS)
    except harness.Finding as finding:
        pytest.fail(f"input {last['index']} (seed {SEED}) {last['data'].hex()}: {finding}")
    finally:
        gc.unfreeze()
        faulthandler.cancel_dump_traceback_later()
        capfd.readouterr()
    assert count == INPUTS
