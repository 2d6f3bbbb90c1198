import os

import jax

# Every handler works in float64; enable it before any array is made.
jax.config.update("jax_enable_x64", True)

import corvane_cpp  # noqa: E402
import pytest  # noqa: E402

# tests/multidevice needs several host devices, which a JAX process gets only
# from XLA_FLAGS set before it starts: test_devices.py runs it in a process of
# its own with the flag, and every other run leaves it out.
collect_ignore = []
if "xla_force_host_platform_device_count" not in os.environ.get("XLA_FLAGS", ""):
    collect_ignore.append("multidevice")
# tests/installed tests corvane installed from its wheel, in a venv of its own
# (scripts/wheel_check.sh), not the development build.
if "CORVANE_WHEEL" not in os.environ:
    collect_ignore.append("installed")


@pytest.fixture
def fresh_caches():
    """Empty caches before and after the test, so no test sees another's factors."""
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.clear_cache()
