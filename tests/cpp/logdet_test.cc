// logdet_f64 behind a correct frame: the values it computes, and the code and
// exact text of every refusal and failure of its implementation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "state/settings.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

struct Triplets {
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  std::vector<double> Ax;
};

// The front end's call shape: rank-1 triplets, a scalar result.
Frame logdet_frame(const Triplets& t, int64_t n, Frame::Dims out_dims = {}) {
  Frame f;
  f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax).ret_f64(std::move(out_dims)).attr("n", n);
  return f;
}

// Upper triangle of the m x m grid Laplacian (5-point stencil), n = m * m.
Triplets grid_laplacian_upper(int m) {
  Triplets t;
  auto add = [&](int r, int c, double v) {
    t.Ai.push_back(r);
    t.Aj.push_back(c);
    t.Ax.push_back(v);
  };
  for (int y = 0; y < m; ++y) {
    for (int x = 0; x < m; ++x) {
      const int k = y * m + x;
      add(k, k, 4.0);
      if (x + 1 < m) add(k, k + 1, -1.0);
      if (y + 1 < m) add(k, k + m, -1.0);
    }
  }
  return t;
}

// From the grid Laplacian's known eigenvalues, independent of any factorization.
double grid_laplacian_logdet(int m) {
  const double pi = std::acos(-1.0);
  double sum = 0.0;
  for (int j = 1; j <= m; ++j) {
    for (int k = 1; k <= m; ++k) {
      sum += std::log(4.0 - 2.0 * std::cos(j * pi / (m + 1)) - 2.0 * std::cos(k * pi / (m + 1)));
    }
  }
  return sum;
}

// The supernodal setting is process-wide; put it back for the tests after.
class SupernodalMode {
 public:
  explicit SupernodalMode(int32_t mode) : saved_(supernodal_mode.exchange(mode)) {}
  ~SupernodalMode() { supernodal_mode.store(saved_); }

 private:
  int32_t saved_;
};

// The factor kind is fixed when a pattern is first analysed, and patterns may
// be cached: `extra` zero-valued copies of entry 0 give the same matrix a
// pattern no other call has used.
Triplets with_zero_copies(Triplets t, int extra) {
  if (t.Ai.empty()) return t;
  for (int k = 0; k < extra; ++k) {
    t.Ai.push_back(t.Ai[0]);
    t.Aj.push_back(t.Aj[0]);
    t.Ax.push_back(0.0);
  }
  return t;
}

// Every factor kind CHOLMOD can make (simplicial, its own choice, supernodal)
// must give the same log-determinant.
TEST(Logdet, ValuesAgreeForEveryFactorKind) {
  struct Case {
    const char* what;
    Triplets t;
    int64_t n;
    double expected;
  };
  const std::vector<Case> cases = {
      {"diag(4, 9)", {{0, 1}, {0, 1}, {4.0, 9.0}}, 2, std::log(36.0)},
      {"duplicates on the diagonal are summed", {{0, 1, 0}, {0, 1, 0}, {1.0, 9.0, 3.0}}, 2,
       std::log(36.0)},
      {"a lone lower-triangle entry is ignored", {{0, 1, 1}, {0, 1, 0}, {4.0, 9.0, 100.0}}, 2,
       std::log(36.0)},
      {"both triangles given: the lower one is not added", {{0, 0, 1, 1}, {0, 1, 0, 1},
       {4.0, 1.0, 1.0, 4.0}}, 2, std::log(15.0)},
      {"tridiagonal 3x3", {{0, 0, 1, 1, 2}, {0, 1, 1, 2, 2}, {4.0, 1.0, 4.0, 1.0, 4.0}}, 3,
       std::log(56.0)},
      {"6x6 grid Laplacian", grid_laplacian_upper(6), 36, grid_laplacian_logdet(6)},
      {"empty matrix", {{}, {}, {}}, 0, 0.0},
  };
  for (int32_t mode : {0, 1, 2}) {
    SupernodalMode setting(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", supernodal mode " + std::to_string(mode));
      Frame f = logdet_frame(with_zero_copies(c.t, mode + 1), c.n);
      CallResult r = f.call(entries::logdet_f64);
      ASSERT_EQ(r.code, 0) << r.message;
      EXPECT_NEAR(f.result_f64(0)[0], c.expected, 1e-10);
    }
  }
}

TEST(Logdet, FailuresCarryCodeAndExactText) {
  struct Case {
    const char* what;
    Triplets t;
    int64_t n;
    int code;
    std::string message;
    bool prefix_only = false;
    Frame::Dims out_dims = {};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string same_length = "corvane: Ai, Aj, Ax must have the same length";
  const std::string range = "corvane: COO index out of range for matrix dimension ";
  const std::vector<Case> cases = {
      {"Ax longer", {{0, 1}, {0, 1}, {4.0, 9.0, 1.0}}, 2, 3, same_length},
      {"Aj shorter", {{0, 1}, {0}, {4.0, 9.0}}, 2, 3, same_length},
      {"Ai shorter", {{0}, {0, 1}, {4.0, 9.0}}, 2, 3, same_length},
      {"row index equal to n", {{0, 2}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"column index equal to n", {{0, 1}, {0, 2}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"negative row index", {{-1, 1}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"negative column index", {{0, 1}, {0, -1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"out of range below the diagonal", {{0, 5}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"n = -1 with an entry", {{0}, {0}, {1.0}}, -1, 3, range + "-1"},
      {"n = 0 with an entry", {{0}, {0}, {1.0}}, 0, 3, range + "0"},
      {"n = -3 without entries", {{}, {}, {}}, -3, 3, range + "-3"},
      {"n beyond 32-bit indices", {{}, {}, {}}, 3000000000LL, 3, "corvane: ", true},
      {"indefinite [[1,2],[2,1]]", {{0, 0, 1, 1}, {0, 1, 0, 1}, {1.0, 2.0, 2.0, 1.0}}, 2, 13,
       "corvane: matrix is not positive definite (failure at column 1)"},
      {"negative first pivot", {{0, 1}, {0, 1}, {-1.0, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite (failure at column 0)"},
      {"NaN on the diagonal", {{0, 1}, {0, 1}, {nan, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite"},
      {"infinite diagonal", {{0, 1}, {0, 1}, {inf, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite"},
      {"result buffer without elements", {{0, 1}, {0, 1}, {4.0, 9.0}}, 2, 3,
       "corvane: result buffer out", true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = logdet_frame(c.t, c.n, c.out_dims);
    CallResult r = f.call(entries::logdet_f64);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.prefix_only) {
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    EXPECT_TRUE(f.results_unwritten());
  }
}

}  // namespace
}  // namespace corvane
