"""Argument spellings shared by corvane's packages."""

from __future__ import annotations

import numpy as np

from corvane._sparse import error_text

# Spellings of `trans`: booleans, 0/1, and SciPy's "N" / "T" / "H" (the
# conjugate transpose, which for a real matrix is the transpose).
TRANS = {"N": 0, "T": 1, "H": 2}


def trans_code(trans, fn: str, conjugate: bool = False) -> int:
    """0 for A, 1 for Aᵀ and, when the matrix is complex (`conjugate`), 2 for
    Aᴴ; anything but the spellings is refused (``bool("N")`` is true)."""
    if isinstance(trans, (bool, np.bool_)):
        return int(trans)
    if isinstance(trans, (int, np.integer)) and int(trans) in (0, 1):
        return int(trans)
    if isinstance(trans, str) and trans in TRANS:
        return TRANS[trans] if conjugate else min(TRANS[trans], 1)
    raise ValueError(error_text(
        fn, f"trans must be False/True, 0/1 or 'N'/'T'/'H', got {trans!r}"))


def trans_flag(trans, fn: str) -> bool:
    """Whether `trans` asks for Aᵀ (or Aᴴ) of a real matrix."""
    return bool(trans_code(trans, fn))
