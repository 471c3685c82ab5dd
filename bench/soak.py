"""Memory soak: a million process runs and a million view and guard operations,
printing the resident set size at intervals; it must stay flat.

    python bench/soak.py [--runs N] [--ops N] [--every N]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import quarl_core as q  # noqa: E402
from recipe import Definition, Recipe, Rule  # noqa: E402
from quarl import process  # noqa: E402
from quarl.contracts import ContractViolationError  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Ctx:
    pass


def recipe():
    rule_in = Rule("x", "min", 0, max_threshold=3, reset_on_success=False)
    rule_out = Rule("items", "max_len", 10**9, max_threshold=3, reset_on_success=False)
    return Recipe({"work": Definition([rule_in], [rule_out])})


@process(inputs=["x", "table"], outputs=["out", "items"], errors=["KeyError"])
def work(ctx, fail=False):
    ctx.out = ctx.x + 1
    ctx.items.append(ctx.table["a"])
    if len(ctx.items) > 5:
        ctx.items.pop(0)
    if fail:
        raise ValueError("converted and rolled back")
    return ctx.out


def soak_runs(n, every):
    ctx = Ctx()
    ctx.x, ctx.out, ctx.items, ctx.table = 1, 0, [], {"a": 1}
    engine = q.Engine(ctx, audit_recipe=recipe())
    engine.register_process("work", work)
    steps = ["work", {"flux": "if", "condition": "ctx.x > 0", "then": ["work"]}]
    for i in range(1, n + 1):
        if i % 10 == 0:
            try:
                engine.execute_process("work", fail=True)
            except ContractViolationError:
                pass
        elif i % 10 == 1:
            engine.execute_workflow(steps)
        else:
            engine.execute_process("work")
        if i % every == 0:
            print(f"runs {i:>9}: rss {rss_kib()} KiB", flush=True)


def soak_ops(n, every):
    ctx = Ctx()
    ctx.cfg, ctx.items, ctx.n = {"k": [1, 2]}, [[1], {"a": 1}], 0
    for i in range(1, n + 1):
        tx = q.Transaction()
        guard = q.ContextGuard(ctx, ["cfg"], ["items", "n"], tx)
        guard.n = i
        items = guard.items
        items.append(i)
        items[0].append(2)
        items[1]["b"] = 2
        frozen = guard.cfg
        frozen["k"][0]
        try:
            guard.secret
        except PermissionError:
            pass
        if i % 2:
            tx.commit()
            ctx.items = [[1], {"a": 1}]
        else:
            tx.rollback()
        q.FrozenList([1, [2]])[-1]
        machine = q.StateMachine({"IDLE": {"events": {"go": "IDLE"}, "entry": ["a"]}})
        machine.trigger("go")
        if i % every == 0:
            print(f"ops  {i:>9}: rss {rss_kib()} KiB", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1_000_000)
    parser.add_argument("--ops", type=int, default=1_000_000)
    parser.add_argument("--every", type=int, default=100_000)
    args = parser.parse_args()
    print(f"start: rss {rss_kib()} KiB", flush=True)
    soak_runs(args.runs, args.every)
    soak_ops(args.ops, args.every)


if __name__ == "__main__":
    main()
