import jax

# Every handler works in float64; enable it before any array is made.
jax.config.update("jax_enable_x64", True)

import corvane_cpp  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture
def fresh_caches():
    """Empty caches before and after the test, so no test sees another's factors."""
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.clear_cache()
