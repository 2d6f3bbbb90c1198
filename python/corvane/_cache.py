"""The solver state's controls, as corvane offers them: the same process-wide
caches as ``corvane_cpp``'s functions, with arguments checked first."""

from __future__ import annotations

import numpy as np

import corvane_cpp


def _size(fn: str, size) -> int:
    if isinstance(size, (bool, np.bool_)) or not isinstance(size, (int, np.integer)):
        raise TypeError(f"corvane.{fn}: the size must be an int, got {type(size).__name__}")
    if size < 1:
        raise ValueError(f"corvane.{fn}: the size must be at least 1, got {size}")
    return int(size)


def clear_cache() -> None:
    """Drops every cached symbolic analysis, numeric factor and kept factor of
    all three back ends. Tokens made before no longer solve; the capacities and
    the factorization count stay."""
    corvane_cpp.clear_cache()


def cache_size() -> int:
    """The number of sparsity patterns cached, summed over the back ends
    (numeric factors and tokens are not counted)."""
    return corvane_cpp.cache_size()


def factorization_count() -> int:
    """Numeric factorizations made by all back ends since the process started
    (cache hits and failed factorizations do not count; never reset)."""
    return corvane_cpp.factorization_count()


def set_num_cache_size(size: int) -> None:
    """How many numeric factors CHOLMOD keeps per pattern (default 8); existing
    caches are trimmed at once."""
    corvane_cpp.set_num_cache_size(_size("set_num_cache_size", size))


def set_lu_cache_size(size: int) -> None:
    """How many numeric factors KLU keeps per pattern (default 32); existing
    caches stop growing but are not trimmed."""
    corvane_cpp.set_lu_cache_size(_size("set_lu_cache_size", size))


def set_umf_cache_size(size: int) -> None:
    """How many numeric factors UMFPACK keeps per pattern (default 32); existing
    caches stop growing but are not trimmed."""
    corvane_cpp.set_umf_cache_size(_size("set_umf_cache_size", size))


def set_token_cache_size(size: int) -> None:
    """How many kept factors (tokens) each back end keeps alive (default 64);
    older tokens go stale as newer ones are made."""
    corvane_cpp.set_token_cache_size(_size("set_token_cache_size", size))


# CHOLMOD's supernodal strategies.
SUPERNODAL_MODES = {0: "simplicial", 1: "CHOLMOD chooses (the default)", 2: "supernodal"}


def set_supernodal(mode: int) -> None:
    """The kind of Cholesky factor CHOLMOD makes: 0 simplicial, 1 CHOLMOD
    chooses (the default), 2 supernodal. Patterns already analysed keep their
    kind until ``clear_cache``."""
    if isinstance(mode, (bool, np.bool_)) or not isinstance(mode, (int, np.integer)) or \
            int(mode) not in SUPERNODAL_MODES:
        raise ValueError(f"corvane.set_supernodal: the mode must be 0 (simplicial), 1 (CHOLMOD "
                         f"chooses) or 2 (supernodal), got {mode!r}")
    corvane_cpp.set_supernodal(int(mode))


def set_lu_pivot_tolerance(tolerance: float | None) -> None:
    """The pivot tolerance of KLU and UMFPACK factorizations, in [0, 1]: a
    pivot is taken where it is (the diagonal preferred) when its magnitude is
    at least ``tolerance`` times the largest in its column; 1 is partial
    pivoting. Higher is more stable, lower keeps more sparsity. ``None``
    restores each library's default (KLU 0.001; UMFPACK 0.1, and 0.001 for
    the diagonal under its symmetric strategy); a number sets both of
    UMFPACK's. Process-wide; cached factors made under another tolerance are
    not reused (kept factors keep theirs)."""
    fn = "set_lu_pivot_tolerance"
    if tolerance is None:
        corvane_cpp.extended.set_lu_pivot_tolerance(-1.0)
        return
    if isinstance(tolerance, (bool, np.bool_)) or not isinstance(tolerance, (int, float, np.integer,
                                                                               np.floating)):
        raise TypeError(f"corvane.{fn}: the tolerance must be a number or None, got "
                        f"{type(tolerance).__name__}")
    if not 0.0 <= float(tolerance) <= 1.0:
        raise ValueError(f"corvane.{fn}: the tolerance must lie in [0, 1], got {tolerance!r}")
    corvane_cpp.extended.set_lu_pivot_tolerance(float(tolerance))


def refinement_count() -> int:
    """Iterative-refinement steps the LU solves have taken since the process
    started (a step is one more solve with the same factor; never reset)."""
    return corvane_cpp.extended.refinement_count()
