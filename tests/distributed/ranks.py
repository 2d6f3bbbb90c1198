"""The distributed cases, run on every rank under mpirun by tests/test_distributed.py.

Each case runs on every rank; its outcome (or its exception) goes into this
rank's report, a JSON file in the directory given as argv[1], written after
every case so that a rank that hangs still shows where."""

from __future__ import annotations

import glob
import json
import os
import re
import shutil
import sys
import time
import traceback

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402
import corvane.distributed as cd  # noqa: E402
from corvane.distributed import MPI  # noqa: E402

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
report = {"rank": rank, "cases": {}}
out_dir = sys.argv[1]


def save():
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(report, f)


def case(fn):
    name = fn.__name__
    report["cases"][name] = {"status": "running"}
    save()
    start = time.monotonic()
    try:
        fn()
        report["cases"][name] = {"status": "ok"}
    except Exception as e:  # reported, then the next case runs on every rank
        report["cases"][name] = {"status": "failed", "error": f"{type(e).__name__}: {e}",
                                 "trace": traceback.format_exc()}
    report["cases"][name]["seconds"] = time.monotonic() - start
    save()
    return fn


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def close(got, want, what, rtol=1e-9, atol=1e-11):
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape or not np.allclose(got, want, rtol=rtol, atol=atol):
        err = np.max(np.abs(got - want)) if got.shape == want.shape else "shape"
        raise AssertionError(f"{what}: got {got!r} want {want!r} (max error {err})")


def expect_raise(fn, text):
    try:
        jax.block_until_ready(fn())
    except jax.errors.JaxRuntimeError as e:
        check(str(e).endswith(text), f"message {str(e)!r} does not end with {text!r}")
        return str(e)
    raise AssertionError(f"no error; expected {text!r}")


def same_on_all_ranks(value, what):
    values = comm.allgather(value)
    check(all(v == values[0] for v in values), f"{what} differs between ranks: {values}")


def spd(n, seed):
    rng = np.random.default_rng(seed)
    b = sp.random(n, n, density=0.15, random_state=rng, format="csr")
    s = b + b.T
    return (s + sp.diags(np.asarray(abs(s).sum(axis=1)).ravel() + 1.0)).tocsr()


def general(n, seed):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=0.15, random_state=rng, format="csr")
    return (a + sp.diags(rng.uniform(1.0, 2.0, n) * (1 + abs(a).sum(axis=1).A.ravel()))).tocsr()


def split(matrix, seed, empty_rank=None):
    """This rank's share of the matrix's entries, split at random between the
    ranks; the first entry is split in two across ranks 0 and 1, and
    `empty_rank` gets no entries at all. Every rank draws the same split."""
    m = sp.coo_matrix(matrix)
    rows, cols, vals = m.row.astype(np.int32), m.col.astype(np.int32), m.data.copy()
    rng = np.random.default_rng(seed)
    owner = rng.integers(0, size, len(vals))
    if empty_rank is not None:
        owner[owner == empty_rank] = (empty_rank + 1) % size
    # Entry 0 is split across two ranks: each holds a part of its value.
    parts = [(rows, cols, np.where(np.arange(len(vals)) == 0, 0.25 * vals, vals), owner)]
    if empty_rank is None:
        owner[0] = 0
        extra = (rows[:1], cols[:1], 0.75 * vals[:1], np.array([1]))
    else:
        owner[0] = (empty_rank + 1) % size
        extra = (rows[:1], cols[:1], 0.75 * vals[:1], owner[:1])
    r = np.concatenate([parts[0][0], extra[0]])
    c = np.concatenate([parts[0][1], extra[1]])
    v = np.concatenate([parts[0][2], extra[2]])
    o = np.concatenate([parts[0][3], extra[3]])
    mine = o == rank
    return r[mine], c[mine], v[mine]


def dense_from(shares, n, symmetric_upper):
    """The matrix the shares stand for, as a differentiable function of their values."""
    def build(values_list):
        a = jnp.zeros((n, n))
        for (rows, cols, _), values in zip(shares, values_list):
            a = a.at[rows, cols].add(values)
        if symmetric_upper:
            a = jnp.triu(a) + jnp.triu(a, 1).T
        return a
    return build


N = 24
B = np.random.default_rng(7).normal(size=(N, 2))
WEIGHTS = np.random.default_rng(8).normal(size=(N, 2))


def run_split_case(kind, empty_rank):
    a = spd(N, 3) if kind == "chol" else general(N, 4)
    if kind == "chol":
        a = sp.triu(a).tocsr()
    rows, cols, vals = split(a, seed=11 + (empty_rank or 0), empty_rank=empty_rank)
    if empty_rank == rank:
        check(len(vals) == 0, "the empty rank holds entries")
    mod = cd.cholesky if kind == "chol" else cd.lu
    logdet = cd.cholesky.logdet if kind == "chol" else cd.lu.logabsdet
    t = corvane.Triplets(rows, cols, vals, N)

    @jax.jit
    def loss(values, b):
        tt = t._replace(values=values)
        x = mod.solve(tt, b)
        return jnp.sum(jnp.sin(x) * WEIGHTS) + 0.5 * logdet(tt), x, logdet(tt)

    values, b = jnp.asarray(vals), jnp.asarray(B)
    _, x, ld = loss(values, b)
    grads = jax.jit(jax.grad(lambda v, bb: loss(v, bb)[0], argnums=(0, 1)))(values, b)
    shares = comm.gather((rows, cols, vals), root=0)
    g_values = comm.gather(np.asarray(grads[0]), root=0)
    same_on_all_ranks(np.asarray(x).tobytes(), "x")
    same_on_all_ranks(float(ld), "the log-determinant")
    same_on_all_ranks(np.asarray(grads[1]).tobytes(), "the gradient in b")
    if rank != 0:
        return
    build = dense_from(shares, N, kind == "chol")
    dense = np.asarray(build([s[2] for s in shares]))
    close(x, np.linalg.solve(dense, B), "x")
    close(ld, np.linalg.slogdet(dense)[1], "log det")

    def ref(values_list, b):
        d = build(values_list)
        xx = jnp.linalg.solve(d, b)
        return jnp.sum(jnp.sin(xx) * WEIGHTS) + 0.5 * jnp.linalg.slogdet(d)[1]

    want_v, want_b = jax.grad(ref, argnums=(0, 1))([jnp.asarray(s[2]) for s in shares],
                                                   jnp.asarray(B))
    close(grads[1], want_b, "gradient in b")
    for r in range(size):
        close(g_values[r], want_v[r], f"gradient in rank {r}'s values")


@case
def cholesky_random_split():
    run_split_case("chol", None)


@case
def cholesky_with_an_empty_rank():
    run_split_case("chol", 1)


@case
def lu_random_split():
    run_split_case("lu", None)


@case
def lu_with_an_empty_rank():
    run_split_case("lu", 0)


def laplacian_share(k=6):
    """Rows of a k x k 2D Laplacian split by block between the ranks (rank r
    holds the rows of its block), as Triplets."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = (sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))).tocoo()
    n = k * k
    mine = (a.row * size) // n == rank
    return (a.row[mine].astype(np.int32), a.col[mine].astype(np.int32), a.data[mine].copy(),
            n), a.tocsr()


@case
def vmap_over_b_is_extra_columns():
    (rows, cols, vals, n), a = laplacian_share()
    t = corvane.Triplets(rows, cols, vals, n)
    bs = np.random.default_rng(1).normal(size=(3, n))
    got = jax.jit(jax.vmap(lambda b: cd.lu.solve(t, b)))(bs)
    close(got, np.linalg.solve(a.toarray(), bs.T).T, "vmapped solve")


@case
def complex_b_of_a_real_matrix():
    """Real and imaginary parts through one real collective solve (Cholesky,
    LU with trans "H", kept factors), and b's gradient as dense JAX gives it."""
    (rows, cols, vals, n), a = laplacian_share()
    t = corvane.Triplets(rows, cols, vals, n)
    rng = np.random.default_rng(2)
    b = rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2))
    upper = sp.coo_matrix(np.triu(a.toarray(), 1) * 0.5)
    dense = a.toarray() + upper.toarray()  # a nonsymmetric real matrix
    mine = (upper.row * size) // n == rank
    g = corvane.Triplets(np.concatenate([rows, upper.row[mine].astype(np.int32)]),
                         np.concatenate([cols, upper.col[mine].astype(np.int32)]),
                         np.concatenate([vals, upper.data[mine]]), n)
    close(cd.cholesky.solve(t, b), np.linalg.solve(a.toarray(), b), "Cholesky solve")
    close(cd.lu.solve(g, b, trans="H"), np.linalg.solve(dense.T, b), "LU solve, trans H")
    close(cd.lu.factor(g).solve(b[:, 0]), np.linalg.solve(dense, b[:, 0]), "kept LU factor")
    close(cd.cholesky.factor(t).solve(b), np.linalg.solve(a.toarray(), b), "kept Cholesky factor")
    w = rng.normal(size=(n, 2))
    loss = lambda solve: lambda b: jnp.sum(jnp.abs(solve(b)) ** 2 * w)
    close(jax.grad(loss(lambda b: cd.lu.solve(g, b)))(jnp.asarray(b)),
          jax.grad(loss(lambda b: jnp.linalg.solve(dense, b)))(jnp.asarray(b)), "b's gradient")


def helmholtz(k=6):
    """A complex-shifted Helmholtz operator with a convection term on a k x k
    grid: complex, and neither symmetric nor Hermitian, so A, Aᵀ and Aᴴ differ."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    c = sp.diags([-0.3, 0.3], [-1, 1], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(i, t) + sp.kron(t, i) + sp.kron(i, c)
            - (0.8 + 0.4j) * sp.identity(k * k)).tocsr()


def hermitian_pd(n, seed):
    """An SPD real part and an antisymmetric imaginary part (so Hermitian),
    positive definite by diagonal dominance."""
    rng = np.random.default_rng(seed)
    w = sp.random(n, n, density=0.15, random_state=rng, format="csr")
    w = w - w.T
    return (spd(n, seed) + 1j * w + sp.diags(np.asarray(abs(w).sum(axis=1)).ravel())).tocsr()


def complex_dense_from(shares, n, hermitian_upper):
    """The complex matrix the shares stand for, as a differentiable function
    of their values: a Hermitian one from its upper triangle, the entries
    below the diagonal the conjugates of those above."""
    def build(values_list):
        a = jnp.zeros((n, n), jnp.complex128)
        for (rows, cols, _), values in zip(shares, values_list):
            a = a.at[rows, cols].add(values)
        if hermitian_upper:
            a = jnp.triu(a) + jnp.conj(jnp.triu(a, 1)).T
        return a
    return build


OPS = {"N": lambda a: a, "T": lambda a: a.T, "H": lambda a: a.conj().T}


@case
def complex_values_against_numpy():
    """Complex LU (every trans) and Hermitian Cholesky (given by either
    triangle), their log-determinants, and kept factors, split at random."""
    rng = np.random.default_rng(5)
    b = rng.normal(size=(36, 2)) + 1j * rng.normal(size=(36, 2))
    a = helmholtz()
    dense = a.toarray()
    t = corvane.Triplets(*split(a, seed=21), 36)
    for trans, op in OPS.items():
        close(cd.lu.solve(t, b, trans=trans), np.linalg.solve(op(dense), b), f"LU trans {trans}")
    x = cd.lu.solve(t, b[:, 0].real)
    check(x.dtype == np.complex128, f"a real b gives {x.dtype}")
    close(x, np.linalg.solve(dense, b[:, 0].real), "LU with a real b")
    sign, logabs = np.linalg.slogdet(dense)
    got = cd.lu.slogdet(t)
    close(got, [sign, logabs], "LU slogdet")
    check(cd.lu.logabsdet(t).dtype == np.float64, "log |det A| is not real")
    f = cd.lu.factor(t)
    for trans, op in OPS.items():
        close(f.solve(b, trans=trans), np.linalg.solve(op(dense), b), f"kept LU, trans {trans}")
    close(f.slogdet(), [sign, logabs], "kept LU slogdet")
    # Complex factors are kept apart from real ones: the token names no real factor.
    as_real = cd.DistributedFactor(f.token, 36, f.comm, "lu")
    expect_raise(as_real.slogdet, f"factor token {int(f.token[0])} names no kept factor of this "
                                  "communicator (made on another one, evicted or cleared)")

    h = hermitian_pd(36, 6)
    dense = h.toarray()
    want = np.linalg.solve(dense, b)
    logdet = np.linalg.slogdet(dense)[1]
    for name, triangle in (("upper", sp.triu(h)), ("lower", sp.tril(h))):
        th = corvane.Triplets(*split(triangle, seed=22), 36)
        close(cd.cholesky.solve(th, b), want, f"Hermitian solve from the {name} triangle")
        got = cd.cholesky.logdet(th)
        check(got.dtype == np.float64, f"a Hermitian log-determinant of dtype {got.dtype}")
        close(got, logdet, f"Hermitian logdet from the {name} triangle")
    f = cd.cholesky.factor(th)
    for trans, op in OPS.items():
        close(f.solve(b, trans=trans), np.linalg.solve(op(dense), b), f"kept Hermitian, {trans}")
    close(f.slogdet(), [1.0, logdet], "kept Hermitian slogdet")
    # One negative eigenvalue: the determinant is negative. (A Hermitian
    # matrix is factored as a general one; its determinant's sign is what
    # tells it is not positive definite.)
    first = (th.rows == 0) & (th.cols == 0)
    indefinite = th._replace(values=np.where(first, -1e3, th.values))
    text = expect_raise(lambda: cd.cholesky.logdet(indefinite),
                        "INTERNAL: corvane(mumps): matrix is not positive definite")
    same_on_all_ranks(text, "the message")


@case
def complex_gradients_match_dense_jax():
    """Reverse-mode gradients in the values (each rank its own) and in b, for
    complex LU (each trans, and the sign of the determinant) and Hermitian
    Cholesky, against dense JAX on the matrix built from the same values."""
    rng = np.random.default_rng(9)
    b = jnp.asarray(rng.normal(size=(36, 2)) + 1j * rng.normal(size=(36, 2)))
    w = jnp.asarray(rng.normal(size=(36, 2)))
    cases = [("lu", trans, sp.coo_matrix(helmholtz()), 23) for trans in OPS] + [
        ("chol", "N", sp.coo_matrix(sp.triu(hermitian_pd(36, 7))), 24)]
    for kind, trans, a, seed in cases:
        rows, cols, vals = split(a, seed=seed)
        t = corvane.Triplets(rows, cols, vals, 36)

        def loss(solve, slogdet):
            def f(values, b):
                x = solve(values, b)
                sign, logabs = slogdet(values)
                return (jnp.sum(jnp.abs(x) ** 2 * w) + 0.5 * jnp.real(logabs)
                        + jnp.real(sign * (0.3 - 0.2j)))
            return f

        if kind == "lu":
            ours = loss(lambda v, b: cd.lu.solve(t._replace(values=v), b, trans=trans),
                        lambda v: cd.lu.slogdet(t._replace(values=v)))
        else:
            ours = loss(lambda v, b: cd.cholesky.solve(t._replace(values=v), b),
                        lambda v: (1.0, cd.cholesky.logdet(t._replace(values=v))))
        got = jax.jit(jax.grad(ours, argnums=(0, 1)))(jnp.asarray(vals), b)
        g_values = comm.gather(np.asarray(got[0]), root=0)
        shares = comm.gather((rows, cols, vals), root=0)
        same_on_all_ranks(np.asarray(got[1]).tobytes(), "the gradient in b")
        if rank != 0:
            continue
        build = complex_dense_from(shares, 36, kind == "chol")

        def dense(values_list, b):
            m = build(values_list)
            # A Hermitian determinant's sign is 1, not a function of the values.
            slogdet = ((lambda _: (1.0, jnp.linalg.slogdet(m)[1])) if kind == "chol"
                       else (lambda _: jnp.linalg.slogdet(m)))
            return loss(lambda _, b: jnp.linalg.solve(OPS[trans](m), b), slogdet)(None, b)

        want_v, want_b = jax.grad(dense, argnums=(0, 1))([jnp.asarray(s[2]) for s in shares], b)
        close(got[1], want_b, f"{kind} {trans}: gradient in b")
        for r in range(size):
            close(g_values[r], want_v[r], f"{kind} {trans}: gradient in rank {r}'s values")


@case
def complex_kept_factor_gradients_in_b():
    """A kept factor's solve, differentiated in b, for each trans (Aᴴ's
    transpose is conj(A), solved as conj(A⁻¹ conj(·)))."""
    a = helmholtz()
    t = corvane.Triplets(*split(a, seed=25), 36)
    f = cd.lu.factor(t)
    rng = np.random.default_rng(10)
    b = jnp.asarray(rng.normal(size=(36,)) + 1j * rng.normal(size=(36,)))
    w = jnp.asarray(rng.normal(size=(36,)))
    for trans, op in OPS.items():
        d = jnp.asarray(op(a.toarray()))
        got = jax.grad(lambda b: jnp.sum(jnp.abs(f.solve(b, trans=trans)) ** 2 * w))(b)
        want = jax.grad(lambda b: jnp.sum(jnp.abs(jnp.linalg.solve(d, b)) ** 2 * w))(b)
        close(got, want, f"trans {trans}")


@case
def repeated_calls_reuse_the_analysis():
    cd.clear_cache()
    (rows, cols, vals, n), a = laplacian_share(7)
    b = np.ones(n)
    solve = jax.jit(lambda v: cd.cholesky.solve(corvane.Triplets(rows, cols, v, n), b))
    analyses, factorizations = cd.analysis_count(), cd.factorization_count()
    for scale in (1.0, 2.0, 2.0, 3.0):
        close(solve(vals * scale), np.linalg.solve(a.toarray() * scale, b), f"scale {scale}")
    # One analysis for the pattern; a factorization per new value set.
    check(cd.analysis_count() - analyses == 1, f"{cd.analysis_count() - analyses} analyses")
    check(cd.factorization_count() - factorizations == 3,
          f"{cd.factorization_count() - factorizations} factorizations")


@case
def kept_factors_reuse_the_cached_analysis():
    cd.clear_cache()
    (rows, cols, vals, n), a = laplacian_share(7)
    b = np.arange(n, dtype=float)
    t = lambda scale: corvane.Triplets(rows, cols, vals * scale, n)  # noqa: E731
    analyses, factorizations = cd.analysis_count(), cd.factorization_count()
    # A pattern first met by factor: analysed once, for every later factor too.
    kept = {s: cd.cholesky.factor(t(s)) for s in (1.0, 2.0, 3.0)}
    check(cd.analysis_count() - analyses == 1, f"{cd.analysis_count() - analyses} analyses")
    check(cd.factorization_count() - factorizations == 3,
          f"{cd.factorization_count() - factorizations} factorizations")
    # The cached factor of these values becomes the kept one, not refactorized...
    close(cd.cholesky.logdet(t(4.0)), np.linalg.slogdet(4.0 * a.toarray())[1], "logdet")
    factorizations = cd.factorization_count()
    kept[4.0] = cd.cholesky.factor(t(4.0))
    check(cd.factorization_count() == factorizations, "the cached factor was refactorized")
    # ...and the cache keeps the analysis, while every kept factor keeps its own values.
    close(cd.cholesky.solve(t(5.0), b), np.linalg.solve(5.0 * a.toarray(), b), "cached solve")
    for s, f in kept.items():
        close(f.solve(b), np.linalg.solve(s * a.toarray(), b), f"kept factor of scale {s}")
        close(f.slogdet()[1], np.linalg.slogdet(s * a.toarray())[1], f"kept logdet, scale {s}")
    check(cd.analysis_count() - analyses == 1, f"{cd.analysis_count() - analyses} analyses")


@case
def kept_factors_analyse_anew_when_one_rank_loses_its_saved_analysis():
    cd.clear_cache()
    (rows, cols, vals, n), a = laplacian_share(6)
    b = np.arange(n, dtype=float)
    t = lambda scale: corvane.Triplets(rows, cols, vals * scale, n)  # noqa: E731
    kept = {1.0: cd.lu.factor(t(1.0))}
    analyses = cd.analysis_count()
    # This process's saved analyses: one folder per communicator.
    [folder] = glob.glob(os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                      f"corvane-mumps-{os.getpid()}-*", f"c{comm.py2f()}"))
    if rank == 1:
        shutil.rmtree(folder)
        with open(folder, "w"):  # and no folder can be made there any more
            pass
    try:
        # The restore fails on rank 1, so on both: the cached instance itself
        # is factored and kept, and the pattern leaves the cache.
        kept[2.0] = cd.lu.factor(t(2.0))
        # Analysed anew; saving fails on rank 1, so nothing is saved anywhere.
        kept[3.0] = cd.lu.factor(t(3.0))
        (r2, c2, v2, n2), a2 = laplacian_share(5)
        kept2 = [cd.lu.factor((r2, c2, v2 * s, n2)) for s in (1.0, 2.0)]
    finally:
        if rank == 1:
            os.remove(folder)
    check(cd.analysis_count() - analyses == 3, f"{cd.analysis_count() - analyses} analyses")
    for s, f in kept.items():
        close(f.solve(b), np.linalg.solve(s * a.toarray(), b), f"kept factor of scale {s}")
    for s, f in zip((1.0, 2.0), kept2):
        close(f.slogdet(), np.linalg.slogdet(s * a2.toarray()), f"second pattern, scale {s}")
    cd.clear_cache()


@case
def orderings_are_chosen_alike_on_every_rank():
    (rows, cols, vals, n), a = laplacian_share(6)
    want = np.linalg.slogdet(a.toarray())[1]
    try:
        for name in ("amd", "pord", "qamd", "metis"):
            cd.set_ordering(name)
            cd.clear_cache()
            close(cd.cholesky.logdet((rows, cols, vals, n)), want, f"logdet ordered by {name}")
            ran = cd.factor_stats()["ordering"]
            # Debian's MUMPS has no METIS: MUMPS orders with another of its own.
            check(ran == name or name == "metis", f"{name} asked, {ran} ran")
        cd.set_ordering("ptscotch")
        cd.clear_cache()
        expect_raise(lambda: cd.cholesky.logdet((rows, cols, vals, n)),
                     "corvane(mumps): MUMPS analysis failed: this MUMPS has no parallel ordering "
                     "(PT-Scotch or ParMETIS) (INFOG(1)=-38)")
        cd.set_ordering("amd" if rank == 0 else "pord")
        expect_raise(lambda: cd.lu.solve((rows, cols, vals, n), np.ones(n)),
                     "corvane(mumps): processes disagree on the ordering (set_ordering) (0 to 4)")
    finally:
        cd.set_ordering("auto")
        cd.clear_cache()
    try:
        cd.set_ordering("colamd")
    except ValueError as e:
        check(str(e).startswith("corvane.distributed.set_ordering: name must be one of 'auto'"),
              str(e))
    else:
        raise AssertionError("no error for an unknown ordering")


@case
def index_out_of_range_on_one_rank_fails_everywhere():
    (rows, cols, vals, n), _ = laplacian_share()
    if rank == 1:
        rows = rows.copy()
        rows[-1] = n + 5
    text = expect_raise(lambda: cd.lu.solve((rows, cols, vals, n), np.ones(n)),
                        f"corvane(mumps): rank 1: COO index out of range for matrix dimension "
                        f"{n} (entry {len(rows) - 1}: row {n + 5}, column {cols[-1]})"
                        if rank == 1 else "")
    same_on_all_ranks(text, "the message")
    check(text.startswith("INVALID_ARGUMENT: corvane(mumps): rank 1: COO index out of range"),
          text)


@case
def singular_and_indefinite_matrices_fail_everywhere():
    (rows, cols, vals, n), _ = laplacian_share()
    # The Laplacian with its diagonal lowered by 4 is singular only by
    # accident; a zero row is singular for sure: drop row 0's entries.
    keep = rows != 0
    singular = (rows[keep], cols[keep], vals[keep], n)
    text = expect_raise(lambda: cd.lu.logabsdet(singular),
                        "INTERNAL: corvane(mumps): matrix is singular")
    same_on_all_ranks(text, "the message")
    indefinite = (rows, cols, np.where(rows == cols, -vals, vals), n)
    text = expect_raise(lambda: cd.cholesky.solve(indefinite, np.ones(n)),
                        "INTERNAL: corvane(mumps): matrix is not positive definite")
    same_on_all_ranks(text, "the message")


def delayed(x, heavy: bool):
    """x, computed after a long chain of work when `heavy` (a rank's choice),
    so that the ops waiting for it become ready late on that rank only."""
    m = jnp.full((160, 160), 1e-3)

    def step(_, v):
        return v + 0.0 * jnp.sum(m @ m @ m)

    return jax.lax.fori_loop(0, 300 if heavy else 1, step, x)


@case
def two_calls_in_one_jitted_function_keep_their_order():
    # Independent calls on matrices of different sizes, each held very
    # differently by the ranks, and each one's input made ready late on a
    # different rank. Run as soon as their inputs are ready, the ranks would
    # take them in opposite orders and disagree on n (or wait for each other).
    (r1, c1, v1, n1), a1 = laplacian_share(5)
    # Rank 0 holds all of the second matrix but half of its first diagonal
    # entry, which is rank 1's only entry.
    a2 = sp.coo_matrix(laplacian_share(9)[1])
    n2 = a2.shape[0]
    first = (a2.row == 0) & (a2.col == 0)
    v_all = np.where(first, 0.5 * a2.data, a2.data)
    if rank == 0:
        r2, c2, v2 = a2.row.astype(np.int32), a2.col.astype(np.int32), v_all
    else:
        r2, c2, v2 = np.zeros(1, np.int32), np.zeros(1, np.int32), 0.5 * a2.data[first]
    a2 = a2.toarray()

    @jax.jit
    def calls(b1, values2):
        x1 = cd.lu.solve((r1, c1, v1, n1), delayed(b1, heavy=rank == 0))
        ld2 = cd.lu.logabsdet((r2, c2, delayed(values2, heavy=rank == 1), n2))
        y1 = cd.cholesky.solve((r1, c1, v1, n1), b1)
        return x1, ld2, y1

    x1, ld2, y1 = calls(np.ones(n1), v2)
    close(x1, np.linalg.solve(a1.toarray(), np.ones(n1)), "first call")
    close(ld2, np.linalg.slogdet(a2)[1], "second call")
    close(y1, x1, "third call")


@case
def backward_calls_of_kept_factors_keep_their_order():
    # Two kept factors' transposed solves, each one's cotangent made ready
    # late on a different rank: run as soon as their inputs are ready, the
    # ranks would take them in opposite orders.
    (s1, a1), (s2, a2) = laplacian_share(5), laplacian_share(9)
    f, g = cd.lu.factor(s1), cd.lu.factor(s2)
    b1, b2 = np.ones(s1[3]), np.arange(s2[3], dtype=float)

    def grads(b1, b2):
        def loss(b1, b2):
            x, y = f.solve(b1), g.solve(b2, trans=True)
            return (jnp.sum(delayed(x, heavy=rank == 0) ** 2) +
                    jnp.sum(delayed(y, heavy=rank == 1) ** 2))
        return jax.grad(loss, argnums=(0, 1))(b1, b2)

    a1, a2 = a1.toarray(), a2.toarray()
    want1 = lambda b: np.linalg.solve(a1.T, 2 * np.linalg.solve(a1, b))  # noqa: E731
    want2 = lambda b: np.linalg.solve(a2, 2 * np.linalg.solve(a2.T, b))  # noqa: E731
    g1, g2 = jax.jit(grads)(b1, b2)
    close(g1, want1(b1), "first factor's gradient")
    close(g2, want2(b2), "second factor's gradient")
    # The same over a batch of right-hand sides (columns of each solve).
    g1, g2 = jax.jit(jax.vmap(grads))(np.stack([b1, 2 * b1]), np.stack([b2, -b2]))
    close(g1, np.stack([want1(b1), want1(2 * b1)]), "first factor's gradients, batched")
    close(g2, np.stack([want2(b2), want2(-b2)]), "second factor's gradients, batched")


@case
def clearing_waits_for_calls_already_dispatched():
    # The solve is dispatched and still computing its b on rank 0 (only) when
    # the cache is cleared: a clear that ran at once would come before the
    # solve on rank 0 and after it on rank 1.
    (rows, cols, vals, n), a = laplacian_share(6)
    b = np.ones(n)
    x = jax.jit(lambda b: cd.lu.solve((rows, cols, vals, n), delayed(b, heavy=rank == 0)))(b)
    cd.clear_cache()
    close(x, np.linalg.solve(a.toarray(), b), "the solve dispatched before the clear")


@case
def kept_factors_are_bound_to_their_communicator():
    (rows, cols, vals, n), a = laplacian_share()
    f = cd.lu.factor((rows, cols, vals * 2.0, n))
    b = np.arange(n, dtype=float)
    close(f.solve(b), np.linalg.solve(2.0 * a.toarray(), b), "kept solve")
    close(f.solve(b, trans=True), np.linalg.solve(2.0 * a.toarray().T, b), "kept solve, A^T")
    close(f.slogdet(), np.linalg.slogdet(2.0 * a.toarray()), "kept slogdet")
    g = jax.grad(lambda bb: jnp.sum(f.solve(bb) ** 2))(b)
    x = np.linalg.solve(2.0 * a.toarray(), b)
    close(g, np.linalg.solve(2.0 * a.toarray().T, 2 * x), "gradient in b of a kept solve")
    other = cd.DistributedFactor(f.token, n, MPI.COMM_SELF.py2f(), "lu")
    expect_raise(lambda: other.solve(b),
                 f"corvane(mumps): factor token {int(f.token[0])} names no kept factor of this "
                 "communicator (made on another one, evicted or cleared)")


@case
def b_must_be_the_same_on_every_rank():
    (rows, cols, vals, n), _ = laplacian_share()
    text = expect_raise(lambda: cd.lu.solve((rows, cols, vals, n), np.full(n, 1.0 + rank)),
                        "")
    check("corvane(mumps): processes disagree on b (every process passes the whole b)" in text,
          text)
    same_on_all_ranks(text, "the message")


@case
def shares_of_different_lengths_on_one_rank_fail_everywhere():
    (rows, cols, vals, n), _ = laplacian_share()
    if rank == 0:
        vals = vals[:-1]
    text = expect_raise(lambda: cd.cholesky.logdet((rows, cols, vals, n)),
                        "INVALID_ARGUMENT: corvane(mumps): Ai, Aj, Ax must have the same length")
    same_on_all_ranks(text, "the message")


def laplacian_3d_share(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    a = sp.triu(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) +
                sp.kron(sp.kron(i, i), t)).tocoo()
    n = k ** 3
    mine = (a.row * size) // n == rank
    return (a.row[mine].astype(np.int32), a.col[mine].astype(np.int32), a.data[mine].copy(), n)


@case
def mumps_out_of_memory_on_one_rank_fails_everywhere():
    cd.clear_cache()
    a = laplacian_3d_share(12)
    if rank == 1:
        cd.set_memory_limit(1)
    try:
        text = expect_raise(lambda: cd.cholesky.logdet(a), "")
    finally:
        cd.set_memory_limit(0)
        cd.clear_cache()
    check(text.startswith("INTERNAL: corvane(mumps): MUMPS ran out of memory in factorization"),
          text)
    same_on_all_ranks(text, "the message")



@case
def calls_inside_a_scan_body_follow_the_call_before_it():
    # As above, with the second call in a scan body: the body's call must
    # wait for the call before the loop on every rank, though nothing but the
    # chain connects them, and each one's input is made ready late on a
    # different rank.
    (r1, c1, v1, n1), a1 = laplacian_share(5)
    (r2, c2, v2, n2), a2 = laplacian_share(9)

    @jax.jit
    def calls(b1, values2):
        x1 = cd.lu.solve((r1, c1, v1, n1), delayed(b1, heavy=rank == 0))
        values2 = delayed(values2, heavy=rank == 1)

        def body(total, scale):
            return total + cd.lu.logabsdet((r2, c2, values2 * scale, n2)), None

        return x1, jax.lax.scan(body, 0.0, jnp.array([1.0, 2.0]))[0]

    x1, total = calls(np.ones(n1), v2)
    close(x1, np.linalg.solve(a1.toarray(), np.ones(n1)), "the call before the loop")
    a2 = a2.toarray()
    close(total, np.linalg.slogdet(a2)[1] + np.linalg.slogdet(2 * a2)[1], "the body's calls")


def message_of(fn):
    """The error `fn` raises, without XLA's status prefix."""
    try:
        jax.block_until_ready(fn())
    except (jax.errors.JaxRuntimeError, RuntimeError) as e:
        return re.sub(r"^[A-Z_]+: ", "", str(e))
    raise AssertionError("no error")


def complex_share():
    rows, cols, vals, n = laplacian_share()[0]
    return rows, cols, vals + 0.5j, n


def wrong_b():
    """Rank 1's call raises before it reaches the back end, and is caught:
    rank 1 goes on to its next call."""
    try:
        cd.lu.solve(laplacian_share()[0], np.ones(3))
    except ValueError:
        pass
    return cd.lu.slogdet(laplacian_share()[0])


# What rank 0 and rank 1 do, and the names the message gives their calls.
DIVERGENT = [
    (lambda: cd.lu.solve(laplacian_share()[0], np.ones(36)),
     lambda: cd.lu.slogdet(laplacian_share()[0]), "lu.solve", "lu.slogdet"),
    (lambda: cd.cholesky.solve(laplacian_share()[0], np.ones(36)),
     lambda: cd.cholesky.factor(laplacian_share()[0]).token, "cholesky.solve", "cholesky.factor"),
    (lambda: cd.lu.solve(laplacian_share()[0], np.ones(36)), wrong_b, "lu.solve", "lu.slogdet"),
    (lambda: cd.clear_cache(), lambda: cd.cholesky.logdet(laplacian_share()[0]), "clear_cache",
     "cholesky.logdet"),
    (lambda: cd.lu.solve(complex_share(), np.ones(36)),
     lambda: cd.lu.solve(laplacian_share()[0], np.ones(36)), "lu.solve with complex values",
     "lu.solve"),
]


@case
def different_calls_on_different_ranks_fail_alike_on_every_rank():
    (rows, cols, vals, n), a = laplacian_share()
    want = np.linalg.slogdet(a.toarray())
    for mine in DIVERGENT:
        text = message_of(mine[rank])
        same_on_all_ranks(text, "the message")
        pattern = (r"corvane\(mumps\): processes disagree on the call: rank 0 is in "
                   rf"{re.escape(mine[2])} \(call (\d+)\), rank 1 in {re.escape(mine[3])} "
                   r"\(call \1\)")
        check(re.fullmatch(pattern, text), f"{mine[2]} against {mine[3]}: {text!r}")
        # Neither call happened, and the ranks are in step again.
        close(cd.lu.slogdet((rows, cols, vals, n)), want, "the next call")
