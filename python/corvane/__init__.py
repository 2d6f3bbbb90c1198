"""corvane: SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) for JAX.

Importing the package registers every handler of ``corvane_cpp`` with JAX as a
CPU custom-call target named ``corvane_<handler>``. corvane computes in
float64 whatever JAX's x64 setting: with x64 off (JAX's default) it takes and
gives float32 arrays. Complex values (complex128, or complex64 with x64 off)
are solved in complex128: general matrices by ``lu``, Hermitian positive
definite ones by ``cholesky``; a real matrix takes complex right-hand sides.

- :mod:`corvane.cholesky` — symmetric (Hermitian) positive definite matrices: ``solve``,
  ``logdet``, ``selinv``, ``factor``, ``updown_solve``, ``solve_chains``.
- :mod:`corvane.lu` — general square matrices with KLU or UMFPACK: ``solve``,
  ``logabsdet``, ``slogdet``, ``factor``.
- The solver state: ``clear_cache``, ``cache_size``, ``factorization_count``,
  the capacity setters, and the LU accuracy controls ``set_lu_pivot_tolerance``
  and ``refinement_count``.
- ``show_config()`` (or ``python -m corvane``): the versions and libraries
  corvane runs with, for a bug report.

Matrices are ``jax.experimental.sparse.BCOO`` matrices, :class:`Triplets`
``(rows, cols, values, n)`` (or plain 4-tuples, closed over under ``jit``) or,
outside ``jit``, SciPy sparse matrices.
"""

from importlib import metadata as _metadata

from corvane import cholesky, lu
from corvane._cache import (cache_size, clear_cache, factorization_count, refinement_count,
                            set_lu_cache_size, set_lu_pivot_tolerance, set_num_cache_size,
                            set_supernodal, set_token_cache_size, set_umf_cache_size)
from corvane._config import show_config
from corvane._ffi import TARGET_PREFIX, handler_names, target_name
from corvane._sparse import Triplets

try:
    __version__ = _metadata.version("corvane")
except _metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = ["TARGET_PREFIX", "Triplets", "__version__", "cache_size", "cholesky", "clear_cache",
           "factorization_count", "handler_names", "lu", "refinement_count", "set_lu_cache_size",
           "set_lu_pivot_tolerance", "set_num_cache_size", "set_supernodal",
           "set_token_cache_size", "set_umf_cache_size", "show_config", "target_name"]
