"""The benchmark suite's matrices: each family has the structure its
comparisons rely on, and the file every suite process reads gives back the
same matrix."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import suite_matrices  # noqa: E402


@pytest.mark.parametrize("family, size, n", [("lap2d", 6, 36), ("lap3d", 4, 64),
                                             ("convdiff", 6, 36), ("circuit", 300, 300)])
def test_family_structure(family, size, n):
    a = suite_matrices.make(family, size)
    assert a.shape == (n, n)
    assert a.has_canonical_format
    dense = a.toarray()
    spd = suite_matrices.FAMILIES[family][1]
    if spd:
        np.testing.assert_array_equal(dense, dense.T)
        np.linalg.cholesky(dense)  # raises unless positive definite
    else:
        assert not np.array_equal(dense, dense.T)
        assert np.linalg.cond(dense) < 1e8  # well away from singular
    if family == "circuit":
        pattern = dense != 0
        assert not np.array_equal(pattern, pattern.T)     # one-way couplings
        assert pattern.sum(axis=1).max() > 4 * np.median(pattern.sum(axis=1))  # rails


def test_file_round_trip(tmp_path):
    a = suite_matrices.make("circuit", 200)
    path = tmp_path / "m.cvmx"
    suite_matrices.write(path, a)
    b = suite_matrices.read(path)
    assert suite_matrices.dimension(path) == 200
    assert (a != b).nnz == 0
    np.testing.assert_array_equal(b.indptr, a.indptr)
    np.testing.assert_array_equal(b.indices, a.indices)
    with pytest.raises(ValueError):
        path.write_bytes(b"nope" + path.read_bytes()[4:])
        suite_matrices.read(path)

