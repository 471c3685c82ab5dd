import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_example_application_runs():
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "orders.py")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "input audit refused take_order before opening" in out
    assert "output audit refused typo_in_prices: revenue out of range; revenue is still 15" in out
    assert "rolled back: stock {'apple': 5, 'pear': 3}, revenue 15" in out
    assert "state machine moved to CLOSED" in out
