"""The tag in word 1 of a kept factor's token.

Token ids count per back end (1, 2, ... in each), so a bare id would name a
factor of whichever back end it is handed to. The factor functions therefore
write ``n * 8 + code`` in word 1 (the handlers write 0 there and ignore it;
the failed-factor token ``(0, 1)`` is left as it is), and the factor classes
check it when the token is concrete. Under ``jit`` the token is traced: the
handlers that read word 1 (the ``try_`` twins and the kept LU factor's
``slogdet`` and ``rcond``) refuse another back end's tag themselves
(``check_token_tag`` in the C++ handler support, which shares these codes).

With x64 off a token is four int32 words, each int64 word as (low, high)
(`_ffi.token_words`): word 1 is then words 2 and 3.

Complex factors have codes of their own: they live in token stores of their
own, and a token of one field handed to the other's handlers is refused.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from corvane._ffi import tokens
from corvane._sparse import error_text, is_concrete

CODES = {"cholmod": 2, "klu": 3, "umfpack": 4}
COMPLEX_CODES = {"cholmod": 5, "klu": 6, "umfpack": 7}
NAMES = {"cholmod": "CHOLMOD", "klu": "KLU", "umfpack": "UMFPACK"}
_CODE_BITS = 3


def code(method: str, complex_values: bool = False) -> int:
    return (COMPLEX_CODES if complex_values else CODES)[method]


def tagged(token: jax.Array, method: str, n: int, complex_values: bool = False) -> jax.Array:
    """token with word 1 naming the back end, the field and n, unless it
    marks a failure."""
    tag = n * 8 + code(method, complex_values)
    if token.shape[-1] == 2:
        word = token[..., 1]
        failed = (token[..., 0] == 0) & (word == 1)
        return token.at[..., 1].set(jnp.where(failed, word, tag))
    # Four int32 words: (low, high) halves of each int64 word.
    halves = np.array([tag & 0xFFFFFFFF, tag >> 32], np.uint32).view(np.int32)
    failed = ((token[..., 0] == 0) & (token[..., 1] == 0) & (token[..., 2] == 1)
              & (token[..., 3] == 0))[..., None]
    return token.at[..., 2:].set(jnp.where(failed, token[..., 2:], jnp.asarray(halves)))


def empty(batch_shape) -> jax.Array:
    """Tokens naming no factor (id 0, untagged), as the factor functions give
    them for a matrix without rows."""
    spec = tokens(batch_shape)
    return jnp.zeros(spec.shape, spec.dtype)


def words64(words: np.ndarray) -> np.ndarray | None:
    """A concrete token's int64 words (..., 2) from either layout; None for
    what is not a token (the handlers refuse it)."""
    if words.ndim < 1 or words.dtype.kind not in "iu":
        return None
    if words.shape[-1] == 2:
        return words.astype(np.int64)
    if words.shape[-1] == 4 and words.dtype.itemsize == 4:
        return np.ascontiguousarray(words).view(np.int64)
    return None


def check(token, method: str, n: int, cls: str, complex_values: bool = False) -> None:
    """Refuses a concrete token tagged for another back end, field or n; any
    other word 1 is left for the handlers' token lookup to judge."""
    if not isinstance(token, (np.ndarray, jax.Array)) or not is_concrete(token):
        return
    words = words64(np.asarray(token))
    if words is None:
        return  # the handlers refuse what is not a token
    tags = words[..., 1].ravel()
    failed = (words[..., 0].ravel() == 0) & (tags == 1)
    tags = tags[(tags > 0) & ~failed]
    codes = tags & ((1 << _CODE_BITS) - 1)
    for other_complex in (complex_values, not complex_values):
        for other in CODES:
            if (other, other_complex) == (method, complex_values) or \
                    not np.any(codes == code(other, other_complex)):
                continue
            if other_complex == complex_values:
                raise ValueError(error_text(cls, f"the token is a factor of {NAMES[other]}, not "
                                                 f"of {NAMES[method]}"))
            raise ValueError(error_text(
                cls, f"the token is a {_field(other_complex)} factor of {NAMES[other]}, not a "
                     f"{_field(complex_values)} factor of {NAMES[method]}"))
    sizes = tags[codes == code(method, complex_values)] >> _CODE_BITS
    if np.any(sizes != n):
        raise ValueError(error_text(cls, f"the token is a factor of a matrix with n = "
                                         f"{int(sizes[sizes != n][0])}, not n = {n}"))


def _field(complex_values: bool) -> str:
    return "complex" if complex_values else "real"
