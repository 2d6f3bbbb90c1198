#pragma once

// What the direct-library bench programs share: the suite's matrix file
// reader, the value and right-hand-side rules the Python workers also use,
// the adaptive median timer, argument parsing and JSON output.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Csc {
  int n = 0;
  std::vector<int> col_ptr, row_idx;
  std::vector<double> values;
};

// The suite's matrix file (bench/suite_matrices.py writes it): b"CVMX", int64 n,
// int64 nnz, int32 col_ptr[n+1], int32 row_idx[nnz], float64 values[nnz].
inline Csc read_matrix(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) throw std::runtime_error(std::string("cannot open ") + path);
  char magic[4];
  int64_t header[2];
  Csc a;
  bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "CVMX", 4) == 0 &&
            std::fread(header, sizeof(int64_t), 2, f) == 2;
  if (ok) {
    a.n = static_cast<int>(header[0]);
    a.col_ptr.resize(a.n + 1);
    a.row_idx.resize(header[1]);
    a.values.resize(header[1]);
    ok = std::fread(a.col_ptr.data(), sizeof(int), a.col_ptr.size(), f) == a.col_ptr.size() &&
         std::fread(a.row_idx.data(), sizeof(int), a.row_idx.size(), f) == a.row_idx.size() &&
         std::fread(a.values.data(), sizeof(double), a.values.size(), f) == a.values.size();
  }
  std::fclose(f);
  if (!ok) throw std::runtime_error(std::string("malformed matrix file ") + path);
  return a;
}

// The upper triangle, which is all the Cholesky path reads (corvane's workers
// pass the same entries).
inline Csc upper_triangle(const Csc& a) {
  Csc u;
  u.n = a.n;
  u.col_ptr.assign(a.n + 1, 0);
  for (int j = 0; j < a.n; ++j) {
    for (int p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      if (a.row_idx[p] <= j) {
        u.row_idx.push_back(a.row_idx[p]);
        u.values.push_back(a.values[p]);
      }
    }
    u.col_ptr[j + 1] = static_cast<int>(u.row_idx.size());
  }
  return u;
}

// The index-th fresh value set (suite_matrices.scaled_values).
inline void scale_values(const std::vector<double>& values, int index, std::vector<double>& out) {
  out.resize(values.size());
  const double s = 1.0 + 1e-3 * index;
  for (size_t e = 0; e < values.size(); ++e) out[e] = values[e] * s;
}

// n x nrhs standard normal entries, column-major.
inline std::vector<double> random_rhs(int n, int nrhs) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> b(static_cast<size_t>(n) * nrhs);
  for (double& v : b) v = normal(rng);
  return b;
}

using Complex = std::complex<double>;

// The matrix's values made complex as A - i sigma I: a complex-shifted
// operator (bench/complex_values.py builds the same one). Only stored
// diagonal entries are shifted: the files drop zeros, so a matrix to be
// shifted needs a nonzero diagonal.
inline std::vector<Complex> complex_shifted(const Csc& a, double sigma) {
  std::vector<Complex> out(a.values.begin(), a.values.end());
  for (int j = 0; j < a.n; ++j) {
    for (int p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      if (a.row_idx[p] == j) out[p] -= Complex(0.0, sigma);
    }
  }
  return out;
}

// The index-th fresh complex value set (a uniform real scale, as scale_values).
inline void scale_values(const std::vector<Complex>& values, int index, std::vector<Complex>& out) {
  out.resize(values.size());
  const double s = 1.0 + 1e-3 * index;
  for (size_t e = 0; e < values.size(); ++e) out[e] = values[e] * s;
}

// n x nrhs complex entries with standard normal real and imaginary parts,
// column-major.
inline std::vector<Complex> random_complex_rhs(int n, int nrhs) {
  const std::vector<double> parts = random_rhs(n, 2 * nrhs);
  std::vector<Complex> b(static_cast<size_t>(n) * nrhs);
  for (size_t i = 0; i < b.size(); ++i) b[i] = Complex(parts[2 * i], parts[2 * i + 1]);
  return b;
}

struct Options {
  const char* matrix = nullptr;
  std::vector<std::string> ops;     // empty: every op the program knows
  double budget_ms = 1500.0;        // time an op may take in all, roughly
  double single_ms = 6000.0;        // a warm-up slower than this is the only sample
  int min_reps = 3, max_reps = 200;
  // --complex SIGMA: time the complex rows on A - i SIGMA I instead.
  bool complex_values = false;
  double sigma = 0.0;

  bool wants(const char* op) const {
    return ops.empty() || std::find(ops.begin(), ops.end(), op) != ops.end();
  }
};

//   PROGRAM MATRIX_FILE [--ops a,b,c] [--budget-ms X] [--single-ms X] [--min-reps N]
//           [--max-reps N] [--complex SIGMA]
inline Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ops" && has_value) {
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o.ops.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--budget-ms" && has_value) {
      o.budget_ms = std::atof(argv[++i]);
    } else if (arg == "--single-ms" && has_value) {
      o.single_ms = std::atof(argv[++i]);
    } else if (arg == "--min-reps" && has_value) {
      o.min_reps = std::atoi(argv[++i]);
    } else if (arg == "--max-reps" && has_value) {
      o.max_reps = std::atoi(argv[++i]);
    } else if (arg == "--complex" && has_value) {
      o.complex_values = true;
      o.sigma = std::atof(argv[++i]);
    } else if (!o.matrix && arg[0] != '-') {
      o.matrix = argv[i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  if (!o.matrix) {
    std::fprintf(stderr, "usage: %s MATRIX_FILE [--ops a,b] [--budget-ms X] [--min-reps N] "
                 "[--max-reps N] [--complex SIGMA]\n", argv[0]);
    std::exit(2);
  }
  return o;
}

struct Timing {
  double median_ms = 0, min_ms = 0;
  int reps = 0;
};

// Median wall time of run(r), with prepare(r) untimed before each call. One
// warm-up call first sizes the run: as many calls as fit the budget, within
// [min_reps, max_reps]; a warm-up slower than the whole budget is kept as a
// sample, and one slower than single_ms is the only one. The Python workers
// time the same way (bench/timing.py).
template <typename Prepare, typename Run>
Timing measure(const Options& o, Prepare&& prepare, Run&& run) {
  auto timed = [&](int r) {
    prepare(r);
    const auto start = std::chrono::steady_clock::now();
    run(r);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> times;
  const double first = timed(0);
  int reps = static_cast<int>(o.budget_ms / std::max(first, 1e-6));
  reps = std::clamp(reps, o.min_reps, o.max_reps);
  if (first > o.budget_ms) {
    times.push_back(first);
    reps = first > o.single_ms ? 0 : std::max(o.min_reps - 1, 0);
  }
  for (int r = 1; r <= reps; ++r) times.push_back(timed(r));
  std::sort(times.begin(), times.end());
  const size_t mid = times.size() / 2;
  const double median = times.size() % 2 ? times[mid] : 0.5 * (times[mid - 1] + times[mid]);
  return {median, times.front(), static_cast<int>(times.size())};
}

inline void report(const char* op, int n, const Timing& t) {
  std::printf("{\"op\": \"%s\", \"n\": %d, \"ms\": %.6f, \"min_ms\": %.6f, \"reps\": %d}\n", op,
              n, t.median_ms, t.min_ms, t.reps);
  std::fflush(stdout);
}

}  // namespace bench
