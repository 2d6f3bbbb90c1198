"""Argument spellings shared by corvane's packages."""

from __future__ import annotations

import numpy as np

from corvane._sparse import error_text

# Spellings of `trans`: booleans, 0/1, and SciPy's "N" / "T" ("H", the
# conjugate transpose, is the transpose of a real matrix).
TRANS = {"N": False, "T": True, "H": True}


def trans_flag(trans, fn: str) -> bool:
    """Whether `trans` asks for Aᵀ; anything but its spellings is refused
    (``bool("N")`` is true)."""
    if isinstance(trans, (bool, np.bool_)):
        return bool(trans)
    if isinstance(trans, (int, np.integer)) and int(trans) in (0, 1):
        return bool(trans)
    if isinstance(trans, str) and trans in TRANS:
        return TRANS[trans]
    raise ValueError(error_text(
        fn, f"trans must be False/True, 0/1 or 'N'/'T'/'H', got {trans!r}"))
