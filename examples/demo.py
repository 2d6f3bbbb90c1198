"""corvane demo: fitting a Gaussian Markov random field by gradient descent.

A field x on a k x k grid has the sparse precision Q = tau * (kappa2 * I + L),
with L the grid Laplacian; we observe y = x + noise of variance sigma2 and fit
(tau, kappa2, sigma2) by maximising the log marginal likelihood

    log p(y) = 1/2 log det Q - 1/2 log det Q_post - n/2 log sigma2
               - 1/2 (y'y / sigma2 - mu' Q_post mu) - n/2 log 2 pi,
    Q_post = Q + I / sigma2,  mu = Q_post^-1 y / sigma2,

with sparse log-determinants, solves and their gradients inside jax.jit. The
first iteration is checked against dense JAX on a small grid.
"""

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402


def grid(k):
    """Upper-triangle COO structure of the k x k grid: the identity part and the
    Laplacian part of Q, as two value arrays over one pattern."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    lap = sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))).tocoo()
    rows, cols = lap.row.astype(np.int32), lap.col.astype(np.int32)
    eye = (rows == cols).astype(np.float64)
    return jnp.asarray(rows), jnp.asarray(cols), jnp.asarray(eye), jnp.asarray(lap.data), k * k


def neg_log_likelihood(params, y, structure, dense=False):
    """-log p(y) / n for log-parameters (log tau, log kappa2, log sigma2)."""
    rows, cols, eye, lap, n = structure
    tau, kappa2, sigma2 = jnp.exp(params)
    q = tau * (kappa2 * eye + lap)
    q_post = q + eye / sigma2
    if dense:
        def full(v):
            a = jnp.zeros((n, n)).at[rows, cols].add(v)
            return a + jnp.triu(a, 1).T
        ld_q, ld_post = jnp.linalg.slogdet(full(q))[1], jnp.linalg.slogdet(full(q_post))[1]
        mu = jnp.linalg.solve(full(q_post), y / sigma2)
    else:
        ld_q = corvane.cholesky.logdet((rows, cols, q, n))
        ld_post = corvane.cholesky.logdet((rows, cols, q_post, n))
        mu = corvane.cholesky.solve((rows, cols, q_post, n), y / sigma2)
    quad = y @ y / sigma2 - mu @ (y / sigma2)
    ll = 0.5 * (ld_q - ld_post - n * jnp.log(sigma2) - quad - n * jnp.log(2 * jnp.pi))
    return -ll / n


def simulate(structure, params, seed):
    """y = x + noise with x ~ N(0, Q^-1): x = P' L^-T z from Q's factor (P Q P' = L L')."""
    rows, cols, eye, lap, n = structure
    tau, kappa2, sigma2 = np.exp(params)
    q = (rows, cols, tau * (kappa2 * eye + lap), n)
    z, noise = np.random.default_rng(seed).standard_normal((2, n))
    (x,) = corvane.cholesky.solve_chains(q, [jnp.asarray(z)], [("Lt", "Pt")])
    return x + np.sqrt(sigma2) * noise


def check_against_dense(true_params, start):
    small = grid(20)
    y = simulate(small, true_params, seed=1)
    value_and_grad = jax.value_and_grad(neg_log_likelihood)
    ours = jax.jit(lambda p: value_and_grad(p, y, small))(start)
    dense = jax.jit(lambda p: value_and_grad(p, y, small, dense=True))(start)
    err = max(abs(float(ours[0] - dense[0])), float(jnp.max(jnp.abs(ours[1] - dense[1]))))
    print(f"first step on a 20 x 20 grid, corvane vs dense JAX: largest difference {err:.2e}")
    assert err < 1e-8, "corvane disagrees with dense JAX"


def main():
    true_params = jnp.log(jnp.array([4.0, 0.05, 0.1]))   # tau, kappa2, sigma2
    start = jnp.log(jnp.array([1.0, 0.5, 0.5]))
    check_against_dense(true_params, start)

    k = 120
    structure = grid(k)
    y = simulate(structure, true_params, seed=0)
    step = jax.jit(jax.value_and_grad(lambda p: neg_log_likelihood(p, y, structure)))
    # Adam: the likelihood is much flatter in kappa2 than in the other two.
    params, m, v = start, jnp.zeros(3), jnp.zeros(3)
    steps, rate, beta1, beta2 = 80, 0.1, 0.9, 0.999
    print(f"fitting a GMRF on a {k} x {k} grid ({k * k} cells) by gradient descent (Adam)")
    begin = time.perf_counter()
    for it in range(steps):
        value, grad = step(params)
        m = beta1 * m + (1 - beta1) * grad
        v = beta2 * v + (1 - beta2) * grad**2
        params = params - rate * (m / (1 - beta1 ** (it + 1))) / (
            jnp.sqrt(v / (1 - beta2 ** (it + 1))) + 1e-8)
        if it % 10 == 0 or it == steps - 1:
            tau, kappa2, sigma2 = np.exp(np.asarray(params))
            print(f"  iteration {it:2d}: -log p(y)/n = {float(value):.6f}   "
                  f"tau = {tau:.3f}  kappa2 = {kappa2:.4f}  sigma2 = {sigma2:.4f}")
    elapsed = time.perf_counter() - begin
    tau, kappa2, sigma2 = np.exp(np.asarray(params))
    print(f"fitted: tau = {tau:.3f}, kappa2 = {kappa2:.4f}, sigma2 = {sigma2:.4f} "
          f"(true 4.000, 0.0500, 0.1000); {elapsed:.1f} s for {steps} steps incl. compilation")


if __name__ == "__main__":
    main()
