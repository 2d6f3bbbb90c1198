"""One system timed on one suite matrix, in a process of its own (run_suite.py
starts one per comparison and reads its peak memory from the OS).

    suite_worker.py SYSTEM MATRIX_FILE --spd 0|1 --ops a,b,c [--budget-ms X]
                    [--min-reps N] [--max-reps N] [--single-ms X]

Prints one JSON object per op it times (ops the system cannot do are left
out), or one {"unavailable": reason} when the system's package is missing.

Ops (answers are checked against the matrix they were solved with):
  cold       new pattern: analysis + factorization + a 1-column solve
  refactor   same pattern, new values: factorization + a 1-column solve (corvane:
             a numeric cache of one factor, which each new value set replaces)
  factor     as refactor, with room in corvane's cache for every value set
  warm{k}    the same values again (a cache hit), k columns
  kept{k}    a solve with a kept factor object, k columns
  batch8     eight new value sets, each factorized and solved (1 column)
  factorize  new values, the factorization alone (corvane: a log-determinant)
  selinv     selected inversion of a cached factor (dense: the full inverse)
  selinv_scalar  corvane's scalar recurrence (selinv_f64) on a new cached factor
  grad_logdet  new values, the gradient of the log-determinant (dense: of slogdet)
  jit_dispatch  a trivial jitted op (x + 1) on an n-vector: the floor of any
             jitted call
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_matrices  # noqa: E402
from timing import measure  # noqa: E402

WIDTHS = (1, 64, 256)
BATCH = 8


class Bench:
    """Shared state of one worker: the matrix, right-hand sides, timing settings."""

    def __init__(self, args):
        self.a = suite_matrices.read(Path(args.matrix))
        self.n = self.a.shape[0]
        self.spd = bool(args.spd)
        self.ops = set(args.ops.split(","))
        self.timing = dict(budget_ms=args.budget_ms, min_reps=args.min_reps,
                           max_reps=args.max_reps, single_ms=args.single_ms)
        rng = np.random.default_rng(1)
        self.rhs = {k: rng.standard_normal((self.n, k)) for k in WIDTHS}
        self.rhs[1] = self.rhs[1][:, 0]
        self.next_values = 1  # every timed factorization sees values never seen before

    def wants(self, op):
        return op in self.ops

    def fresh(self):
        """The next new value set, as the matrix's CSC data."""
        self.last = suite_matrices.scaled_values(self.a.data, self.next_values)
        self.next_values += 1
        return self.last

    def fresh_matrix(self):
        return sp.csc_matrix((self.fresh(), self.a.indices, self.a.indptr), shape=self.a.shape)

    def check(self, x, b, what, data=None):
        """A wrong answer would make its timing meaningless. data: the CSC
        values x was solved with, if not the matrix's own."""
        a = self.a if data is None else sp.csc_matrix((data, self.a.indices, self.a.indptr),
                                                      shape=self.a.shape)
        x = np.asarray(x).reshape(b.shape)
        res = np.linalg.norm(a @ x - b) / np.linalg.norm(b)
        if not res < 1e-6:
            raise AssertionError(f"{what}: relative residual {res:.2e}")

    def time(self, op, run, prepare=lambda i: None, counter=None):
        """Times run(prepare(i)) and prints the result; with a counter (a
        function returning a running count), also how far it moved."""
        before = counter() if counter else 0
        t = measure(run, prepare, **self.timing)
        if counter:
            t["factorizations"] = counter() - before
        print(json.dumps({"op": op, "n": self.n, **t}), flush=True)


# --------------------------------------------------------------------------- corvane

def run_corvane(bench: Bench, method: str):
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import corvane
    import corvane_cpp
    from corvane._ffi import call as corvane_call, f64

    n = bench.n
    # CHOLMOD reads the upper triangle, so that is all it is given (as the
    # direct program is); the LU methods get every entry.
    full = bench.a.tocoo()  # entries in CSC order, the order of bench.a.data
    mask = full.row <= full.col if method == "cholmod" else np.ones(full.nnz, bool)
    rows = jax.device_put(full.row[mask].astype(np.int32))
    cols = jax.device_put(full.col[mask].astype(np.int32))

    def values_of(csc_data):
        return jax.device_put(csc_data[mask])

    base = values_of(bench.a.data)
    count = corvane_cpp.factorization_count

    if method == "cholmod":
        solve = lambda r, c, v, b: corvane.cholesky.solve((r, c, v, n), b)  # noqa: E731
        factor = lambda r, c, v: corvane.cholesky.factor((r, c, v, n))  # noqa: E731
    else:
        solve = lambda r, c, v, b: corvane.lu.solve((r, c, v, n), b, method=method)  # noqa: E731
        factor = lambda r, c, v: corvane.lu.factor((r, c, v, n), method=method)  # noqa: E731

    jsolve = jax.jit(solve)
    block = jax.block_until_ready
    b_dev = {k: jax.device_put(b) for k, b in bench.rhs.items()}
    b1 = b_dev[1]

    def call(v, b=b1):
        return block(jsolve(rows, cols, v, b))

    bench.check(call(base), bench.rhs[1], "corvane solve")  # compiles; factor now cached
    # New values replace the last factor (refactorizing into it where the back
    # end can), as the direct programs refactor their one factor.
    set_cache = getattr(corvane_cpp, {"cholmod": "set_num_cache_size", "klu": "set_lu_cache_size",
                                      "umfpack": "set_umf_cache_size"}[method])
    set_cache(1)

    if bench.wants("cold"):
        def fresh_pattern(i):
            corvane_cpp.clear_cache()
            return base
        bench.time("cold", call, fresh_pattern)
    if bench.wants("refactor"):
        bench.time("refactor", call, lambda i: values_of(bench.fresh()), counter=count)
    if bench.wants("factor"):
        # Room in the cache for every value set: KLU factorizes each afresh
        # (klu_factor) instead of refactorizing an evicted factor.
        set_cache(1_000_000)
        bench.time("factor", call, lambda i: values_of(bench.fresh()), counter=count)
        set_cache(1)
    for k in WIDTHS:
        if bench.wants(f"warm{k}"):
            # Compiles this width; the factor is cached from here on.
            bench.check(call(base, b_dev[k]), bench.rhs[k], f"corvane solve, {k} columns")
            bench.time(f"warm{k}", lambda _: call(base, b_dev[k]), counter=count)
    if any(bench.wants(f"kept{k}") for k in WIDTHS):
        kept = block(jax.jit(factor)(rows, cols, base))
        jkept = jax.jit(lambda f, b: f.solve(b))
        for k in WIDTHS:
            if bench.wants(f"kept{k}"):
                x = block(jkept(kept, b_dev[k]))
                bench.check(x, bench.rhs[k], f"corvane kept-factor solve, {k} columns")
                bench.time(f"kept{k}", lambda _: block(jkept(kept, b_dev[k])))
    if bench.wants(f"batch{BATCH}"):
        jbatch = jax.jit(jax.vmap(solve, in_axes=(None, None, 0, None)))
        fresh_batch = lambda i: jnp.stack([values_of(bench.fresh()) for _ in range(BATCH)])  # noqa
        x = block(jbatch(rows, cols, fresh_batch(0), b1))
        bench.check(x[-1], bench.rhs[1], "corvane batched solve", data=bench.last)
        bench.time(f"batch{BATCH}", lambda v: block(jbatch(rows, cols, v, b1)), fresh_batch)
    if method == "cholmod" and bench.wants("factorize"):
        jlogdet = jax.jit(lambda r, c, v: corvane.cholesky.logdet((r, c, v, n)))
        block(jlogdet(rows, cols, values_of(bench.fresh())))
        bench.time("factorize", lambda v: block(jlogdet(rows, cols, v)),
                   lambda i: values_of(bench.fresh()))
    if method == "cholmod" and bench.wants("selinv"):
        jlogdet = jax.jit(lambda r, c, v: corvane.cholesky.logdet((r, c, v, n)))
        jselinv = jax.jit(lambda r, c, v: corvane.cholesky.selinv((r, c, v, n)))
        v = values_of(bench.fresh())
        block(jlogdet(rows, cols, v))
        block(jselinv(rows, cols, v))  # compile
        bench.time("selinv", lambda _: block(jselinv(rows, cols, v)))
    if method == "cholmod" and bench.wants("selinv_scalar"):
        # The scalar recurrence first makes a simplicial copy of each new
        # factor, so it is timed on a new factor each time, as a gradient pays it.
        jlogdet = jax.jit(lambda r, c, v: corvane.cholesky.logdet((r, c, v, n)))
        jscalar = jax.jit(lambda r, c, v: corvane_call("selinv_f64", f64(v.shape), r, c, v, n=n))
        block(jscalar(rows, cols, values_of(bench.fresh())))  # compile

        def factorized(i):
            v = values_of(bench.fresh())
            block(jlogdet(rows, cols, v))
            return v
        bench.time("selinv_scalar", lambda v: block(jscalar(rows, cols, v)), factorized)
    if method == "cholmod" and bench.wants("grad_logdet"):
        jgrad = jax.jit(jax.grad(lambda v, r, c: corvane.cholesky.logdet((r, c, v, n))))
        block(jgrad(values_of(bench.fresh()), rows, cols))
        bench.time("grad_logdet", lambda v: block(jgrad(v, rows, cols)),
                   lambda i: values_of(bench.fresh()))
    if bench.wants("jit_dispatch"):
        trivial = jax.jit(lambda x: x + 1.0)
        block(trivial(b1))
        bench.time("jit_dispatch", lambda _: block(trivial(b1)))


# --------------------------------------------------------------------------- SciPy

SPD_SPLU = dict(permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.0,
                options={"SymmetricMode": True})


def run_scipy(bench: Bench, variant: str):
    import scipy.sparse.linalg as spla

    if variant == "splu-spd" and not bench.spd:
        return
    b1 = bench.rhs[1]
    make = {
        "splu": lambda a: spla.splu(a).solve,
        "factorized": spla.factorized,
        "splu-spd": lambda a: spla.splu(a, **SPD_SPLU).solve,
    }
    # At the largest sizes one SuperLU factorization takes tens of seconds, so
    # the timed calls' own answers are the ones checked (a wrong answer still
    # fails the process) rather than an extra call made for the check, and the
    # last timed factorization is the kept factor the solves below use.
    last = {}
    if variant == "spsolve":
        # spsolve keeps nothing, so new values cost what a new pattern costs.
        def run(a):
            last.update(x=spla.spsolve(a, b1), data=a.data)
    else:
        build = make[variant]

        def run(a):
            solver = build(a)
            last.update(solver=solver, x=solver(b1), data=a.data)
    if bench.wants("cold"):
        bench.time("cold", run, lambda i: bench.fresh_matrix())
    else:
        run(bench.a)
    bench.check(last["x"], b1, variant, data=last["data"])
    if variant == "spsolve":
        if bench.wants(f"batch{BATCH}"):
            bench.time(
                f"batch{BATCH}", lambda mats: [spla.spsolve(a, b1) for a in mats],
                lambda i: [bench.fresh_matrix() for _ in range(BATCH)])
        return
    solver = last["solver"]
    for k in WIDTHS:
        if bench.wants(f"kept{k}"):
            b = bench.rhs[k]
            if k > 1:
                bench.check(solver(b), b, f"{variant}, {k} columns", data=last["data"])
            bench.time(f"kept{k}", lambda _: solver(b))


def unavailable(package, error):
    print(json.dumps({"unavailable": f"{package} not importable ({error})"}), flush=True)


def run_sksparse(bench: Bench):
    try:
        from sksparse.cholmod import cholesky
    except ImportError as e:
        unavailable("scikit-sparse", e)
        return
    if not bench.spd:
        return
    b1 = bench.rhs[1]
    factor = cholesky(bench.a)
    bench.check(factor(b1), b1, "scikit-sparse")
    if bench.wants("cold"):
        bench.time("cold", lambda a: cholesky(a)(b1), lambda i: bench.fresh_matrix())
    if bench.wants("refactor"):
        def refactor(a):
            factor.cholesky_inplace(a)
            return factor(b1)
        bench.time("refactor", refactor, lambda i: bench.fresh_matrix())
    if bench.wants(f"batch{BATCH}"):
        def batch(mats):
            for a in mats:
                factor.cholesky_inplace(a)
                factor(b1)
        bench.time(f"batch{BATCH}", batch, lambda i: [bench.fresh_matrix() for _ in range(BATCH)])
    factor.cholesky_inplace(bench.a)  # back to the matrix the kept solves are checked against
    for k in WIDTHS:
        if bench.wants(f"kept{k}"):
            b = bench.rhs[k]
            bench.check(factor(b), b, f"scikit-sparse, {k} columns")
            bench.time(f"kept{k}", lambda _: factor(b))


def run_pypardiso(bench: Bench):
    try:
        import pypardiso
    except ImportError as e:
        unavailable("pypardiso", e)
        return
    b1 = bench.rhs[1]
    csr = lambda a: a.tocsr()  # noqa: E731  (pypardiso's spsolve converts CSC itself, untimed here)
    a0 = csr(bench.a)
    solver = pypardiso.PyPardisoSolver()
    bench.check(pypardiso.spsolve(a0, b1, solver=solver), b1, "pypardiso")
    if bench.wants("cold"):
        def forget(i):
            # Drops the analysis and the factor, as a new solver would start.
            solver.free_memory(everything=True)
            return csr(bench.fresh_matrix())
        bench.time("cold", lambda a: pypardiso.spsolve(a, b1, solver=solver), forget)
    if bench.wants("refactor"):
        # A new matrix makes pypardiso analyse and factorize again (phase 12).
        bench.time("refactor", lambda a: pypardiso.spsolve(a, b1, solver=solver),
                   lambda i: csr(bench.fresh_matrix()))
    if bench.wants(f"batch{BATCH}"):
        bench.time(
            f"batch{BATCH}", lambda mats: [pypardiso.spsolve(a, b1, solver=solver) for a in mats],
            lambda i: [csr(bench.fresh_matrix()) for _ in range(BATCH)])
    pypardiso.spsolve(a0, b1, solver=solver)
    for k in WIDTHS:
        if bench.wants(f"warm{k}"):
            # The same matrix again: pypardiso compares it with the one it
            # factorized and only solves (phase 33).
            b = bench.rhs[k]
            bench.check(pypardiso.spsolve(a0, b, solver=solver), b, f"pypardiso, {k} columns")
            bench.time(f"warm{k}", lambda _: pypardiso.spsolve(a0, b, solver=solver))


# --------------------------------------------------------------------------- dense JAX

def run_dense(bench: Bench):
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import jax.scipy.linalg as jsl

    block = jax.block_until_ready
    dense = lambda data: jax.device_put(  # noqa: E731
        sp.csc_matrix((data, bench.a.indices, bench.a.indptr), shape=bench.a.shape).toarray())
    a0 = dense(bench.a.data)
    b_dev = {k: jax.device_put(b) for k, b in bench.rhs.items()}
    b1 = b_dev[1]
    if bench.spd:
        factor = jax.jit(jnp.linalg.cholesky)
        kept_solve = jax.jit(lambda c, b: jsl.cho_solve((c, True), b))
        factor_solve = jax.jit(lambda a, b: jsl.cho_solve((jnp.linalg.cholesky(a), True), b))
    else:
        factor = jax.jit(jsl.lu_factor)
        kept_solve = jax.jit(lambda f, b: jsl.lu_solve(f, b))
        factor_solve = jax.jit(jnp.linalg.solve)
    bench.check(block(factor_solve(a0, b1)), bench.rhs[1], "dense solve")
    if bench.wants("cold"):
        bench.time("cold", lambda a: block(factor_solve(a, b1)), lambda i: dense(bench.fresh()))
    if bench.wants(f"batch{BATCH}") and bench.n <= 128:  # eight dense factorizations grow fast
        jbatch = jax.jit(jax.vmap(factor_solve, in_axes=(0, None)))
        fresh_batch = lambda i: jnp.stack([dense(bench.fresh()) for _ in range(BATCH)])  # noqa
        block(jbatch(fresh_batch(0), b1))
        bench.time(f"batch{BATCH}", lambda m: block(jbatch(m, b1)), fresh_batch)
    kept = block(factor(a0))
    for k in WIDTHS:
        if bench.wants(f"kept{k}"):
            x = block(kept_solve(kept, b_dev[k]))
            bench.check(x, bench.rhs[k], f"dense kept solve, {k} columns")
            bench.time(f"kept{k}", lambda _: block(kept_solve(kept, b_dev[k])))
    if bench.spd and bench.wants("selinv"):
        inv = jax.jit(jnp.linalg.inv)
        block(inv(a0))
        bench.time("selinv", lambda _: block(inv(a0)))
    if bench.spd and bench.wants("grad_logdet"):
        grad = jax.jit(jax.grad(lambda a: jnp.linalg.slogdet(a)[1]))
        block(grad(a0))
        bench.time("grad_logdet", lambda a: block(grad(a)), lambda i: dense(bench.fresh()))


SYSTEMS = {
    "corvane-cholmod": lambda b: run_corvane(b, "cholmod"),
    "corvane-klu": lambda b: run_corvane(b, "klu"),
    "corvane-umfpack": lambda b: run_corvane(b, "umfpack"),
    "scipy-spsolve": lambda b: run_scipy(b, "spsolve"),
    "scipy-splu": lambda b: run_scipy(b, "splu"),
    "scipy-factorized": lambda b: run_scipy(b, "factorized"),
    "scipy-splu-spd": lambda b: run_scipy(b, "splu-spd"),
    "sksparse": run_sksparse,
    "pypardiso": run_pypardiso,
    "jax-dense": run_dense,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("system", choices=sorted(SYSTEMS))
    parser.add_argument("matrix")
    parser.add_argument("--spd", type=int, default=0)
    parser.add_argument("--ops", required=True)
    parser.add_argument("--budget-ms", type=float, default=1500.0)
    parser.add_argument("--min-reps", type=int, default=3)
    parser.add_argument("--max-reps", type=int, default=200)
    parser.add_argument("--single-ms", type=float, default=6000.0)
    args = parser.parse_args()
    SYSTEMS[args.system](Bench(args))


if __name__ == "__main__":
    main()
