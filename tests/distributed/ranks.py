"""The distributed cases, run on every rank under mpirun by tests/test_distributed.py.

Each case runs on every rank; its outcome (or its exception) goes into this
rank's report, a JSON file in the directory given as argv[1], written after
every case so that a rank that hangs still shows where."""

from __future__ import annotations

import json
import os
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
