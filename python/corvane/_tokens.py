"""The tag in word 1 of a kept factor's token.

Token ids count per back end (1, 2, ... in each), so a bare id would name a
factor of whichever back end it is handed to. The factor functions therefore
write ``n * 8 + code`` in word 1 (the handlers write 0 there and ignore it;
the failed-factor token ``(0, 1)`` is left as it is), and the factor classes
check it when the token is concrete. Under ``jit`` the token is traced: the
handlers that read word 1 (the ``try_`` twins and the kept LU factor's
``slogdet`` and ``rcond``) refuse another back end's tag themselves
(``check_token_tag`` in the C++ handler support, which shares these codes).
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from corvane._sparse import error_text, is_concrete

CODES = {"cholmod": 2, "klu": 3, "umfpack": 4}
NAMES = {"cholmod": "CHOLMOD", "klu": "KLU", "umfpack": "UMFPACK"}
_CODE_BITS = 3


def tagged(token: jax.Array, method: str, n: int) -> jax.Array:
    """token with word 1 naming the back end and n, unless it marks a failure."""
    word = token[..., 1]
    failed = (token[..., 0] == 0) & (word == 1)
    return token.at[..., 1].set(jnp.where(failed, word, n * 8 + CODES[method]))


def check(token, method: str, n: int, cls: str) -> None:
    """Refuses a concrete token tagged for another back end or another n; any
    other word 1 is left for the handlers' token lookup to judge."""
    if not isinstance(token, (np.ndarray, jax.Array)) or not is_concrete(token):
        return
    words = np.asarray(token)
    if words.ndim < 1 or words.shape[-1] != 2 or words.dtype.kind not in "iu":
        return  # the handlers refuse what is not a token
    tags = words[..., 1].astype(np.int64).ravel()
    failed = (words[..., 0].ravel() == 0) & (tags == 1)
    tags = tags[(tags > 0) & ~failed]
    codes = tags & ((1 << _CODE_BITS) - 1)
    for other, code in CODES.items():
        if other != method and np.any(codes == code):
            raise ValueError(error_text(cls, f"the token is a factor of {NAMES[other]}, not of "
                                             f"{NAMES[method]}"))
    sizes = tags[codes == CODES[method]] >> _CODE_BITS
    if np.any(sizes != n):
        raise ValueError(error_text(cls, f"the token is a factor of a matrix with n = "
                                         f"{int(sizes[sizes != n][0])}, not n = {n}"))
