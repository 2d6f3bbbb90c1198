"""Timing shared by the Python benches."""

import statistics
import time


def median_ms(fn, repeats):
    """Median wall time in ms of fn(0), fn(1), ... fn(repeats - 1)."""
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        fn(i)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def measure(run, prepare=lambda i: None, budget_ms=1500.0, min_reps=3, max_reps=200,
            single_ms=6000.0):
    """Median wall time of run(prepare(i)), prepare untimed, sized as the C++
    direct programs size theirs (bench_util.h): one warm-up call, then as
    many calls as fit the budget within [min_reps, max_reps]. A warm-up slower
    than the whole budget is kept as a sample; one slower than single_ms is the
    only sample (the slowest peers at the largest sizes would otherwise
    dominate the run). Compile jitted functions before.

    Returns {"ms": median, "min_ms": fastest, "reps": samples}."""
    def timed(i):
        args = prepare(i)
        start = time.perf_counter()
        run(args)
        return (time.perf_counter() - start) * 1e3

    first = timed(0)
    reps = min(max(int(budget_ms / max(first, 1e-6)), min_reps), max_reps)
    times = []
    if first > budget_ms:
        times.append(first)
        reps = 0 if first > single_ms else max(min_reps - 1, 0)
    times += [timed(i) for i in range(1, reps + 1)]
    return {"ms": statistics.median(times), "min_ms": min(times), "reps": len(times)}
