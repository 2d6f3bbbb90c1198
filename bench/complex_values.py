"""What corvane's complex rows cost beside the libraries called directly, and
beside SciPy's splu (pypardiso is asked first whether it takes complex values;
the report says why it is left out when it does not).

The matrix: a damped Helmholtz operator, the 5-point Laplacian on a k x k
grid (stencil 4, -1) minus (KAPPA2 + i SIGMA) I: indefinite, about nine grid
points per wavelength. Operations, each in alternated rounds (this shared
machine drifts by tens of percent) and each figure the fastest of CALLS
calls over all rounds:

  new values   a new value set: factorization + 1-column solve (corvane:
               jitted lu.solve with its cache set to one factor, so each new
               set replaces the last; the floor: klu_z_factor / umfpack_zi_numeric
               + one solve, the last factor freed after the new one is made)
  kept 1, 64   a kept factor's solve (LUFactor.solve; the floor: klu_z_solve,
               umfpack_zi_wsolve per column)
  real factor  a REAL matrix (Laplacian - KAPPA2 I) with a complex b, new
               values each call: one real factorization, real and imaginary
               parts as two columns (corvane's path), against the same values
               cast to complex128 through the complex rows

The floor is bench/klu_direct_bench.cc and umf_direct_bench.cc with
--complex SIGMA on the same matrix file (build them with scripts/bench.sh or
cmake -DCORVANE_BUILD_BENCH=ON into build/bench). The costly comparisons stop
at a size: 64 columns and the real-factor pair above --wide-max-n, SciPy's
splu (complex SuperLU, run with SciPy's OpenBLAS on one thread) above
--splu-max-n.

Run: .venv/bin/python bench/complex_values.py [k ...] [--rounds R] [--calls C]
     [--wide-max-n N] [--splu-max-n N]   (n = k², default k = 100 200 500)
"""

from __future__ import annotations

import argparse
import ctypes
import json
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import jax

jax.config.update("jax_enable_x64", True)

import corvane  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_matrices  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = {"klu": ROOT / "build/bench/bench/klu_direct_bench",
            "umfpack": ROOT / "build/bench/bench/umf_direct_bench"}
KAPPA2 = 0.5
SIGMA = 0.05
METHODS = ("klu", "umfpack")


def scipy_blas_on_one_thread() -> bool:
    """Puts SciPy's own OpenBLAS (the one its SuperLU calls) on one thread:
    with two, its complex splu stalled for seconds at every small BLAS call
    on this loaded 2-core machine (bench/results/complex_values.md). NumPy's OpenBLAS
    and the system one that UMFPACK calls are left alone."""
    import scipy.sparse.linalg  # noqa: F401  loads SciPy's OpenBLAS
    maps = Path("/proc/self/maps").read_text()
    for path in sorted(set(re.findall(r"(/\S*scipy\.libs/\S*openblas\S*\.so\S*)", maps))):
        library = ctypes.CDLL(path)
        if hasattr(library, "scipy_openblas_set_num_threads"):
            library.scipy_openblas_set_num_threads(1)
            return True
    return False


def pardiso_reason() -> str:
    """Why pypardiso is left out, or "" if it solves a complex system."""
    try:
        import pypardiso
    except ImportError as e:
        return f"not installed ({e})"
    a = sp.csr_matrix(np.array([[2.0 + 1.0j, 1.0], [0.0, 1.0 - 1.0j]]))
    b = np.array([1.0 + 2.0j, 1.0])
    try:
        x = pypardiso.spsolve(a, b)
    except Exception as e:  # noqa: BLE001  whatever it raises is the answer
        return f"refuses complex values: {type(e).__name__}: {e}"
    if not np.allclose(a @ x, b):
        return "returns a wrong answer for complex values"
    return ""


class Case:
    """One grid size: the matrix file, the triplets, the right-hand sides."""

    def __init__(self, k: int, folder: Path):
        self.k, self.n = k, k * k
        self.real = (suite_matrices.laplacian_2d(k) - KAPPA2 * sp.identity(self.n)).tocsc()
        self.real.sort_indices()
        self.path = folder / f"helmholtz{k}.cvmx"
        suite_matrices.write(self.path, self.real)
        coo = self.real.tocoo()  # CSC order, the order of self.real.data
        self.rows = jax.device_put(coo.row.astype(np.int32))
        self.cols = jax.device_put(coo.col.astype(np.int32))
        diag = coo.row == coo.col
        self.base = coo.data - 1j * SIGMA * diag
        self.real_base = coo.data.copy()
        rng = np.random.default_rng(1)
        self.b = {w: rng.standard_normal((self.n, w)) + 1j * rng.standard_normal((self.n, w))
                  for w in (1, 64)}
        self.b[1] = self.b[1][:, 0]
        self.next_values = 1

    def fresh(self, values):
        """A value set never seen before (a uniform scale, as the direct programs make)."""
        self.next_values += 1
        return suite_matrices.scaled_values(values, self.next_values)

    def matrix(self, values) -> sp.csc_matrix:
        return sp.csc_matrix((values, self.real.indices, self.real.indptr), shape=self.real.shape)

    def check(self, values, x, b, what):
        res = np.linalg.norm(self.matrix(values) @ np.asarray(x) - b) / np.linalg.norm(b)
        if not res < 1e-8:
            raise AssertionError(f"{what}: relative residual {res:.2e}")


def fastest(run, prepare, calls):
    best = float("inf")
    for i in range(calls):
        args = prepare(i)
        start = time.perf_counter()
        run(args)
        best = min(best, (time.perf_counter() - start) * 1e3)
    return best


def corvane_systems(case: Case, wide: bool, splu_too: bool):
    """name -> (prepare, run): each run is one call, checked once here first."""
    n, r, c = case.n, case.rows, case.cols
    block = jax.block_until_ready
    b1 = jax.device_put(case.b[1])
    b64 = jax.device_put(case.b[64])
    systems = {}
    for method in METHODS:
        jsolve = jax.jit(lambda v, b, m=method: corvane.lu.solve((r, c, v, n), b, method=m))
        x = block(jsolve(jax.device_put(case.base), b1))
        case.check(case.base, x, case.b[1], f"corvane {method} solve")
        systems[f"corvane {method} new values"] = (
            lambda i: jax.device_put(case.fresh(case.base)), lambda v, f=jsolve: block(f(v, b1)))
        kept = block(jax.jit(lambda v, m=method: corvane.lu.factor((r, c, v, n), method=m))(
            jax.device_put(case.base)))
        jkept = jax.jit(lambda f, b: f.solve(b))
        for w, b in ((1, b1), (64, b64)) if wide else ((1, b1),):
            case.check(case.base, block(jkept(kept, b)), case.b[w], f"corvane {method} kept {w}")
            systems[f"corvane {method} kept {w}"] = (
                lambda i: None, lambda _, b=b, k=kept: block(jkept(k, b)))
        if not wide:
            continue
        # The real-factor path: real values, complex b; against the same values
        # cast to complex128 (the complex rows).
        x = block(jsolve(jax.device_put(case.real_base), b1))
        case.check(case.real_base, x, case.b[1], f"corvane {method} real values, complex b")
        systems[f"corvane {method} real values"] = (
            lambda i: jax.device_put(case.fresh(case.real_base)),
            lambda v, f=jsolve: block(f(v, b1)))
        systems[f"corvane {method} real values as complex"] = (
            lambda i: jax.device_put(case.fresh(case.real_base).astype(np.complex128)),
            lambda v, f=jsolve: block(f(v, b1)))

    def splu(values):
        return spla.splu(case.matrix(values)).solve(case.b[1])
    if splu_too:
        case.check(case.base, splu(case.base), case.b[1], "splu")
        systems["scipy splu new values"] = (lambda i: case.fresh(case.base), splu)
    return systems


def direct(case: Case, method: str, calls: int, wide: bool) -> dict:
    """The library called directly: op -> fastest of `calls` ms, one process."""
    out = subprocess.run(
        [str(PROGRAMS[method]), str(case.path), "--complex", str(SIGMA), "--ops",
         "factor,solve1,solve64" if wide else "factor,solve1", "--min-reps", str(calls),
         "--max-reps", str(calls), "--budget-ms", "1e12", "--single-ms", "1e12"],
        check=True, capture_output=True, text=True).stdout
    names = {"factor": "new values", "solve1": "kept 1", "solve64": "kept 64"}
    return {f"direct {method} {names[row['op']]}": row["min_ms"]
            for row in map(json.loads, out.splitlines())}


def run(case: Case, rounds: int, calls: int, wide: bool, splu_too: bool) -> dict:
    corvane.set_lu_cache_size(1)
    corvane.set_umf_cache_size(1)
    systems = corvane_systems(case, wide, splu_too)
    best: dict[str, float] = {}
    for rnd in range(rounds):
        # Alternated: the floor and corvane's same op a few seconds apart, and
        # the order flipped each round.
        order = list(METHODS) if rnd % 2 == 0 else list(reversed(METHODS))
        for method in order:
            times = direct(case, method, calls, wide)
            for name, (prepare, call) in systems.items():
                if name.startswith(f"corvane {method}"):
                    times[name] = fastest(call, prepare, calls)
            if method == order[0]:
                for name, (prepare, call) in systems.items():
                    if not name.startswith("corvane"):
                        # SciPy's complex SuperLU is slow: one call a round.
                        times[name] = fastest(call, prepare, 1)
            for name, ms in times.items():
                best[name] = min(best.get(name, float("inf")), ms)
            print(f"# k={case.k} round {rnd + 1} {method}: "
                  + ", ".join(f"{k} {v:.4g}" for k, v in times.items()), file=sys.stderr,
                  flush=True)
    return best


def table(n: int, best: dict):
    """The rows of the three tables for one size: what was measured."""
    def ms(name):
        return f"{best[name]:.3g}" if name in best else "–"
    floors, peers, real = [], [], []
    for method in METHODS:
        for op in ("new values", "kept 1", "kept 64"):
            ours, floor = f"corvane {method} {op}", f"direct {method} {op}"
            if ours in best:
                floors.append(f"| {n} | {method} | {op} | {ms(floor)} | {ms(ours)} | "
                              f"{best[ours] / best[floor]:.2f} |")
    klu, umf = best["corvane klu new values"], best["corvane umfpack new values"]
    splu = best.get("scipy splu new values")
    peers.append(f"| {n} | {klu:.3g} | {umf:.3g} | {ms('scipy splu new values')} | "
                 + (f"{splu / klu:.1f}× |" if splu else "– |"))
    for method in METHODS:
        r = best.get(f"corvane {method} real values")
        c = best.get(f"corvane {method} real values as complex")
        if r and c:
            real.append(f"| {n} | {method} | {r:.3g} | {c:.3g} | {c / r:.2f} |")
    return floors, peers, real


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("k", type=int, nargs="*", default=[100, 200, 500])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--wide-max-n", type=int, default=50_000)
    parser.add_argument("--splu-max-n", type=int, default=10_000)
    args = parser.parse_args()
    for program in PROGRAMS.values():
        if not program.exists():
            sys.exit(f"{program} is missing: build the bench programs first (scripts/bench.sh)")
    if not scipy_blas_on_one_thread():
        print("# SciPy's OpenBLAS not found: splu runs with its default threads", file=sys.stderr)
    reason = pardiso_reason()
    if reason:
        print(f"# pypardiso left out: {reason}", file=sys.stderr)
    floors, peers, reals = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        for k in args.k:
            case = Case(k, Path(folder))
            best = run(case, args.rounds, args.calls, case.n <= args.wide_max_n,
                       case.n <= args.splu_max_n)
            f, p, r = table(case.n, best)
            floors += f
            peers += p
            reals += r
    print("| n | method | op | library directly (ms) | corvane (ms) | ÷ direct |")
    print("|---|---|---|---|---|---|")
    print("\n".join(floors))
    print()
    print("| n | corvane KLU (ms) | corvane UMFPACK (ms) | SciPy splu + solve (ms) | splu ÷ KLU |")
    print("|---|---|---|---|---|")
    print("\n".join(peers))
    print()
    print("| n | method | real values, complex b (ms) | same values as complex128 (ms) | ratio |")
    print("|---|---|---|---|---|")
    print("\n".join(reals))
    print(f"\npypardiso: {reason or 'takes complex values: add it as a peer'}")


if __name__ == "__main__":
    main()
