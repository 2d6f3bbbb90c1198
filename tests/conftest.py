import jax

# Every handler works in float64; enable it before any array is made.
jax.config.update("jax_enable_x64", True)
