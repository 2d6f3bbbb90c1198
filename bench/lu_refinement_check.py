"""What the backward-error check costs an LU solve that needs no refinement.

A warm solve through jax.jit (same pattern, same values: the factor comes
from the cache, so the call is the solve itself plus the check) on the suite's
families, with one build of corvane against another: run it with the build
under test installed and the other one's package directory given, and the
two alternate round by round (this shared machine drifts).

Run: .venv/bin/python bench/lu_refinement_check.py OTHER_SITE [family:size ...]
  e.g. OTHER_SITE = a `pip install --target` of the build before the check;
  default cases lap2d:316 lap3d:22 convdiff:316 circuit:10000 circuit:100000.
Prints a Markdown table: median ms of each build over the rounds' medians
(ROUNDS=N in the environment sets the rounds, default 5).
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT = ["lap2d:316", "lap3d:22", "convdiff:316", "circuit:10000", "circuit:100000"]
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def worker(cases: list[str]) -> None:
    """One round in this process: the median ms of each case."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import numpy as np

    import corvane

    sys.path.insert(0, str(HERE))
    import suite_matrices
    from timing import median_ms

    out = {}
    for case in cases:
        family, size = case.split(":")
        a = suite_matrices.make(family, int(size)).tocoo()
        t = corvane.Triplets(a.row.astype(np.int32), a.col.astype(np.int32), a.data, a.shape[0])
        b = np.random.default_rng(0).standard_normal(a.shape[0])
        for method in ("klu", "umfpack"):
            solve = jax.jit(lambda v, b: corvane.lu.solve(t._replace(values=v), b, method=method))
            solve(a.data, b).block_until_ready()
            out[f"{case} {method}"] = median_ms(
                lambda i: solve(a.data, b).block_until_ready(), 40)
    print(json.dumps(out))


def main(other_site: str, cases: list[str]) -> None:
    runs = {"this build": [], "other build": []}
    for r in range(ROUNDS):
        order = list(runs) if r % 2 == 0 else list(runs)[::-1]
        for which in order:
            env = dict(os.environ)
            if which == "other build":
                env["PYTHONPATH"] = other_site + os.pathsep + env.get("PYTHONPATH", "")
            text = subprocess.run([sys.executable, __file__, "--worker", *cases], env=env,
                                  check=True, capture_output=True, text=True).stdout
            runs[which].append(json.loads(text.splitlines()[-1]))
    print("| case | other build (ms) | this build (ms) | ratio |")
    print("|---|---|---|---|")
    for key in runs["this build"][0]:
        this = statistics.median(r[key] for r in runs["this build"])
        other = statistics.median(r[key] for r in runs["other build"])
        print(f"| {key} | {other:.3f} | {this:.3f} | {this / other:.3f} |")


if __name__ == "__main__":
    if sys.argv[1] == "--worker":
        worker(sys.argv[2:])
    else:
        main(sys.argv[1], sys.argv[2:] or DEFAULT)
