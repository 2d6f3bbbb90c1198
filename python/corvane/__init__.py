"""corvane: SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) for JAX.

Importing the package registers every handler of ``corvane_cpp`` with JAX as a
CPU custom-call target named ``corvane_<handler>`` (for example
``corvane_logdet_f64``).
"""

from corvane._ffi import TARGET_PREFIX, handler_names, logdet, target_name

__all__ = ["TARGET_PREFIX", "handler_names", "logdet", "target_name"]
