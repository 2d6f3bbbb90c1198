// The floor for the corvane UMFPACK path: the convection-diffusion matrix of
// klu_direct_bench analysed, factorized and solved with UMFPACK called
// directly, with the settings corvane uses (defaults, no printing, no
// iterative refinement). Prints one JSON object per measurement.
//
//   umf_direct_bench K [repeats]     (n = K * K)

#include <umfpack.h>

#include <cstdio>

#include "bench_util.h"
#include <cstdlib>
#include <random>
#include <vector>

namespace {

void check(int status, const char* what) {
  if (status != UMFPACK_OK) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int k = argc > 1 ? std::atoi(argv[1]) : 100;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const int n = k * k;

  bench::Csc a = bench::convection_diffusion(k);
  std::vector<int>& col_ptr = a.col_ptr;
  std::vector<int>& row_idx = a.row_idx;
  std::vector<double>& values = a.values;

  double control[UMFPACK_CONTROL];
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;

  // Seeded with the values, as corvane's analysis is on the first call.
  void* symbolic = nullptr;
  const double analyze_ms = bench::median_ms(3, [&](int) {
    if (symbolic) umfpack_di_free_symbolic(&symbolic);
    check(umfpack_di_symbolic(n, n, col_ptr.data(), row_idx.data(), values.data(), &symbolic,
                              control, nullptr),
          "umfpack_di_symbolic");
  });
  // UMFPACK cannot refactorize in place: every factorization is a fresh one.
  void* numeric = nullptr;
  const double factor_ms = bench::median_ms(repeats, [&](int) {
    if (numeric) umfpack_di_free_numeric(&numeric);
    check(umfpack_di_numeric(col_ptr.data(), row_idx.data(), values.data(), symbolic, &numeric,
                             control, nullptr),
          "umfpack_di_numeric");
  });
  std::printf("{\"op\": \"analyze\", \"n\": %d, \"ms\": %.3f}\n", n, analyze_ms);
  std::printf("{\"op\": \"factor\", \"n\": %d, \"ms\": %.3f}\n", n, factor_ms);

  // Without refinement (and with no matrix passed) W needs only n entries.
  std::vector<int> wi(n);
  std::vector<double> w(n);
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  for (int nrhs : {1, 64}) {
    // Column-major, so each column is a contiguous B and X for one call.
    std::vector<double> b(static_cast<size_t>(n) * nrhs), x(b.size());
    for (double& v : b) v = normal(rng);
    const double solve_ms = bench::median_ms(repeats, [&](int) {
      for (int j = 0; j < nrhs; ++j) {
        const size_t off = static_cast<size_t>(j) * n;
        check(umfpack_di_wsolve(UMFPACK_A, nullptr, nullptr, nullptr, x.data() + off,
                                b.data() + off, numeric, control, nullptr, wi.data(), w.data()),
              "umfpack_di_wsolve");
      }
    });
    std::printf("{\"op\": \"solve\", \"n\": %d, \"nrhs\": %d, \"ms\": %.3f}\n", n, nrhs, solve_ms);
  }
  umfpack_di_free_numeric(&numeric);
  umfpack_di_free_symbolic(&symbolic);
  return 0;
}
