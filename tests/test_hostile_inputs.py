"""Inputs that once gave a wrong number, a hang or a misleading error, through
the public API (eager and under jit) and the handlers: each case must raise
its error (the type and the words that matter) or give the right answer.

A case is (name, run, expected): `run` takes no argument; `expected` is an
(exception type, words) pair, or a callable giving the reference result that
`run`'s result must match."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("fresh_caches")


class Case(NamedTuple):
    name: str
    run: Callable[[], Any]
    expected: Any
    rtol: float = 1e-10


def _check(case: Case) -> None:
    if isinstance(case.expected, tuple):
        error, words = case.expected
        with pytest.raises(error) as info:
            np.asarray(case.run())
        for word in (words,) if isinstance(words, str) else words:
            assert word in str(info.value), f"{word!r} not in {str(info.value)!r}"
    else:
        got = case.run()
        want = case.expected()
        for g, w in zip(*(x if isinstance(x, tuple) else (x,) for x in (got, want))):
            np.testing.assert_allclose(np.asarray(g), np.asarray(w), rtol=case.rtol, atol=0)


# --- indices ------------------------------------------------------------------
# A 4 × 4 SPD matrix as its upper triangle; `_WIDE_ROWS` names row 1 as
# 2**32 + 1, which a plain int32 cast would wrap onto row 1.
_A4 = np.diag([4.0, 5.0, 6.0, 7.0]) + np.diag([1.0, 1.0, 1.0], 1) + np.diag([1.0, 1.0, 1.0], -1)
_R4, _C4 = np.nonzero(np.triu(_A4))
_V4 = _A4[_R4, _C4]
_WIDE_ROWS = np.where(_R4 == 1, 2**32 + 1, _R4).astype(np.int64)
_WIDE_AT = int(np.argmax(_R4 == 1))


def _chol_logdet(rows, cols, values, n, jit=False, **kw):
    from corvane import Triplets, cholesky
    run = lambda t: cholesky.logdet(t, **kw)
    t = Triplets(jnp.asarray(rows), jnp.asarray(cols), jnp.asarray(values), n)
    return jax.jit(run)(t) if jit else run(t)


def _range_words(k, row, col, n):
    return f"index out of range: entry {k} is at row {row}, column {col}, outside the {n} × {n} matrix"


INDICES: list[Case] = [
    Case("int64 index beyond int32, eager",
         lambda: _chol_logdet(_WIDE_ROWS, _C4, _V4, 4),
         (ValueError, _range_words(_WIDE_AT, 2**32 + 1, _C4[_WIDE_AT], 4))),
    Case("int64 index beyond int32, traced under jit",
         lambda: _chol_logdet(_WIDE_ROWS, _C4, _V4, 4, jit=True),
         (jax.errors.JaxRuntimeError, "corvane: COO index out of range for matrix dimension 4")),
    Case("int64 index beyond int32, LU, eager",
         lambda: __import__("corvane").lu.solve(
             (_WIDE_ROWS, _C4, _V4, 4), np.ones(4)),
         (ValueError, "corvane.lu.solve: " + _range_words(_WIDE_AT, 2**32 + 1, _C4[_WIDE_AT], 4))),
    Case("int64 indices in range, traced under jit",
         lambda: _chol_logdet(_R4.astype(np.int64), _C4.astype(np.int64), _V4, 4, jit=True),
         lambda: np.linalg.slogdet(_A4)[1]),
    Case("negative int32 index named with its entry",
         lambda: _chol_logdet(np.array([0, 1, -1]), np.array([0, 1, 2]), np.ones(3), 3),
         (ValueError, _range_words(2, -1, 2, 3))),
    # The range is checked before symmetry: this pattern is not symmetric too.
    Case("out of range before not symmetric, eager",
         lambda: _chol_logdet(np.array([0, 1, 2, 0]), np.array([0, 1, 0, 7]), np.ones(4), 3),
         (ValueError, _range_words(3, 0, 7, 3))),
    Case("out of range before not symmetric, traced under jit",
         lambda: _chol_logdet(np.array([0, 1, 2, 0]), np.array([0, 1, 0, 7]), np.ones(4), 3,
                              jit=True),
         (jax.errors.JaxRuntimeError, "COO index out of range for matrix dimension 3")),
]

# --- triangles ----------------------------------------------------------------
# An edge list with edges in either orientation: a graph Laplacian plus the
# identity, each edge given once, in (i, j) or (j, i) order.
_EDGES = np.array([[0, 1], [2, 1], [2, 3], [4, 3], [0, 4]])
_L5 = np.eye(5)
for _i, _j in _EDGES:
    _L5[[_i, _j], [_i, _j]] += 1.0
    _L5[_i, _j] = _L5[_j, _i] = -1.0
_ER = np.concatenate([np.arange(5), _EDGES[:, 0]])
_EC = np.concatenate([np.arange(5), _EDGES[:, 1]])
_EV = _L5[_ER, _EC]
# Two different triangles: the symmetric matrix each stands for.
_TM = np.triu(_A4) + 1.5 * np.tril(_A4, -1)
_TR, _TC = np.nonzero(_TM)
_TV = _TM[_TR, _TC]


def _from_triangle(t):
    return t + t.T - np.diag(np.diag(t))


def _logdet_grad(lower, jit):
    from corvane import Triplets, cholesky
    f = lambda v: cholesky.logdet(Triplets(jnp.asarray(_TR), jnp.asarray(_TC), v, 4), lower=lower)
    return (jax.jit(jax.grad(f)) if jit else jax.grad(f))(jnp.asarray(_TV))


def _reference_grad(lower):
    read = (_TR >= _TC) if lower else (_TR <= _TC)
    inverse = np.linalg.inv(_from_triangle(np.tril(_TM) if lower else np.triu(_TM)))
    return np.where(read, np.where(_TR == _TC, 1.0, 2.0) * inverse[_TR, _TC], 0.0)


_NOT_MIRRORED = ("the matrix is not symmetric: A[2, 1] is an entry but A[1, 2] is not",)

TRIANGLES: list[Case] = [
    Case("edge list in either orientation, eager",
         lambda: _chol_logdet(_ER, _EC, _EV, 5),
         (ValueError, "corvane.cholesky.logdet: the matrix is not symmetric: A[0, 1] = -1.0 "
                      "but A[1, 0] = 0.0")),
    Case("edge list in either orientation, traced under jit",
         lambda: _chol_logdet(_ER, _EC, _EV, 5, jit=True),
         (jax.errors.JaxRuntimeError, "corvane: " + _NOT_MIRRORED[0])),
    Case("edge list in either orientation, traced values, concrete indices",
         lambda: jax.jit(lambda v: __import__("corvane").cholesky.logdet((_ER, _EC, v, 5)))(_EV),
         (jax.errors.JaxRuntimeError, _NOT_MIRRORED)),
    Case("edge list in either orientation, throw=False, traced under jit",
         lambda: _chol_logdet(_ER, _EC, _EV, 5, jit=True, throw=False),
         (jax.errors.JaxRuntimeError, _NOT_MIRRORED)),
    Case("both triangles mirrored, traced under jit",
         lambda: _chol_logdet(*np.nonzero(_L5), _L5[np.nonzero(_L5)], 5, jit=True),
         lambda: np.linalg.slogdet(_L5)[1]),
    *[Case(f"lower={lower}, {'jit' if jit else 'eager'}",
           lambda lower=lower, jit=jit: _chol_logdet(_TR, _TC, _TV, 4, jit=jit, lower=lower),
           lambda lower=lower: np.linalg.slogdet(
               _from_triangle(np.tril(_TM) if lower else np.triu(_TM)))[1])
      for lower in (True, False) for jit in (False, True)],
    *[Case(f"lower={lower} gradient reads one triangle, {'jit' if jit else 'eager'}",
           lambda lower=lower, jit=jit: _logdet_grad(lower, jit),
           lambda lower=lower: _reference_grad(lower))
      for lower in (True, False) for jit in (False, True)],
    Case("lower=True solve of a matrix given by its upper triangle reads the diagonal",
         lambda: __import__("corvane").cholesky.solve((_R4, _C4, _V4, 4), np.ones(4), lower=True),
         lambda: 1.0 / np.diag(_A4)),
    Case("lower not a bool",
         lambda: _chol_logdet(_R4, _C4, _V4, 4, lower="upper"),
         (TypeError, "corvane.cholesky.logdet: lower must be None, True or False, got 'upper'")),
    Case("vmap over the indices",
         lambda: jax.vmap(lambda r: __import__("corvane").cholesky.logdet(
             __import__("corvane").Triplets(r, jnp.asarray(_C4), jnp.asarray(_V4), 4)))(
             jnp.stack([jnp.asarray(_R4)] * 2)),
         (ValueError, "corvane.cholesky.logdet: jax.vmap over the indices is not supported: a "
                      "batch must share one pattern")),
    Case("vmap over the indices with lower given",
         lambda: jax.vmap(lambda r: __import__("corvane").cholesky.logdet(
             __import__("corvane").Triplets(r, jnp.asarray(_C4), jnp.asarray(_V4), 4),
             lower=False))(jnp.stack([jnp.asarray(_R4)] * 2)),
         lambda: np.full(2, np.linalg.slogdet(_A4)[1])),
]

# --- direct handler calls -----------------------------------------------------
import jax  # noqa: E402

from support import f64_result, ffi  # noqa: E402

_N = 4  # a tridiagonal matrix: SPD for CHOLMOD, and as good for KLU and UMFPACK
_I = np.arange(_N)
_AI = np.concatenate([_I, _I[:-1], _I[1:]]).astype(np.int32)
_AJ = np.concatenate([_I, _I[1:], _I[:-1]]).astype(np.int32)
_AX = np.where(_AI == _AJ, 4.0, -1.0)
_B = np.arange(1.0, 2 * _N + 1).reshape(_N, 2)  # 8 elements
_CHAIN = {"mode_chain": np.array([0], np.int64), "chain_lens": np.array([1], np.int64)}


def _token(prefix: str):
    return ffi(f"{prefix}factor_f64", jax.ShapeDtypeStruct((2,), np.int64), _AI, _AJ, _AX, n=_N)


# Each solve given b (and a batch of 3 items on b's shape where batched),
# the op attribute and a declared result shape: (name, call).
_SOLVES = [
    ("solve_f64", lambda x, op: ffi("solve_f64", x, _AI, _AJ, _AX, _B, mode=op)),
    ("lu_solve_f64", lambda x, op: ffi("lu_solve_f64", x, _AI, _AJ, _AX, _B, trans=op)),
    ("umf_solve_batched_f64", lambda x, op: ffi(
        "umf_solve_batched_f64", x, _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3), trans=op)),
    ("try_lu_solve_batched_f64", lambda x, op: ffi(
        "try_lu_solve_batched_f64", x, _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3),
        trans=op)),
    ("solve_factor_f64", lambda x, op: ffi("solve_factor_f64", x, _token(""), _B, mode=op)),
    ("umf_solve_factor_f64", lambda x, op: ffi(
        "umf_solve_factor_f64", x, _token("umf_"), _B, trans=op)),
    ("lu_solve_factor_batched_f64", lambda x, op: ffi(
        "lu_solve_factor_batched_f64", x, _token("lu_"), np.stack([_B] * 3), trans=op)),
    ("updown_solve_f64", lambda x, op: ffi(
        "updown_solve_f64", (x, f64_result()), _AI, _AJ, _AX, np.ones((_N, 1)), _B, mode=op,
        downdate=0)[0]),
    ("factor_solve_f64", lambda x, op: ffi(
        "factor_solve_f64", (x,), _AI, _AJ, _AX, _B, want_logdet=0, n=_N, **_CHAIN)[0]),
    ("factor_solve_batched_f64", lambda x, op: ffi(
        "factor_solve_batched_f64", (x,), _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3),
        want_logdet=0, n=_N, **_CHAIN)[0]),
]
_PREFIX = {"lu": "corvane(klu): ", "umf": "corvane(umfpack): "}


def _prefix(handler: str) -> str:
    base = handler.removeprefix("try_").removeprefix("explained_")
    return _PREFIX.get(base.split("_")[0], "corvane: ")


def _batch(handler: str) -> int:
    return 3 if "batched" in handler else 1


HANDLERS: list[Case] = [
    # A result larger than b kept a tail no solve wrote.
    *(Case(f"{name}: x larger than b",
           lambda call=call, name=name: call(f64_result((_batch(name) * 2 * _N + 1,)), 0),
           (jax.errors.JaxRuntimeError,
            f"INVALID_ARGUMENT: {_prefix(name)}result buffer x holds {_batch(name) * 2 * _N + 1} "
            f"elements, more than the {_batch(name) * 2 * _N} of b"))
      for name, call in _SOLVES),
    # The same room in another shape is b's: solved, not refused.
    *(Case(f"{name}: x of b's size in another shape",
           lambda call=call, name=name: call(f64_result((_batch(name) * 2 * _N,)), 0),
           lambda name=name: np.tile(np.linalg.solve(
               np.diag([4.0] * _N) - np.eye(_N, k=1) - np.eye(_N, k=-1), _B).ravel(),
               _batch(name)))
      for name, call in _SOLVES[:3]),
    # Any trans but 0 or 1 was taken for a transpose.
    *(Case(f"{name}: trans {op}",
           lambda call=call, name=name, op=op: call(
               f64_result((_batch(name),) * (_batch(name) > 1) + _B.shape), op),
           (jax.errors.JaxRuntimeError,
            f"INVALID_ARGUMENT: {_prefix(name)}trans must be 0 or 1"))
      for name, call in _SOLVES if "lu_" in name or "umf_" in name for op in (2, -7)),
]



# The explained batched rows also take the numbering of their 3 items in the
# whole batch, int32 (first, total), after their other arguments.
def _numbered(name, numbering, values=np.stack([_AX] * 3)):
    numbering = np.asarray(numbering, np.int32)
    base = name.removeprefix("explained_")
    if "solve" in name:
        op = {"mode": 0} if base.startswith("solve") else {"trans": 0}
        return ffi(name, f64_result((3,) + _B.shape), _AI, _AJ, values, np.stack([_B] * 3),
                   numbering, **op)
    return ffi(name, f64_result((3, 2) if "slogdet" in name else (3,)), _AI, _AJ, values,
               numbering, n=_N)


def _unnumbered(name):
    """What the row's base handler answers for the same 3 items."""
    base = name.removeprefix("explained_")
    if "solve" in name:
        op = {"mode": 0} if base.startswith("solve") else {"trans": 0}
        return ffi(base, f64_result((3,) + _B.shape), _AI, _AJ, np.stack([_AX] * 3),
                   np.stack([_B] * 3), **op)
    return ffi(base, f64_result((3, 2) if "slogdet" in name else (3,)), _AI, _AJ,
               np.stack([_AX] * 3), n=_N)


_NUMBERED = ["explained_solve_batched_f64", "explained_lu_logdet_batched_f64",
             "explained_umf_slogdet_f64"]
_BAD_NUMBERINGS = [  # (numbering, what the message says after the prefix)
    ([0, 3, 3], "item numbering must be int32[2] (first, total)"),
    ([4], "item numbering must be int32[2] (first, total)"),
    ([5, 7], "item numbering (5, 7) must have 0 <= first and first + 3 <= total"),
    ([-1, 3], "item numbering (-1, 3) must have 0 <= first and first + 3 <= total"),
]

NUMBERING: list[Case] = [
    *(Case(f"{name}: numbering {numbering}",
           lambda name=name, numbering=numbering: _numbered(name, numbering),
           (jax.errors.JaxRuntimeError, f"INVALID_ARGUMENT: {_prefix(name)}{words}"))
      for name in _NUMBERED for numbering, words in _BAD_NUMBERINGS),
    # Items that end the whole batch, or are all of it: the base rows' answers.
    *(Case(f"{name}: numbering {numbering} answers as its base row",
           lambda name=name, numbering=numbering: _numbered(name, numbering),
           lambda name=name: _unnumbered(name))
      for name in _NUMBERED for numbering in ([4, 7], [0, 3])),
    # A failing item is named by its place in the whole batch.
    Case("explained_solve_batched_f64 names item first + k of total",
         lambda: _numbered("explained_solve_batched_f64", [5, 9], np.stack([_AX, -_AX, _AX])),
         (jax.errors.JaxRuntimeError,
          "INTERNAL: corvane: value set 6 of 9: matrix is not positive definite")),
    Case("explained_logdet_batched_f64 names item first + k of total",
         lambda: _numbered("explained_logdet_batched_f64", [1, 4], np.stack([_AX, _AX, -_AX])),
         (jax.errors.JaxRuntimeError,
          "INTERNAL: corvane: value set 3 of 4: matrix is not positive definite")),
]

# --- LU accuracy --------------------------------------------------------------
LU_ACCURACY: list[Case] = []


def _lu_accuracy_cases() -> list[Case]:
    import jax
    import scipy.sparse as sp

    from corvane import cholesky, lu
    from corvane.cholesky import CholeskyFactor
    from corvane.lu import LUFactor
    from test_lu_accuracy import KKT, backward_error

    cases = []
    # A saddle-point system whose threshold-pivoted KLU solve had a backward
    # error near 1e-12: every way to solve it reaches rounding. The run gives
    # max(error, 1e-14), which must be 1e-14 exactly.
    b = np.random.default_rng(3).standard_normal((KKT.shape[0], 2))
    for method in ("klu", "umfpack"):
        for trans in (False, True):
            a = KKT.T if trans else KKT
            for how, solve in (("solve", lambda m=method, t=trans: lu.solve(KKT, b, t, m)),
                               ("LUFactor.solve", lambda m=method, t=trans: jax.jit(
                                   lambda f: f.solve(b, t))(lu.factor(KKT, m)))):
                cases.append(Case(f"{method} {how} of a saddle point (trans={trans})",
                                  lambda s=solve, a=a: max(backward_error(a, s(), b), 1e-14),
                                  lambda: 1e-14, rtol=0))

    # Token ids count per back end: a token wrapped in the factor class of
    # another back end (or method, or n) once named that back end's factor
    # with the same id.
    spd = sp.diags([4.0, 5.0, 6.0]).tocsr()
    chol = lambda: cholesky.factor(spd).token  # noqa: E731
    klu = lambda: lu.factor(spd, "klu").token  # noqa: E731
    umf = lambda: lu.factor(spd, "umfpack").token  # noqa: E731
    for name, wrap, text in [
        ("CHOLMOD token as an LUFactor", lambda: LUFactor(chol(), 3, "klu"),
         "corvane.LUFactor: the token is a factor of CHOLMOD, not of KLU"),
        ("KLU token as a CholeskyFactor", lambda: CholeskyFactor(klu(), 3),
         "corvane.CholeskyFactor: the token is a factor of KLU, not of CHOLMOD"),
        ("KLU token as an UMFPACK LUFactor", lambda: LUFactor(klu(), 3, "umfpack"),
         "corvane.LUFactor: the token is a factor of KLU, not of UMFPACK"),
        ("UMFPACK token of another n", lambda: LUFactor(umf(), 4, "umfpack"),
         "corvane.LUFactor: the token is a factor of a matrix with n = 3, not n = 4"),
    ]:
        cases.append(Case(name, wrap, (ValueError, text)))
    # Under jit the token is traced; the handlers that read its tag refuse it.
    cases.append(Case(
        "CHOLMOD token in a jitted LUFactor.slogdet",
        lambda: jax.jit(lambda t: LUFactor(t, 3, "umfpack").slogdet())(chol()),
        (Exception, "corvane(umfpack): the token is a factor of CHOLMOD, not of this back end")))
    cases.append(Case(
        "KLU token in a jitted throw=False UMFPACK solve",
        lambda: jax.jit(lambda t: LUFactor(t, 3, "umfpack", throw=False).solve(np.ones(3)))(klu()),
        (Exception, "corvane(umfpack): the token is a factor of KLU, not of this back end")))
    # Its own token, and a failed factor's, still wrap.
    cases.append(Case("a KLU token as its own LUFactor",
                      lambda: LUFactor(klu(), 3, "klu").solve(np.ones(3)),
                      lambda: 1.0 / np.array([4.0, 5.0, 6.0])))
    singular = sp.csr_matrix(([1.0], ([0], [0])), shape=(3, 3))
    cases.append(Case("a failed factor's token as an LUFactor",
                      lambda: LUFactor(lu.factor(singular, throw=False).token, 3, "klu",
                                       throw=False).solve(np.ones(3)),
                      lambda: np.full(3, np.nan)))
    return cases


LU_ACCURACY += _lu_accuracy_cases()

# --- messages -----------------------------------------------------------------
# A tridiagonal matrix whose column 2 is not positive definite whatever the
# ordering: its pivot is A[2, 2] minus a nonnegative term. CHOLMOD's own
# column (of the permuted matrix) is another one.
_B8 = np.diag([4.0, 4.0, -1.0, 4.0, 4.0, 4.0, 4.0, 4.0]) + np.diag([1.0] * 7, 1)
_BR, _BC = np.nonzero(_B8)
_BV = _B8[_BR, _BC]
_SPD8 = _BV + np.where(_BR == _BC, 10.0, 0.0)
_BATCH = np.stack([_SPD8] * 8)
_BATCH[4] = _BV
_WITH_NAN = _SPD8.copy()
_WITH_NAN[3] = np.nan


def _chol(name, values, jit=False, **kw):
    from corvane import Triplets, cholesky
    run = lambda v: getattr(cholesky, name)(Triplets(_BR, _BC, v, 8), **kw)
    if name == "solve":
        run = lambda v: cholesky.solve(Triplets(_BR, _BC, v, 8), jnp.ones(v.shape[:-1] + (8,)))
    if name == "factor":
        run = lambda v: cholesky.factor(Triplets(_BR, _BC, v, 8)).logdet()
    return jax.jit(run)(values) if jit else run(values)


def _lu_logdet_batch():
    from corvane import Triplets, lu
    values = np.stack([_SPD8, _SPD8, np.where(_BR == 5, 0.0, _SPD8)])
    return lu.logabsdet(Triplets(_BR, _BC, values, 8))


MESSAGES: list[Case] = [
    *[Case(f"cholesky.{name} names the failing column as given, {'jit' if jit else 'eager'}",
           lambda name=name, jit=jit: _chol(name, _BV, jit),
           (jax.errors.JaxRuntimeError,
            "INTERNAL: corvane: matrix is not positive definite (failure at column 2)"))
      for name in ("logdet", "solve", "selinv", "factor") for jit in (False, True)],
    *[Case(f"cholesky.{name} names the failing value set",
           lambda name=name: _chol(name, _BATCH),
           (jax.errors.JaxRuntimeError,
            "corvane: value set 4 of 8: matrix is not positive definite (failure at column 2)"))
      for name in ("logdet", "solve")],
    *[Case(f"cholesky.{name} names a NaN value",
           lambda name=name: _chol(name, _WITH_NAN),
           (jax.errors.JaxRuntimeError, "corvane: matrix has a NaN or infinite value"))
      for name in ("logdet", "solve", "selinv", "factor")],
    Case("cholesky.logdet names a NaN value in a batch",
         lambda: _chol("logdet", np.stack([_SPD8, _WITH_NAN])),
         (jax.errors.JaxRuntimeError, "corvane: value set 1 of 2: matrix has a NaN or infinite "
                                      "value")),
    Case("throw=False keeps NaN results",
         lambda: _chol("logdet", np.stack([_SPD8, _WITH_NAN, _BV]), throw=False),
         lambda: np.array([np.linalg.slogdet(_B8 + _B8.T - np.diag(np.diag(_B8))
                                             + 10 * np.eye(8))[1], np.nan, np.nan])),
    Case("lu.logabsdet names the failing value set",
         _lu_logdet_batch,
         (jax.errors.JaxRuntimeError, "corvane(klu): value set 2 of 3: ")),
    Case("CholeskyFactor.solve with b of another length",
         lambda: __import__("corvane").cholesky.factor((_BR, _BC, _SPD8, 8)).solve(np.ones(5)),
         (ValueError, "corvane.CholeskyFactor.solve: b has 5 rows; the factor's matrix is 8 × 8")),
]

# --- distributed (single process) ---------------------------------------------
def _cd():
    """corvane.distributed, imported on first use (it starts MPI, here as a
    single process)."""
    import corvane.distributed as cd

    return cd


# A nonsymmetric 3 x 3 matrix as COO triplets, and a right-hand side.
_DIST_A = np.array([[4.0, 1.0, 0.0], [2.0, 5.0, 1.0], [0.0, 3.0, 6.0]])
_DIST_T = (*(np.nonzero(_DIST_A)[k].astype(np.int32) for k in (0, 1)),
           _DIST_A[np.nonzero(_DIST_A)], 3)
_DIST_B = np.array([1.0, -2.0, 0.5])


def _stale_token():
    cd = _cd()
    kept = cd.lu.factor(_DIST_T)
    cd.clear_cache()
    cd.lu.factor((*_DIST_T[:2], 2.0 * _DIST_T[2], 3))  # would take the cleared token's id
    return kept.slogdet()


def _jvp(f):
    import jax

    return jax.jvp(f, (_DIST_T[2],), (np.ones(len(_DIST_T[2])),))


def _jacfwd_logdet():
    import jax

    return jax.jit(jax.jacfwd(lambda v: _cd().cholesky.logdet((*_DIST_T[:2], v, 3))))(_DIST_T[2])


_NO_JVP = "forward-mode differentiation (jax.jvp, jax.jacfwd) is not available; " \
          "differentiate in reverse mode (jax.grad, jax.vjp, jax.jacrev)"

DISTRIBUTED: list[Case] = [
    Case("distributed lu.solve with trans='N' solves A x = b",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="N"),
         lambda: np.linalg.solve(_DIST_A, _DIST_B)),
    Case("distributed lu.solve with trans='T' solves A^T x = b",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="T"),
         lambda: np.linalg.solve(_DIST_A.T, _DIST_B)),
    Case("distributed Factor.solve with trans='N' solves A x = b",
         lambda: _cd().lu.factor(_DIST_T).solve(_DIST_B, trans="N"),
         lambda: np.linalg.solve(_DIST_A, _DIST_B)),
    Case("distributed lu.solve refuses an unknown trans",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="X"),
         (ValueError, "corvane.distributed.lu.solve: trans must be False/True, 0/1 or "
                      "'N'/'T'/'H', got 'X'")),
    Case("distributed Factor.solve refuses an unknown trans",
         lambda: _cd().cholesky.factor(_DIST_T).solve(_DIST_B, trans=2),
         (ValueError, "corvane.distributed.cholesky.Factor.solve: trans must be")),
    Case("distributed int64 index beyond int32 is refused by the handler, not wrapped",
         lambda: _cd().lu.solve((np.where(_DIST_T[0] == 1, 2**32 + 1, _DIST_T[0].astype(np.int64)),
                                 *_DIST_T[1:]), _DIST_B),
         (RuntimeError, "COO index out of range for matrix dimension 3")),
    Case("a distributed token kept before clear_cache is refused after it",
         _stale_token,
         (RuntimeError, ["corvane(mumps): factor token",
                         "names no kept factor of this communicator"])),
    Case("jvp of distributed lu.solve names corvane and reverse mode",
         lambda: _jvp(lambda v: _cd().lu.solve((*_DIST_T[:2], v, 3), _DIST_B)),
         (TypeError, "corvane.distributed.lu.solve: " + _NO_JVP)),
    Case("jacfwd of distributed cholesky.logdet under jit names corvane and reverse mode",
         _jacfwd_logdet, (TypeError, "corvane.distributed.cholesky.logdet: " + _NO_JVP)),
]

CASES = INDICES + TRIANGLES + HANDLERS + NUMBERING + LU_ACCURACY + MESSAGES + DISTRIBUTED


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_input(case: Case) -> None:
    _check(case)
