"""corvane: SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) for JAX.

Importing the package registers every handler of ``corvane_cpp`` with JAX as a
CPU custom-call target named ``corvane_<handler>``. corvane computes in
float64: enable ``jax_enable_x64`` before using it.

- :mod:`corvane.cholesky` — symmetric positive definite matrices: ``solve``,
  ``logdet``, ``selinv``, ``factor``, ``updown_solve``, ``solve_chains``.
- :mod:`corvane.lu` — general square matrices with KLU or UMFPACK: ``solve``,
  ``logabsdet``, ``factor``.

Matrices are ``jax.experimental.sparse.BCOO`` matrices, COO triplets
``(rows, cols, values, n)`` or, outside ``jit``, SciPy sparse matrices.
"""

from corvane import cholesky, lu
from corvane._ffi import TARGET_PREFIX, handler_names, target_name
from corvane._sparse import Triplets

__all__ = ["TARGET_PREFIX", "Triplets", "cholesky", "handler_names", "lu", "target_name"]
