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
