"""The test matrices of the benchmark suite, and the one file format every
suite process (Python workers and the C++ direct programs) reads them from, so
all systems see the same matrices.

File layout (little-endian): b"CVMX", int64 n, int64 nnz, int32 col_ptr[n+1],
int32 row_idx[nnz], float64 values[nnz] — the full matrix in CSC form, rows
ascending within each column, no duplicates.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import scipy.sparse as sp

MAGIC = b"CVMX"


def laplacian_2d(k: int) -> sp.csc_matrix:
    """5-point Laplacian on a k x k grid (Dirichlet boundary): SPD, n = k²."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return _canonical(sp.kron(eye, t) + sp.kron(t, eye))


def laplacian_3d(k: int) -> sp.csc_matrix:
    """7-point Laplacian on a k x k x k grid: SPD, n = k³, much more fill than 2D."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return _canonical(sp.kron(sp.kron(eye, eye), t) + sp.kron(sp.kron(eye, t), eye)
                      + sp.kron(sp.kron(t, eye), eye))


def convection_diffusion(k: int) -> sp.csc_matrix:
    """Upwinded convection–diffusion stencil on a k x k grid: unsymmetric
    values on a symmetric pattern, diagonally dominant."""
    n = k * k
    east = np.full(n - 1, -1.5)   # (i, i + 1)
    west = np.full(n - 1, -0.5)   # (i + 1, i)
    row_ends = np.arange(1, n) % k == 0
    east[row_ends] = 0.0
    west[row_ends] = 0.0
    a = sp.diags([np.full(n, 4.0), east, west, np.full(n - k, -1.2), np.full(n - k, -0.8)],
                 [0, 1, -1, k, -k])
    return _canonical(a)


def circuit(n: int, seed: int = 0) -> sp.csc_matrix:
    """A random circuit-like matrix: a nodal conductance matrix of a netlist
    with mostly local two-terminal elements, a few supply rails touching many
    nodes (dense rows and columns), and one-way couplings from controlled
    sources (unsymmetric pattern). Row diagonal dominance keeps it nonsingular."""
    rng = np.random.default_rng(seed)
    # Two-terminal elements: each node to ~2 others, mostly nearby in netlist order.
    m = 2 * n
    i = rng.integers(0, n, m)
    near = i + rng.integers(1, 16, m)
    far = rng.integers(0, n, m)
    j = np.where(rng.random(m) < 0.99995, near, far) % n
    keep = i != j
    i, j = i[keep], j[keep]
    g = rng.lognormal(0.0, 1.0, i.size)
    # Supply rails: a handful of nodes, each tied to ~2·sqrt(n) others.
    rails = rng.choice(n, size=4, replace=False)
    ri = np.repeat(rails, max(int(2 * np.sqrt(n)), 2))
    rj = rng.integers(0, n, ri.size)
    keep = ri != rj
    ri, rj = ri[keep], rj[keep]
    rg = rng.lognormal(-2.0, 0.5, ri.size)
    ei, ej, eg = np.concatenate([i, ri]), np.concatenate([j, rj]), np.concatenate([g, rg])
    # Conductances stamp symmetrically: -g off the diagonal, +g on both ends.
    off = sp.coo_matrix((np.concatenate([-eg, -eg]), (np.concatenate([ei, ej]),
                                                      np.concatenate([ej, ei]))), shape=(n, n))
    # Controlled sources: one-way entries (i, j) with no (j, i), within a stage.
    s = n // 10
    si = rng.integers(0, n, s)
    sj = (si + rng.integers(-16, 16, s)) % n
    keep = si != sj
    src = sp.coo_matrix((rng.normal(0.0, 1.0, keep.sum()), (si[keep], sj[keep])), shape=(n, n))
    offdiag = (off + src).tocsr()
    dominance = np.asarray(abs(offdiag).sum(axis=1)).ravel()
    diag = dominance + rng.lognormal(-3.0, 1.0, n)   # small leak to ground at every node
    return _canonical(offdiag + sp.diags(diag))


def _canonical(a) -> sp.csc_matrix:
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.eliminate_zeros()
    a.sort_indices()
    return a


def write(path: Path, a: sp.csc_matrix) -> None:
    a = _canonical(a)
    n = a.shape[0]
    with open(path, "wb") as f:
        f.write(MAGIC)
        np.array([n, a.nnz], dtype="<i8").tofile(f)
        a.indptr.astype("<i4").tofile(f)
        a.indices.astype("<i4").tofile(f)
        a.data.astype("<f8").tofile(f)


def dimension(path: Path) -> int:
    with open(path, "rb") as f:
        if f.read(4) != MAGIC:
            raise ValueError(f"{path} is not a suite matrix file")
        return int(np.fromfile(f, dtype="<i8", count=1)[0])


def read(path: Path) -> sp.csc_matrix:
    with open(path, "rb") as f:
        if f.read(4) != MAGIC:
            raise ValueError(f"{path} is not a suite matrix file")
        n, nnz = np.fromfile(f, dtype="<i8", count=2)
        indptr = np.fromfile(f, dtype="<i4", count=n + 1)
        indices = np.fromfile(f, dtype="<i4", count=nnz)
        data = np.fromfile(f, dtype="<f8", count=nnz)
    return sp.csc_matrix((data, indices, indptr), shape=(n, n))


# Families: name -> (generator, whether SPD, sizes for the full and quick runs).
# Sizes are generator parameters (grid side or n).
FAMILIES = {
    "lap2d": (laplacian_2d, True, [10, 32, 100, 316, 708], [10, 32]),
    "lap3d": (laplacian_3d, True, [10, 22, 40], [10]),
    "convdiff": (convection_diffusion, False, [10, 32, 100, 316], [10, 32]),
    "circuit": (circuit, False, [1000, 10_000, 100_000], [1000]),
}


def make(family: str, size: int) -> sp.csc_matrix:
    return FAMILIES[family][0](size)


def scaled_values(values: np.ndarray, index: int) -> np.ndarray:
    """The index-th fresh value set of a matrix (index 0 is the matrix itself).
    A uniform scale keeps SPD and nonsingular matrices so; the C++ programs
    use the same rule."""
    return values * (1.0 + 1e-3 * index)


def main():
    """Writes the suite's matrices and their manifest into a folder (run by
    run_suite.py in a process of its own)."""
    import argparse
    import json

    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=Path)
    parser.add_argument("--sizes", choices=("full", "quick"), default="full")
    parser.add_argument("--families", nargs="+", choices=list(FAMILIES), default=list(FAMILIES))
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    manifest = []
    for family in args.families:
        _, spd, full, quick = FAMILIES[family]
        for size in (full if args.sizes == "full" else quick):
            a = make(family, size)
            path = args.out / f"{family}_{size}.cvmx"
            write(path, a)
            manifest.append({"family": family, "size": size, "n": a.shape[0], "nnz": int(a.nnz),
                             "spd": spd, "path": str(path)})
    (args.out / "manifest.json").write_text(json.dumps(manifest, indent=1))


if __name__ == "__main__":
    main()
