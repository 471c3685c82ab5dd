"""Benchmarks of the module's hot paths, each side by side with a peer in the
same run, printed as a table of ratios (ours / peer).

    python bench/run.py               # full run (pyperf, several processes)
    python bench/run.py --smoke       # a handful of iterations: every benchmark still runs
    python bench/run.py -o out.json   # also keep pyperf's raw results

Peers get the same data and the same number of operations.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import pyperf  # noqa: E402

import quarl_core as q  # noqa: E402
from recipe import Definition, Recipe, Rule  # noqa: E402
from quarl import process  # noqa: E402

CHUNK = 1000  # writes per fresh transaction, so logs stay small


class Ctx:
    pass


def make_ctx():
    ctx = Ctx()
    ctx.x = 1
    ctx.y = 2
    ctx.out = 0
    return ctx


# ---- time functions: each takes `loops` and returns seconds ------------------


def t_plain_read(loops):
    ctx = make_ctx()
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        ctx.x
    return time.perf_counter() - t0


def t_proxy_read(loops):
    import wrapt

    proxy = wrapt.ObjectProxy(make_ctx())
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        proxy.x
    return time.perf_counter() - t0


def guard_over(ctx, inputs=("x", "y"), outputs=("out",)):
    return q.ContextGuard(ctx, list(inputs), list(outputs), q.Transaction())


def t_guard_read(loops):
    guard = guard_over(make_ctx())
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        guard.x
    return time.perf_counter() - t0


def chunked(loops, setup, body):
    total = 0.0
    done = 0
    while done < loops:
        n = min(CHUNK, loops - done)
        state = setup()
        t0 = time.perf_counter()
        body(state, n)
        total += time.perf_counter() - t0
        done += n
    return total


def t_plain_write(loops):
    def body(ctx, n):
        for i in range(n):
            ctx.out = i

    return chunked(loops, make_ctx, body)


def t_proxy_write(loops):
    import wrapt

    def body(proxy, n):
        for i in range(n):
            proxy.out = i

    return chunked(loops, lambda: wrapt.ObjectProxy(make_ctx()), body)


def t_guard_write(loops):
    def body(guard, n):
        for i in range(n):
            guard.out = i

    return chunked(loops, lambda: guard_over(make_ctx()), body)


def t_frozen_dict(loops):
    view = q.FrozenDict({"k": 1, "j": 2})
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        view["k"]
    return time.perf_counter() - t0


def t_mappingproxy(loops):
    import types

    view = types.MappingProxyType({"k": 1, "j": 2})
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        view["k"]
    return time.perf_counter() - t0


def t_frozen_list(loops):
    view = q.FrozenList([1, 2, 3])
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        view[1]
    return time.perf_counter() - t0


def t_tuple(loops):
    view = (1, 2, 3)
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        view[1]
    return time.perf_counter() - t0


def t_tracked_append(loops):
    def body(view, n):
        append = view.append
        for i in range(n):
            append(i)

    return chunked(loops, lambda: q.TrackedList([], q.Transaction(), "items"), body)


def t_list_append(loops):
    def body(data, n):
        append = data.append
        for i in range(n):
            append(i)

    return chunked(loops, list, body)


def t_tracked_setitem(loops):
    def body(view, n):
        for i in range(n):
            view["k"] = i

    return chunked(loops, lambda: q.TrackedDict({}, q.Transaction(), "table"), body)


def t_dict_setitem(loops):
    def body(data, n):
        for i in range(n):
            data["k"] = i

    return chunked(loops, dict, body)


@process(inputs=["x", "y"], outputs=["out"])
def trivial(ctx):
    ctx.out = ctx.x
    return None


def t_run(loops):
    engine = q.Engine(make_ctx())
    engine.register_process("bench_trivial", trivial)
    run = engine.execute_process
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        run("bench_trivial")
    return time.perf_counter() - t0


def t_direct_call(loops):
    ctx = make_ctx()
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        trivial(ctx)
    return time.perf_counter() - t0


def t_audited_run(loops):
    recipe = Recipe({"bench_trivial": Definition([Rule("x", "min", 0)], [Rule("out", "max", 100)])})
    engine = q.Engine(make_ctx(), audit_recipe=recipe)
    engine.register_process("bench_trivial", trivial)
    run = engine.execute_process
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        run("bench_trivial")
    return time.perf_counter() - t0


def t_icontract(loops):
    import icontract

    @icontract.require(lambda ctx: ctx.x >= 0)
    @icontract.ensure(lambda ctx: ctx.out <= 100)
    def checked(ctx):
        ctx.out = ctx.x
        return None

    ctx = make_ctx()
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        checked(ctx)
    return time.perf_counter() - t0


def workflow_steps():
    # 100 process steps: 90 plain, 5 under an "if", 5 in a "while".
    steps = ["bench_trivial"] * 90
    steps.append({"flux": "if", "condition": "ctx.x > 0", "then": ["bench_trivial"] * 5})
    steps.append({"flux": "while", "condition": "ctx.n < 5", "do": ["bench_count"]})
    return steps


@process(inputs=["n"], outputs=["n"])
def count(ctx):
    ctx.n = ctx.n + 1


def t_workflow(loops):
    ctx = make_ctx()
    engine = q.Engine(ctx)
    engine.register_process("bench_trivial", trivial)
    engine.register_process("bench_count", count)
    steps = workflow_steps()
    total = 0.0
    for _ in range(loops):
        ctx.n = 0
        t0 = time.perf_counter()
        engine.execute_workflow(steps)
        total += time.perf_counter() - t0
    return total


def t_python_loop(loops):
    ctx = make_ctx()
    engine = q.Engine(ctx)
    engine.register_process("bench_trivial", trivial)
    engine.register_process("bench_count", count)
    run = engine.execute_process
    total = 0.0
    for _ in range(loops):
        ctx.n = 0
        t0 = time.perf_counter()
        for _ in range(95):
            run("bench_trivial")
        while ctx.n < 5:
            run("bench_count")
        total += time.perf_counter() - t0
    return total


FSM = {
    "IDLE": {"events": {"go": "RUN"}},
    "RUN": {"events": {"go": "DONE"}, "entry": "start"},
    "DONE": {"events": {"go": "IDLE"}, "entry": ["finish", "report"]},
}


def t_fsm(loops):
    machine = q.StateMachine(FSM)
    trigger = machine.trigger
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        trigger("go")
    return time.perf_counter() - t0


def t_transitions(loops):
    import transitions

    class Model:
        pass

    model = Model()
    transitions.Machine(
        model=model,
        states=["IDLE", "RUN", "DONE"],
        transitions=[
            {"trigger": "go", "source": "IDLE", "dest": "RUN"},
            {"trigger": "go", "source": "RUN", "dest": "DONE"},
            {"trigger": "go", "source": "DONE", "dest": "IDLE"},
        ],
        initial="IDLE",
    )
    go = model.go
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        go()
    return time.perf_counter() - t0


def plain_trigger(machine, event):
    state = machine["state"]
    entry = FSM.get(state)
    if entry is None:
        return []
    nxt = entry.get("events", {}).get(event)
    if nxt is None:
        return []
    machine["state"] = nxt
    action = FSM.get(nxt, {}).get("entry")
    if isinstance(action, str):
        return [action]
    return list(action) if isinstance(action, list) else []


def t_fsm_floor(loops):
    machine = {"state": "IDLE"}
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        plain_trigger(machine, "go")
    return time.perf_counter() - t0


def t_commit(n):
    objs = [Ctx() for _ in range(n)]
    for o in objs:
        o.v = 1

    def time_commit(loops):
        total = 0.0
        for _ in range(loops):
            tx = q.Transaction()
            for o in objs:
                tx.get_shadow(o).v = 2
            t0 = time.perf_counter()
            tx.commit()
            total += time.perf_counter() - t0
        return total

    return time_commit


def t_contract(n):
    def time_read(loops):
        ctx = make_ctx()
        inputs = [f"field_{i}.sub" for i in range(n - 1)] + ["x"]
        guard = q.ContextGuard(ctx, inputs, [], q.Transaction())
        r = range(loops)
        t0 = time.perf_counter()
        for _ in r:
            guard.x
        return time.perf_counter() - t0

    return time_read


# ---- rows ------------------------------------------------------------------

# (row, ours, [(peer label, peer, target ratio or None)])
ROWS = [
    ("guarded read", t_guard_read, [("wrapt.ObjectProxy", t_proxy_read, 0.5), ("plain ctx.x", t_plain_read, 4.0)]),
    ("guarded write", t_guard_write, [("wrapt.ObjectProxy", t_proxy_write, 2.0), ("plain ctx.x = v", t_plain_write, None)]),
    ("FrozenDict[k]", t_frozen_dict, [("MappingProxyType[k]", t_mappingproxy, 1.2)]),
    ("FrozenList[i]", t_frozen_list, [("tuple[i]", t_tuple, 1.2)]),
    ("TrackedList.append", t_tracked_append, [("list.append", t_list_append, 3.0)]),
    ("TrackedDict[k] = v", t_tracked_setitem, [("dict[k] = v", t_dict_setitem, 3.0)]),
    ("process run", t_run, [("direct call", t_direct_call, 8.0)]),
    ("audited run", t_audited_run, [("icontract", t_icontract, 0.2)]),
    ("workflow (100 steps)", t_workflow, [("Python loop", t_python_loop, 1.1)]),
    ("StateMachine.trigger", t_fsm, [("transitions", t_transitions, 0.02), ("plain dict function", t_fsm_floor, 3.0)]),
]
SHADOW_NS = [1, 10, 100, 1000, 10000]
CONTRACT_NS = [1, 10, 100, 1000]


def main():
    smoke = "--smoke" in sys.argv
    if smoke:
        # A single value says nothing about stability or targets: no warnings, no verdicts.
        sys.argv.remove("--smoke")
        sys.argv += ["--debug-single-value", "--quiet"]
    runner = pyperf.Runner()
    results = {}

    def bench(name, func, inner=1):
        result = runner.bench_time_func(name, func, inner_loops=inner)
        if result is not None:
            results[name] = result

    for row, ours, peers in ROWS:
        bench(f"{row} | ours", ours)
        for label, peer, _ in peers:
            bench(f"{row} | {label}", peer)
    for n in SHADOW_NS:
        bench(f"commit per shadow | N={n}", t_commit(n), inner=n)
    for n in CONTRACT_NS:
        bench(f"guarded read | {n} declared paths", t_contract(n))

    if runner.args.worker:
        return
    print()
    print(report(results, verdicts=not smoke))
    print()
    print(interleaved_report(results, rounds=1 if smoke else 31, verdicts=not smoke))


def stats(bench):
    values = bench.get_values()
    return bench.median(), min(values), max(values)


def fmt_ratio(ratio):
    # Small ratios need a third decimal to be told from their target.
    return f"{ratio:.3f}" if ratio < 0.1 else f"{ratio:.2f}"


def target_cells(ratio, target, verdicts):
    if not verdicts:
        return ""
    if target is None:
        return " |  |"
    return f" ≤ {target} | {'yes' if ratio <= target else 'no'} |"


def fmt_time(seconds):
    return f"{seconds * 1e9:.1f} ns"


def table_head(columns, verdicts):
    if verdicts:
        columns = columns + ["target", "met"]
    return ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]


def report(results, verdicts=True):
    lines = table_head(["Row", "Peer", "ours", "peer", "ratio (median)", "ratio (min-max)"], verdicts)
    for row, _, peers in ROWS:
        ours = results.get(f"{row} | ours")
        for label, _, target in peers:
            peer = results.get(f"{row} | {label}")
            if ours is None or peer is None:
                continue
            om, omin, omax = stats(ours)
            pm, pmin, pmax = stats(peer)
            ratio = om / pm
            lines.append(
                f"| {row} | {label} | {fmt_time(om)} | {fmt_time(pm)} | {fmt_ratio(ratio)} | "
                f"{fmt_ratio(omin / pmin)}-{fmt_ratio(omax / pmax)} |" + target_cells(ratio, target, verdicts)
            )
    lines += ["", "| Shadows N | commit per shadow (median) | vs N=1 |", "|---|---|---|"]
    base = results.get("commit per shadow | N=1")
    for n in SHADOW_NS:
        b = results.get(f"commit per shadow | N={n}")
        if b is not None and base is not None:
            lines.append(f"| {n} | {fmt_time(b.median())} | {b.median() / base.median():.2f} |")
    lines += ["", "| Declared paths | guarded read (median) | vs 1 path |", "|---|---|---|"]
    base = results.get("guarded read | 1 declared paths")
    for n in CONTRACT_NS:
        b = results.get(f"guarded read | {n} declared paths")
        if b is not None and base is not None:
            lines.append(f"| {n} | {fmt_time(b.median())} | {b.median() / base.median():.2f} |")
    return "\n".join(lines)


def interleaved_report(results, rounds, verdicts=True, slice_seconds=0.02):
    """Each row against its peer again, in this process, the two measured in
    turn (the order alternating) so that both see the same machine: the load
    of a shared machine drifts between pyperf's separate runs of the two."""
    lines = table_head(["Row", "Peer", "ratio (median)", "ratio (min-max)"], verdicts)
    for row, ours, peers in ROWS:
        measured = results.get(f"{row} | ours")
        for label, peer, target in peers:
            loops = max(1, int(slice_seconds / measured.median())) if measured is not None else 1
            ratios = []
            for i in range(rounds):
                if i % 2:
                    p = peer(loops)
                    o = ours(loops)
                else:
                    o = ours(loops)
                    p = peer(loops)
                ratios.append(o / p)
            ratios.sort()
            median = ratios[len(ratios) // 2]
            lines.append(
                f"| {row} | {label} | {fmt_ratio(median)} | "
                f"{fmt_ratio(ratios[0])}-{fmt_ratio(ratios[-1])} |" + target_cells(median, target, verdicts)
            )
    return "\n".join(lines)


if __name__ == "__main__":
    main()
