"""Benchmarks of the module's hot paths, each side by side with a peer in the
same run, printed as a table of ratios (ours / peer).

    python bench/run.py                  # interleaved timing, one process
    python bench/run.py --instructions   # plus callgrind instruction counts per operation
    python bench/run.py --pyperf         # plus pyperf's separate-process timing
    python bench/run.py --smoke          # a handful of iterations: every benchmark still runs
    python bench/run.py --rows=append    # only the rows whose name contains the text

Peers get the same data and the same number of operations. The interleaved
ratio leads: ours and the peer timed in turn in one process see the same
machine, where pyperf's separate runs of the two drift apart on a shared one.
"""

import copy
import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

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


def engine_runs(loops, ctx, name, func, **engine_args):
    """`loops` runs of `func`, registered as `name`, on an engine over `ctx`."""
    engine = q.Engine(ctx, **engine_args)
    engine.register_process(name, func)
    run = engine.execute_process
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        run(name)
    return time.perf_counter() - t0


def direct_calls(loops, ctx, func):
    r = range(loops)
    t0 = time.perf_counter()
    for _ in r:
        func(ctx)
    return time.perf_counter() - t0


def t_run(loops):
    return engine_runs(loops, make_ctx(), "bench_trivial", trivial)


def t_direct_call(loops):
    return direct_calls(loops, make_ctx(), trivial)


def t_audited_run(loops):
    recipe = Recipe({"bench_trivial": Definition([Rule("x", "min", 0)], [Rule("out", "max", 100)])})
    return engine_runs(loops, make_ctx(), "bench_trivial", trivial, audit_recipe=recipe)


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


def freeing(loops, setup, body):
    """chunked, with the state dropped inside the timed region: a view's
    chunk frees its transaction and the log with it."""
    total = 0.0
    done = 0
    while done < loops:
        n = min(CHUNK, loops - done)
        held = [setup()]
        t0 = time.perf_counter()
        body(held[0], n)
        held.clear()
        total += time.perf_counter() - t0
        done += n
    return total


def appending(view, n):
    append = view.append
    for i in range(n):
        append(i)


def assigning(view, n):
    for i in range(n):
        view["k"] = i


def t_tracked_append_freed(loops):
    return freeing(loops, lambda: q.TrackedList([], q.Transaction(), "items"), appending)


def t_list_append_freed(loops):
    return freeing(loops, list, appending)


def t_tracked_setitem_freed(loops):
    return freeing(loops, lambda: q.TrackedDict({}, q.Transaction(), "table"), assigning)


def t_dict_setitem_freed(loops):
    return freeing(loops, dict, assigning)


OBJECT_NAMES = [f"o{i}" for i in range(100)]


def objects_ctx():
    ctx = Ctx()
    for name in OBJECT_NAMES:
        o = Ctx()
        o.v = 1
        o.w = "w"
        setattr(ctx, name, o)
    return ctx


@process(inputs=OBJECT_NAMES, outputs=OBJECT_NAMES)
def touch_objects(ctx):
    for name in OBJECT_NAMES:
        getattr(ctx, name).v = 2


def touch_by_hand(ctx):
    for name in OBJECT_NAMES:
        o = getattr(ctx, name)
        c = copy.copy(o)
        c.v = 2
        o.__dict__.update(c.__dict__)


def t_objects_run(loops):
    return engine_runs(loops, objects_ctx(), "bench_objects", touch_objects)


def t_objects_by_hand(loops):
    return direct_calls(loops, objects_ctx(), touch_by_hand)


def append_latency(total):
    """Guarded writes into one transaction until its log holds `total`
    entries: the slowest single write and how many took over 1 ms, in ns.
    The same value each time, so the log is all the memory that grows."""
    guard = guard_over(make_ctx())
    clock = time.perf_counter_ns
    value = object()
    worst = 0
    over = 0
    for _ in range(total):
        t0 = clock()
        guard.out = value
        spent = clock() - t0
        if spent > worst:
            worst = spent
        if spent > 1_000_000:
            over += 1
    return worst, over


# ---- rows ------------------------------------------------------------------

# (row, ours, [(peer label, peer, target ratio or None)])
ROWS = [
    ("guarded read", t_guard_read, [("wrapt.ObjectProxy", t_proxy_read, 0.5), ("plain ctx.x", t_plain_read, 4.0)]),
    ("guarded write", t_guard_write, [("wrapt.ObjectProxy", t_proxy_write, 2.0), ("plain ctx.x = v", t_plain_write, None)]),
    ("FrozenDict[k]", t_frozen_dict, [("MappingProxyType[k]", t_mappingproxy, 1.2)]),
    ("FrozenList[i]", t_frozen_list, [("tuple[i]", t_tuple, 1.2)]),
    ("TrackedList.append", t_tracked_append, [("list.append", t_list_append, 3.0)]),
    ("TrackedDict[k] = v", t_tracked_setitem, [("dict[k] = v", t_dict_setitem, 3.0)]),
    ("TrackedList.append, log freed", t_tracked_append_freed, [("list.append, list freed", t_list_append_freed, 2.0)]),
    ("TrackedDict[k] = v, log freed", t_tracked_setitem_freed, [("dict[k] = v, dict freed", t_dict_setitem_freed, 2.0)]),
    ("process run", t_run, [("direct call", t_direct_call, 6.0)]),
    ("run over 100 objects", t_objects_run, [("by hand (copy, set, update)", t_objects_by_hand, 1.5)]),
    ("audited run", t_audited_run, [("icontract", t_icontract, 0.2)]),
    ("workflow (100 steps)", t_workflow, [("Python loop", t_python_loop, 1.1)]),
    ("StateMachine.trigger", t_fsm, [("transitions", t_transitions, 0.02), ("plain dict function", t_fsm_floor, 3.0)]),
]
SHADOW_NS = [1, 10, 100, 1000, 10000]
CONTRACT_NS = [1, 10, 100, 1000]
LATENCY_ENTRIES = 10_000_000
LATENCY_TARGET_NS = 1_000_000

# Operations per callgrind run where the default (INSTRUCTION_LOOPS) would
# take minutes under valgrind.
INSTRUCTION_LOOPS = 2000
HEAVY_LOOPS = {"t_workflow": 20, "t_python_loop": 20, "t_objects_run": 20, "t_objects_by_hand": 20}


class Options:
    def __init__(self, argv):
        self.smoke = "--smoke" in argv
        self.instructions = "--instructions" in argv
        self.pyperf = "--pyperf" in argv
        self.rows = None
        self.rounds = 31
        self.jobs = 4
        for arg in argv:
            if arg.startswith("--rows="):
                self.rows = arg.split("=", 1)[1]
            elif arg.startswith("--rounds="):
                self.rounds = int(arg.split("=", 1)[1])
            elif arg.startswith("--jobs="):
                self.jobs = int(arg.split("=", 1)[1])
        if self.smoke:
            # A single value says nothing about stability or targets: no verdicts.
            self.rounds = 1
        self.verdicts = not self.smoke

    def wanted(self, row):
        return self.rows is None or self.rows.lower() in row.lower()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--count":
        # One callgrind subject: `--count <function> <loops>`.
        measured(sys.argv[2])(int(sys.argv[3]))
        return
    if "--worker" in sys.argv:
        pyperf_results(worker=True)
        return
    options = Options(sys.argv[1:])
    rows = [(row, ours, peers) for row, ours, peers in ROWS if options.wanted(row)]
    slice_seconds = 0.002 if options.smoke else 0.02

    timed = interleaved(rows, options.rounds, slice_seconds)
    counts = instruction_counts(rows, options.jobs) if options.instructions else {}
    perf = pyperf_results(worker=False) if options.pyperf else {}
    print()
    print(ratio_table(rows, timed, counts, perf, options.verdicts))
    if options.rows is None:
        print()
        print(scaling_tables(options.rounds, slice_seconds))
    if options.wanted("append latency"):
        entries = 10_000 if options.smoke else LATENCY_ENTRIES
        worst, over = append_latency(entries)
        print()
        print(latency_table(entries, worst, over, options.verdicts))


# ---- interleaved timing ----------------------------------------------------


def calibrate(func, slice_seconds):
    """Loops for about one slice of `func`."""
    loops = 1
    while True:
        spent = func(loops)
        if spent >= slice_seconds / 4 or loops >= 1 << 24:
            return max(1, int(loops * slice_seconds / max(spent, 1e-9)))
        loops *= 4


def interleaved(rows, rounds, slice_seconds):
    """Each row against each peer in this process, the two measured in turn
    (the order alternating) so that both see the same machine. Per pair: the
    per-round ratios and both sides' per-operation times."""
    timed = {}
    for row, ours, peers in rows:
        loops = calibrate(ours, slice_seconds)
        for label, peer, _ in peers:
            ratios, ours_times, peer_times = [], [], []
            for i in range(rounds):
                if i % 2:
                    p = peer(loops)
                    o = ours(loops)
                else:
                    o = ours(loops)
                    p = peer(loops)
                ratios.append(o / p)
                ours_times.append(o / loops)
                peer_times.append(p / loops)
            timed[(row, label)] = (sorted(ratios), median(ours_times), median(peer_times))
    return timed


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def per_operation(func, inner, rounds, slice_seconds):
    loops = calibrate(func, slice_seconds)
    return median(func(loops) / loops / inner for _ in range(rounds))


def scaling_tables(rounds, slice_seconds):
    lines = ["| Shadows N | commit per shadow (median) | vs N=1 |", "|---|---|---|"]
    base = None
    for n in SHADOW_NS:
        t = per_operation(t_commit(n), n, rounds, slice_seconds)
        base = base or t
        lines.append(f"| {n} | {fmt_time(t)} | {t / base:.2f} |")
    lines += ["", "| Declared paths | guarded read (median) | vs 1 path |", "|---|---|---|"]
    base = None
    for n in CONTRACT_NS:
        t = per_operation(t_contract(n), 1, rounds, slice_seconds)
        base = base or t
        lines.append(f"| {n} | {fmt_time(t)} | {t / base:.2f} |")
    return "\n".join(lines)


# ---- instruction counts ----------------------------------------------------


def measured(name):
    """The time function a --count run measures, by name."""
    return globals()[name]


def callgrind_total(name, loops):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONHASHSEED="0")
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/out",
             sys.executable, os.path.abspath(__file__), "--count", name, str(loops)],
            env=env, capture_output=True, text=True, check=True,
        )
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def instructions_per_operation(name):
    """The difference between N and 2N operations, per operation: start-up,
    imports and set-up cancel out."""
    n = HEAVY_LOOPS.get(name, INSTRUCTION_LOOPS)
    return (callgrind_total(name, 2 * n) - callgrind_total(name, n)) / n


def instruction_counts(rows, jobs):
    names = []
    for _, ours, peers in rows:
        names += [ours.__name__] + [peer.__name__ for _, peer, _ in peers]
    names = list(dict.fromkeys(names))
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        return dict(zip(names, pool.map(instructions_per_operation, names)))


# ---- pyperf (separate processes) ------------------------------------------


def pyperf_results(worker):
    """pyperf's medians per time function (a worker process only runs its
    benchmark and gets nothing back)."""
    import pyperf

    def forward(cmd, args):
        if args.rows:
            cmd.append(f"--rows={args.rows}")

    own = ("--pyperf", "--instructions", "--rounds=", "--jobs=")
    argv = [arg for arg in sys.argv[1:] if not arg.startswith(own)]
    runner = pyperf.Runner(add_cmdline_args=forward)
    runner.argparser.add_argument("--rows")
    args = runner.parse_args(argv)
    results = {}
    for row, ours, peers in ROWS:
        if args.rows and args.rows.lower() not in row.lower():
            continue
        for func in [ours] + [peer for _, peer, _ in peers]:
            if func.__name__ not in results:
                result = runner.bench_time_func(func.__name__, func)
                if not worker:
                    results[func.__name__] = result.median()
    return results


# ---- tables ------------------------------------------------------------------


def fmt_ratio(ratio):
    # Small ratios need a third decimal to be told from their target.
    return f"{ratio:.3f}" if ratio < 0.1 else f"{ratio:.2f}"


def fmt_time(seconds):
    return f"{seconds * 1e9:.1f} ns"


def target_cells(ratio, target, verdicts):
    if not verdicts:
        return ""
    if target is None:
        return " |  |"
    return f" ≤ {target} | {'yes' if ratio <= target else 'no'} |"


def table_head(columns, verdicts):
    if verdicts:
        columns = columns + ["target", "met"]
    return ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]


def ratio_table(rows, timed, counts, perf, verdicts):
    columns = ["Row", "Peer", "interleaved (median)", "interleaved min-max", "ours", "peer"]
    if counts:
        columns.append("instructions ours / peer")
    if perf:
        columns.append("pyperf ratio")
    lines = table_head(columns, verdicts)
    for row, ours, peers in rows:
        for label, peer, target in peers:
            ratios, ours_time, peer_time = timed[(row, label)]
            ratio = median(ratios)
            cells = [row, label, fmt_ratio(ratio), f"{fmt_ratio(ratios[0])}-{fmt_ratio(ratios[-1])}",
                     fmt_time(ours_time), fmt_time(peer_time)]
            if counts:
                o, p = counts[ours.__name__], counts[peer.__name__]
                cells.append(f"{o:,.0f} / {p:,.0f} = {fmt_ratio(o / p)}")
            if perf:
                o, p = perf.get(ours.__name__), perf.get(peer.__name__)
                cells.append(fmt_ratio(o / p) if o and p else "")
            lines.append("| " + " | ".join(cells) + " |" + target_cells(ratio, target, verdicts))
    return "\n".join(lines)


def latency_table(entries, worst, over, verdicts):
    columns = ["Guarded writes into one log", "slowest write", "writes over 1 ms"]
    lines = table_head(columns, verdicts)
    line = f"| {entries:,} entries | {worst / 1e6:.3f} ms | {over} |"
    if verdicts:
        line += f" ≤ 1 ms | {'yes' if worst <= LATENCY_TARGET_NS else 'no'} |"
    return "\n".join(lines + [line])


if __name__ == "__main__":
    main()
