import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_example_application_runs():
    # The example takes the framework stand-in from the path, as `make example` gives it.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.join(ROOT, "support"), env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "orders.py")],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "input audit refused take_order before opening" in out
    assert "output audit refused typo_in_prices: revenue out of range; revenue is still 15" in out
    assert "contract refused skim_revenue: Illegal Write: 'revenue'; revenue is still 15, " \
        "log ['opened', 'good day: revenue 15']" in out
    assert "rolled back: stock {'apple': 5, 'pear': 3}, revenue 15" in out
    assert "state machine moved to CLOSED" in out
