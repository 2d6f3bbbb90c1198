"""One gradient step of the demo's objective (a GMRF's negative log marginal
likelihood: two sparse log-determinants, a solve and their gradients) through
jax.jit, at growing grid sizes, beside dense JAX where the dense matrix fits.

    .venv/bin/python bench/gmrf_bench.py [--cells 2500 10000 100000] [--repeats 5]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

from demo import grid, neg_log_likelihood, simulate  # noqa: E402
from timing import median_ms  # noqa: E402

DENSE_LIMIT = 5000  # cells; a dense step beyond this takes minutes


def time_step(k, dense, repeats):
    structure = grid(k)
    params = jnp.log(jnp.array([4.0, 0.05, 0.1]))
    y = simulate(structure, params, seed=0)
    step = jax.jit(jax.value_and_grad(lambda p: neg_log_likelihood(p, y, structure, dense=dense)))
    jax.block_until_ready(step(params))
    # New parameters each time: new values, so every step refactorizes.
    steps = [params + 1e-3 * (i + 1) for i in range(repeats)]
    return median_ms(lambda i: jax.block_until_ready(step(steps[i])), repeats)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="+", default=[2500, 10000, 100000])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print("| cells | corvane step (ms) | dense JAX step (ms) |")
    print("|---|---|---|")
    for cells in args.cells:
        k = int(round(cells ** 0.5))
        ours = time_step(k, False, args.repeats)
        dense = f"{time_step(k, True, args.repeats):.1f}" if k * k <= DENSE_LIMIT else "—"
        print(f"| {k * k} | {ours:.1f} | {dense} |")


if __name__ == "__main__":
    main()
