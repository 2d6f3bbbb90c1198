// corvane_fuzz: drives every catalogue entry with random call frames and
// checks that each call ends in success or a clean error (see judge() in
// fuzz_frame.cc); crashes, sanitizer reports and hangs are caught as well.
//
//   corvane_fuzz --seconds 60 --seed 7 [--iterations N] [--corpus DIR [--save]]
//   corvane_fuzz --replay DIR
//
// Most frames are valid frames of one handler (random SPD or general
// matrices, right-hand sides, batches, chains, tokens) with zero to a few
// fields changed, so that calls get past the first shape check; some are
// built at random, some are mutations of corpus entries. With --save every
// frame whose outcome class is new, and every frame that breaks a rule, is
// written to the corpus directory as a text file (format in fuzz_frame.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/cache_control.h"
#include "ffi/dist_handlers.h"
#include "fuzz_frame.h"

// Each run repeats one cycle: pick or build a frame description, render it as text, call the
// handler, judge the outcome and report or save the frame. main reads the options and installs the
// crash reports, then hands over either to fuzz, which generates frames from a seeded Rng, or to
// replay, which reads them from a directory. Both run every frame through run_checked, which must
// publish the frame's text before the call and the start time after that. The crash handlers and
// the Watchdog thread read this shared state to name the frame that crashed or hung. A frame may
// be marked valid only while it is unmutated, because that mark turns any error into a violation.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;
using Dims = std::vector<int64_t>;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

// Small sizes, negatives and values around the 32- and 64-bit limits. Products of them overflow
// easily: 2^62 times 2 already exceeds int64.
const std::vector<int64_t> kSpecialInts = {
    0,       1,        2,       3,           -1,          -2,          64,          128,
    130,     kI32Max,  kI32Min, int64_t{1} << 31, int64_t{1} << 32, int64_t{1} << 40,
    int64_t{1} << 62, kI64Max, kI64Min, -(int64_t{1} << 40)};
// Not-a-number, both infinities, both zeros, and magnitudes where ordinary arithmetic leaves the
// finite range: 1e308 times 10 is infinite, and 1e-300 squared underflows to zero.
const std::vector<double> kSpecialReals = {
    std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 0.0, -0.0, 1e308, -1e308,
    5e-324, -1.0, 1e-300, 1.0};

// The single source of randomness, so one seed fixes the sequence of frames. The engine's output
// is set by the C++ standard, but uniform_real_distribution and std::shuffle are not, so a seed
// may give other frames with another standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // Draws from 0 to n - 1. For n <= 0 it returns 0 without advancing the engine, so callers can
  // pass an empty size but must not then index with the result.
  int64_t below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(g_() % static_cast<uint64_t>(n)); }
  // Both ends are included: range(3, 5) is 3 + below(3), which gives 3, 4 or 5. The width hi - lo
  // + 1 must fit in int64.
  int64_t range(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(g_) < p; }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_); }
  int64_t word() { return static_cast<int64_t>(g_()); }
  // Needs a non-empty vector, since below(0) would still select index 0. The result is a reference
  // into v, so when v is a temporary list the value has to be copied within the same full
  // expression, as the callers here do.
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<size_t>(below(static_cast<int64_t>(v.size())))]; }
  std::mt19937_64& engine() { return g_; }

 private:
  std::mt19937_64 g_;
};

// Rounds to two decimals, so 1.236 becomes 1.24.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// a + b, wrapping as two's complement: a nudged extreme value stays extreme.
int64_t add_wrapping(int64_t a, int64_t b) {
  // The sum is formed in unsigned arithmetic because signed overflow is undefined. kI64Max plus 1
  // comes out as kI64Min.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// ---------------------------------------------------------------------------
// Valid frames

struct Generated {
  FrameDesc desc;
  bool valid = false;  // every field valid: the call must succeed
};

// Triplet form: rows, cols and vals run in parallel, and entry k is vals[k] at (rows[k], cols[k]).
// A position may occur more than once, and its entries then add up.
struct Matrix {
  int64_t n = 0;
  std::vector<int64_t> rows, cols;
  std::vector<double> vals;
};

// Strictly diagonally dominant, so SPD (upper triangle, as CHOLMOD reads it;
// lower entries carry junk it must ignore) or nonsingular. Entries come
// shuffled and some diagonal ones split into duplicates.
Matrix random_matrix(Rng& rng, bool spd, int64_t n) {
  Matrix m;
  m.n = n;
  // Sum of the absolute off-diagonal values of each row. Repeated positions add their absolute
  // values separately, so this is an upper bound on the true row sum even when duplicates cancel.
  std::vector<double> rowsum(static_cast<size_t>(n), 0.0);
  struct E {
    int64_t r, c;
    double v;
  };
  std::vector<E> e;
  // Up to 2n attempts. Those that land on the diagonal are skipped below, so fewer entries may
  // result. With n = 1 there is no off-diagonal position to fill.
  const int64_t off = n <= 1 ? 0 : rng.below(2 * n + 1);
  for (int64_t k = 0; k < off; ++k) {
    const int64_t i = rng.below(n), j = rng.below(n);
    if (i == j) continue;
    const double v = round2(rng.real(-1.0, 1.0));
    if (spd) {
      e.push_back({std::min(i, j), std::max(i, j), v});
      // The one stored upper entry stands for both (i, j) and (j, i), so it counts towards both
      // rows. The lower entry added next is left out of the sums because it is not part of the
      // matrix.
      rowsum[i] += std::fabs(v), rowsum[j] += std::fabs(v);
      if (rng.chance(0.3)) e.push_back({std::max(i, j), std::min(i, j), round2(rng.real(-5, 5))});
    } else {
      e.push_back({i, j, v});
      rowsum[i] += std::fabs(v);
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    // Keeps the diagonal above the row sum by about 1 at least, whatever the rounding does. With a
    // row sum of 0.70 and a draw of 0.25, round2(1.95) + 0.01 gives 1.96. The updown frames rely
    // on this margin.
    double d = round2(1.0 + rowsum[i] + rng.real(0.0, 1.0)) + 0.01;
    // A negative diagonal keeps strict dominance and so nonsingularity, but it would destroy
    // positive definiteness, hence the test on spd.
    if (!spd && rng.chance(0.3)) d = -d;
    if (rng.chance(0.2)) {
      // Halving a double of this size is exact, so the two duplicates add up to d again without
      // rounding error.
      e.push_back({i, i, d / 2}), e.push_back({i, i, d / 2});
    } else {
      e.push_back({i, i, d});
    }
  }
  std::shuffle(e.begin(), e.end(), rng.engine());
  for (const E& x : e) m.rows.push_back(x.r), m.cols.push_back(x.c), m.vals.push_back(x.v);
  return m;
}

BufferDesc ints_buffer(XLA_FFI_DataType dtype, std::vector<int64_t> values, Dims dims) {
  BufferDesc b;
  b.dtype = dtype;
  b.dims = std::move(dims);
  b.ints = std::move(values);
  return b;
}

BufferDesc reals_buffer(std::vector<double> values, Dims dims) {
  BufferDesc b;
  b.dtype = XLA_FFI_DataType_F64;
  b.dims = std::move(dims);
  b.reals = std::move(values);
  return b;
}

// A result buffer has only a type and a shape; its value lists stay empty.
BufferDesc result(XLA_FFI_DataType dtype, Dims dims) {
  BufferDesc b;
  b.dtype = dtype;
  b.dims = std::move(dims);
  return b;
}

// The kind stays at AttrDesc's default, kS64.
AttrDesc scalar_attr(std::string name, int64_t v) {
  AttrDesc a;
  a.name = std::move(name);
  a.ints = {v};
  return a;
}

AttrDesc array_attr(std::string name, std::vector<int64_t> v) {
  AttrDesc a;
  a.name = std::move(name);
  a.kind = AttrKind::kArrayS64;
  a.ints = std::move(v);
  return a;
}

// A negative count, which storage_count returns for a shape past the cap, yields an empty list
// instead of a huge allocation.
std::vector<double> random_reals(Rng& rng, int64_t count) {
  std::vector<double> v(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (double& x : v) x = round2(rng.real(-3.0, 3.0));
  return v;
}

// Repeated entries act as weights: 3 fills three of the fifteen places and comes up one time in
// five. With at most 33 rows, 4 batch items and 130 columns, the largest right-hand side has 17160
// elements, well below kMaxElements.
int64_t pick_n(Rng& rng) {
  static const std::vector<int64_t> ns = {0, 1, 1, 2, 2, 3, 3, 3, 4, 5, 6, 8, 12, 17, 33};
  return rng.pick(ns);
}

int64_t pick_batch(Rng& rng) {
  static const std::vector<int64_t> batches = {0, 1, 1, 2, 2, 3, 4};
  return rng.pick(batches);
}

// -1 for a 1-D right-hand side, else its column count.
int64_t pick_cols(Rng& rng) {
  if (rng.chance(0.45)) return -1;
  if (rng.chance(0.03)) return 130;  // more than one 64-column panel
  static const std::vector<int64_t> cols = {0, 1, 2, 2, 3, 4, 8, 9};
  return rng.pick(cols);
}

// A negative batch or column count leaves that dimension out, while 0 keeps it as an empty one.
// (-1, 3, -1) gives {3}, and (2, 3, 0) gives {2, 3, 0}.
Dims rhs_dims(int64_t batch, int64_t n, int64_t cols) {
  Dims d;
  if (batch >= 0) d.push_back(batch);
  d.push_back(n);
  if (cols >= 0) d.push_back(cols);
  return d;
}

std::string backend_tag(Backend b) {
  switch (b) {
    case Backend::kKlu: return "klu";
    case Backend::kUmf: return "umf";
    case Backend::kMumps: return "mumps";
    default: return "chol";
  }
}

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The value sets of a batch: each a positive multiple of the base, so every
// item stays SPD or nonsingular.
std::vector<double> batched_values(Rng& rng, const std::vector<double>& base, int64_t batch) {
  // Items follow one another, so value k of item t sits at t * base.size() + k, which matches the
  // {batch, nnz} shape add_triplets gives it. Scales lie between 0.5 and 2, and a batch of 0 gives
  // an empty list.
  std::vector<double> v;
  for (int64_t t = 0; t < batch; ++t) {
    const double scale = rng.chance(0.3) ? 1.0 : round2(rng.real(0.5, 2.0));
    for (double x : base) v.push_back(x * scale);
  }
  return v;
}

// Appends row indices, column indices and values, in that order. A batch shares one set of indices
// and only the values gain a leading dimension. A negative batch means a plain frame with 1-D
// values; a batch of 0 is still a batch and gives {0, nnz}.
void add_triplets(FrameDesc& s, const Matrix& m, int64_t batch, Rng& rng) {
  const int64_t nnz = static_cast<int64_t>(m.rows.size());
  s.args.push_back(ints_buffer(XLA_FFI_DataType_S32, m.rows, {nnz}));
  s.args.push_back(ints_buffer(XLA_FFI_DataType_S32, m.cols, {nnz}));
  if (batch < 0) {
    s.args.push_back(reals_buffer(m.vals, {nnz}));
  } else {
    s.args.push_back(reals_buffer(batched_values(rng, m.vals, batch), {batch, nnz}));
  }
}

// A numbered row's (first, total): the call's items somewhere in a larger
// batch, or the whole of it.
BufferDesc numbering_buffer(Rng& rng, int64_t batch) {
  // The total is at least first + batch, so the items always fit. With batch 3, first 2 and one
  // spare place the pair is {2, 6}: items 2, 3 and 4 out of 6.
  const int64_t first = rng.chance(0.3) ? 0 : rng.below(5);
  return ints_buffer(XLA_FFI_DataType_S32, {first, first + batch + rng.below(3)}, {2});
}

int64_t pick_op(Rng& rng, Backend b) {
  // Other values of either attribute are refused; mutations reach them.
  return rng.below(b == Backend::kChol ? 9 : 2);
}

std::string op_name(Backend b) { return b == Backend::kChol ? "mode" : "trans"; }

// Chooses the frame's shape from the catalogue signature and details, such as batching or the kind
// of result, from parts of the handler's name. Every branch appends arguments in the order of the
// signature, so a new signature needs a branch of its own here.
Generated valid_frame(Rng& rng, const HandlerInfo& h) {
  Generated g;
  FrameDesc& s = g.desc;
  s.handler = h.name;
  // A numbered row takes its signature's frame and the numbering after its
  // other arguments.
  const std::string inner = numbered_inner(h.signature);
  const bool numbered = !inner.empty();
  const std::string sig = numbered ? inner : h.signature;
  const std::string name = h.name;
  // slogdet takes a batch of value sets (or of tokens) and gives two numbers
  // an item; rcond a batch of tokens, one number an item.
  const bool slogdet = has(name, "slogdet");
  const bool batched = has(name, "batched") || slogdet || has(name, "rcond");
  const bool spd = h.backend == Backend::kChol;
  // Branches below lower this where an error is acceptable. False does not demand a failure; it
  // only stops run_checked from demanding success.
  g.valid = true;
  // What the solver libraries refuse of their own accord, and so may fail:
  // KLU and UMFPACK take no matrix of dimension 0 (slogdet answers for it
  // itself); CHOLMOD no update with no rows or columns.
  const auto refused_by_library = [&](int64_t n) { return n == 0 && !spd && !slogdet; };

  // A prefix match, because the signature goes on with a template argument, as in
  // sig::TripletSolve<sig::ModeAttr>.
  if (sig.rfind("sig::TripletSolve", 0) == 0) {
    const int64_t n = pick_n(rng), cols = pick_cols(rng), batch = batched ? pick_batch(rng) : -1;
    g.valid = !refused_by_library(n);
    add_triplets(s, random_matrix(rng, spd, n), batch, rng);
    const Dims d = rhs_dims(batch, n, cols);
    s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
    s.rets.push_back(result(XLA_FFI_DataType_F64, d));
    s.attrs.push_back(scalar_attr(op_name(h.backend), pick_op(rng, h.backend)));
    if (numbered) s.args.push_back(numbering_buffer(rng, batch));
  } else if (sig == "sig::TripletScalar" || sig == "sig::TripletFactor") {
    const int64_t n = pick_n(rng), batch = batched ? pick_batch(rng) : -1;
    g.valid = !refused_by_library(n);
    const Matrix m = random_matrix(rng, spd, n);
    add_triplets(s, m, batch, rng);
    const int64_t nnz = static_cast<int64_t>(m.rows.size());
    if (sig == "sig::TripletFactor") {
      // The two token words may come as {2} or {1, 2}; both shapes hold two elements.
      s.rets.push_back(result(XLA_FFI_DataType_S64, rng.chance(0.8) ? Dims{2} : Dims{1, 2}));
    } else if (has(name, "selinv")) {
      // One number for each input triplet, duplicates included, so the length is nnz rather than
      // n.
      s.rets.push_back(result(XLA_FFI_DataType_F64, {nnz}));
    } else if (slogdet) {
      s.rets.push_back(result(XLA_FFI_DataType_F64, {batch, 2}));
    } else {
      // A single number is a valid result both with rank 0 and as a vector of length 1, so both
      // shapes are tried.
      s.rets.push_back(result(XLA_FFI_DataType_F64, batched ? Dims{batch} : rng.chance(0.5) ? Dims{} : Dims{1}));
    }
    // No buffer in this frame has n as a dimension, and the indices show only a lower bound on it,
    // so it travels as an attribute.
    s.attrs.push_back(scalar_attr("n", n));
    if (numbered) s.args.push_back(numbering_buffer(rng, batch));
  } else if (sig == "sig::ChainedSolve") {
    const int64_t n = pick_n(rng), batch = batched ? pick_batch(rng) : -1;
    add_triplets(s, random_matrix(rng, spd, n), batch, rng);
    const int64_t R = rng.below(4);
    // The chains of all right-hand sides lie end to end in modes, and lens says how many belong to
    // each. With lens {2, 0, 1}, the first two modes belong to the first right-hand side, none to
    // the second and the last one to the third.
    std::vector<int64_t> lens, modes;
    for (int64_t r = 0; r < R; ++r) {
      lens.push_back(rng.below(4));
      for (int64_t k = 0; k < lens.back(); ++k) modes.push_back(rng.below(9));
      const Dims d = rhs_dims(batch, n, pick_cols(rng));
      s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
      s.rets.push_back(result(XLA_FFI_DataType_F64, d));
    }
    if (rng.chance(0.2)) modes.push_back(rng.below(9));  // past every chain, never read
    // Any nonzero value asks for the extra result, not just 1, so 2 and -1 are valid too. The
    // result must be added in exactly those cases.
    const int64_t want_logdet = rng.chance(0.5) ? 0 : rng.pick(std::vector<int64_t>{1, 1, 2, -1});
    if (want_logdet != 0) {
      s.rets.push_back(result(XLA_FFI_DataType_F64, batched ? Dims{batch} : rng.chance(0.5) ? Dims{} : Dims{1}));
    }
    s.attrs.push_back(array_attr("mode_chain", modes));
    s.attrs.push_back(array_attr("chain_lens", lens));
    s.attrs.push_back(scalar_attr("want_logdet", want_logdet));
    // There may be no right-hand side at all (R = 0), so n cannot be left to their shapes.
    s.attrs.push_back(scalar_attr("n", n));
  } else if (sig.rfind("sig::TokenSolve", 0) == 0 || sig == "sig::TokenScalar") {
    // The matrix behind a token is fixed, so n has to come from the fixture and not from pick_n;
    // otherwise the right-hand side would not match the factor.
    const int k = static_cast<int>(rng.below(kFixtures));
    const int64_t n = fixture_dimension(k);
    const std::string word = backend_tag(h.backend) + std::to_string(k);
    const int64_t batch = batched ? pick_batch(rng) : -1;
    // A batched solve may use one token of shape {2} for all its items, while the right-hand side
    // keeps its batch dimension. A scalar row has no other argument to give the batch size, so
    // there every item brings its own token.
    const bool shared = sig != "sig::TokenScalar" && batched && rng.chance(0.5);
    BufferDesc token;
    token.dtype = XLA_FFI_DataType_S64;
    const int64_t tokens = batched && !shared ? batch : 1;
    token.dims = batched && !shared ? Dims{batch, 2} : Dims{2};
    // A token is two S64 words, and the reference stands at the first of them. For batch 3 the
    // list has six zeros with references at positions 0, 2 and 4. For batch 0 both lists are
    // empty.
    token.ints.assign(static_cast<size_t>(2 * tokens), 0);
    for (int64_t t = 0; t < tokens; ++t) token.refs.emplace_back(static_cast<size_t>(2 * t), word);
    s.args.push_back(token);
    if (sig == "sig::TokenScalar") {
      s.rets.push_back(result(XLA_FFI_DataType_F64, slogdet   ? Dims{batch, 2}
                                                    : batched ? Dims{batch}
                                                    : rng.chance(0.5) ? Dims{} : Dims{1}));
    } else {
      const Dims d = rhs_dims(batch, n, pick_cols(rng));
      s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
      s.rets.push_back(result(XLA_FFI_DataType_F64, d));
      s.attrs.push_back(scalar_attr(op_name(h.backend), pick_op(rng, h.backend)));
    }
  } else if (sig == "sig::UpdownSolve") {
    const int64_t n = pick_n(rng), k = rng.below(4), cols = pick_cols(rng);
    // A frame with no rows or no update columns is still called, but either success or an error is
    // accepted.
    g.valid = n > 0 && k > 0;
    add_triplets(s, random_matrix(rng, true, n), -1, rng);
    // Small enough that A - C C' stays diagonally dominant.
    std::vector<double> c(static_cast<size_t>(n * k));
    // Dividing by n keeps C C' small. For n = 3 and k = 3 each entry of C is at most 0.1, so
    // entries of C C' are at most 0.03 and a row adds up to at most 0.09, far below the margin of
    // about 1 that random_matrix leaves on the diagonal.
    for (double& x : c) x = std::round(rng.real(-0.3, 0.3) / std::max<int64_t>(n, 1) * 1e4) / 1e4;
    s.args.push_back(reals_buffer(c, {n, k}));
    const Dims d = rhs_dims(-1, n, cols);
    s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
    s.rets.push_back(result(XLA_FFI_DataType_F64, d));
    s.rets.push_back(result(XLA_FFI_DataType_F64, rng.chance(0.5) ? Dims{} : Dims{1}));
    s.attrs.push_back(scalar_attr("mode", rng.below(9)));
    // Any nonzero value means a downdate, so -3 is as valid as 1.
    s.attrs.push_back(scalar_attr("downdate", rng.chance(0.5) ? 0 : rng.pick(std::vector<int64_t>{1, -3})));
  } else if (sig.rfind("sig::Dist", 0) == 0) {
    // The distributed rows, on MPI_COMM_SELF: `after` first, `done` last.
    const int64_t comm = mumps_comm_self();
    // Without a usable communicator handle the frame is still built and called, but success is not
    // required.
    g.valid = comm >= 0;
    s.args.push_back(reals_buffer({rng.real(-1.0, 1.0)}, {}));
    if (sig == "sig::DistTokenSolve" || sig == "sig::DistTokenScalar") {
      const int k = static_cast<int>(rng.below(kFixtures));
      BufferDesc token;
      token.dtype = XLA_FFI_DataType_S64;
      token.dims = rng.chance(0.8) ? Dims{2} : Dims{1, 2};
      token.ints.assign(2, 0);
      token.refs.emplace_back(0, "mumps" + std::to_string(k));
      s.args.push_back(token);
      if (sig == "sig::DistTokenSolve") {
        const Dims d = rhs_dims(-1, fixture_dimension(k), pick_cols(rng));
        s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
        s.rets.push_back(result(XLA_FFI_DataType_F64, d));
        s.attrs.push_back(scalar_attr("trans", rng.below(2)));
      } else {
        s.rets.push_back(result(XLA_FFI_DataType_F64, {2}));
      }
    } else {
      const int64_t n = pick_n(rng);
      // The back end does not tell the two kinds of factorization apart here, so the choice
      // between an SPD and a general matrix rests on the handler's name.
      const Matrix m = random_matrix(rng, has(name, "chol"), n);
      const int64_t nnz = static_cast<int64_t>(m.rows.size());
      add_triplets(s, m, -1, rng);
      if (sig == "sig::DistSolve") {
        const Dims d = rhs_dims(-1, n, pick_cols(rng));
        s.args.push_back(reals_buffer(random_reals(rng, storage_count(d, kMaxElements)), d));
        s.rets.push_back(result(XLA_FFI_DataType_F64, d));
        s.attrs.push_back(scalar_attr("trans", rng.below(2)));
      } else if (sig == "sig::DistLogdet") {
        s.rets.push_back(result(XLA_FFI_DataType_F64, {3}));
        s.rets.push_back(result(XLA_FFI_DataType_F64, {nnz}));
        s.attrs.push_back(scalar_attr("inverse", rng.below(2)));
        s.attrs.push_back(scalar_attr("n", n));
      } else {
        g.valid = g.valid && n > 0;  // a kept factor needs a row
        s.rets.push_back(result(XLA_FFI_DataType_S64, {2}));
        s.attrs.push_back(scalar_attr("n", n));
      }
    }
    // Added after the branches so that it stays the last result whatever they appended before it.
    s.rets.push_back(result(XLA_FFI_DataType_F64, rng.chance(0.5) ? Dims{} : Dims{1}));
    s.attrs.push_back(scalar_attr("comm", comm));
  } else if (sig == "sig::IndexScan") {
    // Only the index arrays are passed on; the matrix values are dropped.
    const Matrix m = random_matrix(rng, spd, pick_n(rng));
    const int64_t nnz = static_cast<int64_t>(m.rows.size());
    s.args.push_back(ints_buffer(XLA_FFI_DataType_S32, m.rows, {nnz}));
    s.args.push_back(ints_buffer(XLA_FFI_DataType_S32, m.cols, {nnz}));
    s.rets.push_back(result(XLA_FFI_DataType_S32, rng.chance(0.5) ? Dims{} : Dims{1}));
  }
  return g;
}

// ---------------------------------------------------------------------------
// Random and mutated frames

const std::vector<std::string> kAttrNames = {"n",         "mode",     "trans",      "mode_chain",
                                             "chain_lens", "want_logdet", "downdate", "N",
                                             "batch",     "",         "modes",    "comm",
                                             "inverse"};

XLA_FFI_DataType pick_dtype(Rng& rng) {
  if (rng.chance(0.6)) {
    static const std::vector<XLA_FFI_DataType> common = {XLA_FFI_DataType_S32, XLA_FFI_DataType_S64,
                                                         XLA_FFI_DataType_F64};
    return rng.pick(common);
  }
  return rng.pick(all_dtypes());
}

// Mostly small sizes, which keep the frame plausible; otherwise a boundary value, which may be
// negative or far too large to allocate. The caller has to run fit_storage afterwards.
int64_t pick_dim(Rng& rng) {
  return rng.chance(0.7) ? rng.pick(std::vector<int64_t>{0, 1, 2, 3, 5}) : rng.pick(kSpecialInts);
}

// Keeps a buffer buildable: positive dimensions that multiply past the
// frame limit get a zero beside them (a buffer of no elements may claim
// anything), and values beyond the element count are dropped.
void fit_storage(Rng& rng, BufferDesc& b) {
  // The huge dimension is usually kept so that the handler still sees it. {3, 2^40} may become {0,
  // 2^40}, {3, 0} or {3, 0, 2^40}; each then has no elements.
  if (storage_count(b.dims, kMaxElements) < 0) {
    if (b.dims.size() >= 2 && rng.chance(0.7)) {
      b.dims[static_cast<size_t>(rng.below(static_cast<int64_t>(b.dims.size())))] = 0;
    } else {
      b.dims.insert(b.dims.begin() + rng.below(static_cast<int64_t>(b.dims.size()) + 1), 0);
    }
  }
  // Lists are only ever cut, never padded, because values that are not listed count as zero.
  // References at or past the count go too, as they would point outside the buffer.
  const size_t count = static_cast<size_t>(std::max<int64_t>(storage_count(b.dims, kMaxElements), 0));
  if (b.ints.size() > count) b.ints.resize(count);
  if (b.reals.size() > count) b.reals.resize(count);
  b.refs.erase(std::remove_if(b.refs.begin(), b.refs.end(),
                              [&](const auto& r) { return r.first >= count; }),
               b.refs.end());
}

// Lists at most 64 values and leaves the rest zero. Types other than F64, S32 and S64 get no
// values, and an oversized shape (count -1) gets none either. Most integers lie between 0 and 5,
// so that they often pass as indices.
void fill_values(Rng& rng, BufferDesc& b) {
  b.ints.clear(), b.reals.clear(), b.refs.clear();
  const int64_t count = std::min<int64_t>(storage_count(b.dims, kMaxElements), 64);
  for (int64_t i = 0; i < count; ++i) {
    if (b.dtype == XLA_FFI_DataType_F64) b.reals.push_back(round2(rng.real(-3, 3)));
    if (b.dtype == XLA_FFI_DataType_S32 || b.dtype == XLA_FFI_DataType_S64) {
      b.ints.push_back(rng.chance(0.9) ? rng.below(6) : rng.pick(kSpecialInts));
    }
  }
}

BufferDesc random_buffer(Rng& rng) {
  BufferDesc b;
  b.dtype = pick_dtype(rng);
  const int64_t rank = rng.below(4);
  for (int64_t i = 0; i < rank; ++i) b.dims.push_back(pick_dim(rng));
  fit_storage(rng, b);
  fill_values(rng, b);
  return b;
}

// Replaces the value but not the name or the kind. Integer scalars must end up with exactly one
// entry in ints, while arrays get zero to four.
void random_attr_value(Rng& rng, AttrDesc& a) {
  a.ints.clear();
  switch (a.kind) {
    case AttrKind::kS64:
    case AttrKind::kS32:
      a.ints.push_back(rng.chance(0.5) ? rng.below(10) : rng.pick(kSpecialInts));
      break;
    case AttrKind::kF64:
      a.real = rng.chance(0.5) ? rng.pick(kSpecialReals) : round2(rng.real(-10, 10));
      break;
    case AttrKind::kArrayS64:
    case AttrKind::kArrayS32:
      for (int64_t i = rng.below(5); i > 0; --i) {
        a.ints.push_back(rng.chance(0.7) ? rng.below(10) : rng.pick(kSpecialInts));
      }
      break;
    case AttrKind::kString:
      a.text = rng.chance(0.5) ? "" : "2";
      break;
  }
}

AttrDesc random_attr(Rng& rng) {
  AttrDesc a;
  a.name = rng.pick(kAttrNames);
  a.kind = rng.chance(0.6) ? AttrKind::kS64 : static_cast<AttrKind>(rng.below(6));
  random_attr_value(rng, a);
  return a;
}

// Ignores the handler's layout entirely, so valid stays false. Results are made like arguments and
// then stripped of their values.
Generated random_frame(Rng& rng) {
  Generated g;
  g.desc.handler = rng.pick(handlers()).name;
  for (int64_t i = rng.below(7); i > 0; --i) g.desc.args.push_back(random_buffer(rng));
  for (int64_t i = rng.below(4); i > 0; --i) {
    BufferDesc b = random_buffer(rng);
    b.ints.clear(), b.reals.clear(), b.refs.clear();
    g.desc.rets.push_back(b);
  }
  for (int64_t i = rng.below(5); i > 0; --i) g.desc.attrs.push_back(random_attr(rng));
  return g;
}

// Gives arguments and results equal weight by indexing them as one list. Returns null when there
// are none, which callers must check. The pointer lasts only until the vector it points into
// changes.
BufferDesc* pick_buffer(Rng& rng, FrameDesc& s, bool args_only = false) {
  const size_t na = s.args.size(), nr = args_only ? 0 : s.rets.size();
  if (na + nr == 0) return nullptr;
  const size_t i = static_cast<size_t>(rng.below(static_cast<int64_t>(na + nr)));
  return i < na ? &s.args[i] : &s.rets[i - na];
}

// Returns only arguments with at least one element, so callers can draw a position from the
// element count. The value lists may still be empty, since unlisted values are zero.
BufferDesc* pick_typed_arg(Rng& rng, FrameDesc& s, XLA_FFI_DataType dtype) {
  std::vector<BufferDesc*> found;
  for (BufferDesc& b : s.args) {
    if (b.dtype == dtype && storage_count(b.dims, kMaxElements) > 0) found.push_back(&b);
  }
  return found.empty() ? nullptr : rng.pick(found);
}

// The back end is drawn without regard to the handler, so a frame often receives a token that
// belongs to another back end's store.
std::string random_token_word(Rng& rng) {
  static const std::vector<std::string> tags = {"chol", "klu", "umf"};
  if (rng.chance(0.3)) return "stale-" + rng.pick(tags);
  return rng.pick(tags) + std::to_string(rng.below(kFixtures));
}

// One change to one field of the frame.
void mutate(Rng& rng, FrameDesc& s) {
  // Cases 0 to 16 are spelled out and 17 falls to default, so a new case needs a larger bound
  // here. A case that finds nothing suitable leaves the frame as it was.
  switch (rng.below(18)) {
    case 0: {  // one dimension
      BufferDesc* b = pick_buffer(rng, s);
      if (!b) break;
      if (b->dims.empty()) {
        b->dims.push_back(pick_dim(rng));
      } else {
        int64_t& d = b->dims[static_cast<size_t>(rng.below(static_cast<int64_t>(b->dims.size())))];
        // A nudge keeps the size close to the correct one, which tests exact shape checks, while a
        // special value tests the limits. Nudging kI64Max by 1 wraps to kI64Min.
        d = rng.chance(0.3) ? add_wrapping(d, rng.pick(std::vector<int64_t>{-1, 1, -2})) : rng.pick(kSpecialInts);
      }
      fit_storage(rng, *b);
      break;
    }
    case 1: {  // rank
      BufferDesc* b = pick_buffer(rng, s);
      if (!b) break;
      if (!b->dims.empty() && rng.chance(0.4)) {
        b->dims.erase(b->dims.begin() + rng.below(static_cast<int64_t>(b->dims.size())));
      } else if (rng.chance(0.3)) {
        // Flattening {2, 3} gives {6} with the same elements under another rank. Rank 0 holds a
        // single element, and fit_storage then cuts the listed values to the first.
        const int64_t count = storage_count(b->dims, kMaxElements);
        b->dims = rng.chance(0.5) ? Dims{count} : Dims{};
      } else {
        b->dims.insert(b->dims.begin() + rng.below(static_cast<int64_t>(b->dims.size()) + 1),
                       rng.chance(0.6) ? 1 : pick_dim(rng));
      }
      fit_storage(rng, *b);
      break;
    }
    case 2: {  // element type
      BufferDesc* b = pick_buffer(rng, s);
      if (!b) break;
      b->dtype = pick_dtype(rng);
      // Values live in ints or reals depending on the type, so lists of the old type must not stay
      // behind.
      b->ints.clear(), b->reals.clear(), b->refs.clear();
      if (rng.chance(0.5)) fill_values(rng, *b);
      break;
    }
    case 3: {  // argument list
      const int64_t n = static_cast<int64_t>(s.args.size());
      // A choice that needs more arguments than the frame has falls through to inserting a random
      // buffer. Inserting a copy of an element into its own vector is allowed by the standard,
      // even when the vector has to grow.
      const int64_t what = rng.below(4);
      if (what == 0 && n > 0) {
        s.args.erase(s.args.begin() + rng.below(n));
      } else if (what == 1 && n > 0) {
        s.args.insert(s.args.begin() + rng.below(n + 1), s.args[static_cast<size_t>(rng.below(n))]);
      } else if (what == 2 && n > 1) {
        std::swap(s.args[static_cast<size_t>(rng.below(n))], s.args[static_cast<size_t>(rng.below(n))]);
      } else {
        s.args.insert(s.args.begin() + rng.below(n + 1), random_buffer(rng));
      }
      break;
    }
    case 4: {  // result list
      const int64_t n = static_cast<int64_t>(s.rets.size());
      const int64_t what = rng.below(3);
      if (what == 0 && n > 0) {
        s.rets.erase(s.rets.begin() + rng.below(n));
      } else if (what == 1 && n > 0) {
        s.rets.push_back(s.rets[static_cast<size_t>(rng.below(n))]);
      } else {
        BufferDesc b = random_buffer(rng);
        b.ints.clear(), b.reals.clear(), b.refs.clear();
        s.rets.insert(s.rets.begin() + rng.below(n + 1), b);
      }
      break;
    }
    case 5: {  // a result one element short, or empty
      if (s.rets.empty()) break;
      BufferDesc& r = s.rets[static_cast<size_t>(rng.below(static_cast<int64_t>(s.rets.size())))];
      const int64_t count = storage_count(r.dims, kMaxElements);
      // The result also becomes 1-D: {2, 3} with six elements turns into {5}. The maximum keeps an
      // already empty result at 0 instead of -1.
      r.dims = rng.chance(0.6) ? Dims{std::max<int64_t>(count - 1, 0)} : Dims{0};
      break;
    }
    case 6: {  // attribute value
      if (s.attrs.empty()) break;
      random_attr_value(rng, s.attrs[static_cast<size_t>(rng.below(static_cast<int64_t>(s.attrs.size())))]);
      break;
    }
    case 7: {  // attribute kind
      if (s.attrs.empty()) break;
      AttrDesc& a = s.attrs[static_cast<size_t>(rng.below(static_cast<int64_t>(s.attrs.size())))];
      a.kind = static_cast<AttrKind>(rng.below(6));
      // Between the integer scalar kinds the value is kept, so n = 3 as s64 becomes n = 3 as s32
      // and only the kind is wrong. An array is cut to its first entry, or 0 if it was empty.
      // Other kinds need a fresh value in their own field.
      if (a.kind == AttrKind::kS64 || a.kind == AttrKind::kS32) {
        if (a.ints.size() != 1) a.ints.resize(1, 0);
      } else {
        random_attr_value(rng, a);
      }
      break;
    }
    case 8: {  // attribute set
      const int64_t n = static_cast<int64_t>(s.attrs.size());
      const int64_t what = rng.below(3);
      if (what == 0 && n > 0) {
        s.attrs.erase(s.attrs.begin() + rng.below(n));
      } else if (what == 1 && n > 0) {
        s.attrs[static_cast<size_t>(rng.below(n))].name = rng.pick(kAttrNames);
      } else {
        s.attrs.push_back(random_attr(rng));
      }
      break;
    }
    case 9: {  // an index
      BufferDesc* b = pick_typed_arg(rng, s, XLA_FFI_DataType_S32);
      if (!b || b->ints.empty()) break;
      // Generated matrices have at most 33 rows, so -2 to 40 covers valid indices and near misses
      // on both sides. The cast keeps the low 32 bits of a special value: 2^40 becomes 0 and
      // kI64Max becomes -1.
      b->ints[static_cast<size_t>(rng.below(static_cast<int64_t>(b->ints.size())))] =
          rng.chance(0.5) ? rng.range(-2, 40) : static_cast<int32_t>(rng.pick(kSpecialInts));
      break;
    }
    case 10: {  // a value
      BufferDesc* b = pick_typed_arg(rng, s, XLA_FFI_DataType_F64);
      if (!b || b->reals.empty()) break;
      b->reals[static_cast<size_t>(rng.below(static_cast<int64_t>(b->reals.size())))] =
          rng.pick(kSpecialReals);
      break;
    }
    case 11: {  // every value at once: zero, negated or scaled
      BufferDesc* b = pick_typed_arg(rng, s, XLA_FFI_DataType_F64);
      if (!b) break;
      const double f = rng.pick(std::vector<double>{0.0, -1.0, 1e200, 1e-200});
      // On matrix values, 0 makes the matrix singular and -1 turns a positive definite one
      // negative definite. The factors 1e200 and 1e-200 make products of two entries overflow or
      // underflow.
      for (double& v : b->reals) v *= f;
      break;
    }
    case 12: {  // a token word
      BufferDesc* b = pick_typed_arg(rng, s, XLA_FFI_DataType_S64);
      if (!b) break;
      const int64_t count = storage_count(b->dims, kMaxElements);
      const size_t pos = static_cast<size_t>(rng.below(count));
      // An old reference at this position has to go first; otherwise the position would hold both
      // a reference and the new word.
      b->refs.erase(std::remove_if(b->refs.begin(), b->refs.end(),
                                   [&](const auto& r) { return r.first == pos; }),
                    b->refs.end());
      // Trailing zeros may be missing from the list, so it is extended up to the position before
      // anything is written there.
      if (b->ints.size() <= pos) b->ints.resize(pos + 1, 0);
      if (rng.chance(0.4)) {
        b->refs.emplace_back(pos, random_token_word(rng));
      } else {
        b->ints[pos] = rng.chance(0.5) ? rng.pick(kSpecialInts) : rng.word();
      }
      break;
    }
    case 13:  // execution stage
      // Stage 3 is missing because it is the default and would change nothing in most frames.
      s.stage = rng.pick(std::vector<int64_t>{0, 1, 2, 4, 5, 7, -1, 255, 256, kI32Max, kI32Min});
      break;
    case 14:  // frame size
      s.struct_size_delta = rng.pick(std::vector<int64_t>{-8, 8, 16, -16});
      break;
    case 15:
      s.metadata = true;
      break;
    case 16: {  // a buffer of no elements that claims huge dimensions
      BufferDesc* b = pick_buffer(rng, s);
      if (!b) break;
      const int64_t huge = rng.pick(std::vector<int64_t>{kI32Max, int64_t{1} << 31, int64_t{1} << 40,
                                                         int64_t{1} << 62, kI64Max});
      const int64_t shape = rng.below(4);
      // Every shape contains a zero, so nothing is allocated for the huge dimension, and
      // fit_storage only has to drop the old values.
      b->dims = shape == 0 ? Dims{0, huge} : shape == 1 ? Dims{huge, 0} : shape == 2 ? Dims{huge, 0, 1} : Dims{0, 1, huge};
      fit_storage(rng, *b);
      break;
    }
    default: {  // leading (batch) dimension of one buffer off by one
      BufferDesc* b = pick_buffer(rng, s);
      if (!b || b->dims.empty()) break;
      b->dims[0] = add_wrapping(b->dims[0], rng.chance(0.5) ? 1 : -1);
      fit_storage(rng, *b);
      break;
    }
  }
}

Generated next_frame(Rng& rng, const std::vector<FrameDesc>& seeds) {
  Generated g;
  if (!seeds.empty() && rng.chance(0.15)) {
    g.desc = rng.pick(seeds);
    // The saved expectation belongs to the unchanged frame and would be wrong after a mutation.
    // The frame is judged by the general rules instead.
    g.desc.notes.clear();
    g.desc.expect.clear();
  } else if (rng.chance(0.08)) {
    // Returned without mutations, as there is no valid structure left to vary.
    return random_frame(rng);
  } else {
    g = valid_frame(rng, rng.pick(handlers()));
  }
  const double roll = rng.real(0.0, 1.0);
  // Out of 100 frames about 20 stay unchanged, 55 get one change, 15 get two and 10 get three to
  // five. Few changes let most calls get past the early checks.
  const int mutations = roll < 0.2 ? 0 : roll < 0.75 ? 1 : roll < 0.9 ? 2 : static_cast<int>(rng.range(3, 5));
  for (int i = 0; i < mutations; ++i) mutate(rng, g.desc);
  // A mutated frame may happen to be valid still, so it is not expected to fail either; success is
  // just no longer demanded.
  if (mutations > 0) g.valid = false;
  return g;
}

// ---------------------------------------------------------------------------
// Running, reporting, saving

struct Options {
  double seconds = 0.0;
  int64_t iterations = 0;
  uint64_t seed = 1;
  std::string corpus;
  bool save = false;
  std::string replay;
  double timeout = 30.0;
  bool keep_going = false;
  bool show_slowest = false;
};

// What the crash and hang reports print: the frame being called.
std::mutex current_mutex;
std::string current_text;
// Stays empty while fuzz runs the existing corpus, so a crash in that phase is printed but not
// written again.
std::string crash_path;  // where a crash or hang writes the frame, if saving
// Zero means that no call is running, which keeps the Watchdog quiet between frames.
std::atomic<int64_t> call_started_ns{0};

// The steady clock never jumps, so a change of the system time cannot trigger the time limit.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// write may take only part of the data, so the rest is sent in a loop. An error ends it quietly,
// as nothing is left to report it to.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Called on the way down (sanitizer report, signal, hang): only write(2) and
// open(2), which are safe there.
void report_current(const char* what) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;  // a sanitizer's callback, then its abort()
  write_all(2, what, std::strlen(what));
  write_all(2, current_text.data(), current_text.size());
  if (!crash_path.empty()) {
    const int fd = ::open(crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // The note starts with #, which the text form treats as a comment, so the file can be
      // replayed as it is.
      const char* note = "# crashed or hung the process\n";
      write_all(fd, note, std::strlen(note));
      write_all(fd, current_text.data(), current_text.size());
      ::close(fd);
    }
  }
}

void on_death() { report_current("corvane_fuzz: the process died during this frame:\n"); }

void on_signal(int sig) {
  on_death();
  // The default action is restored before the signal is raised again, so the process ends with the
  // original signal as its status. Returning from the handler instead would run the faulting
  // instruction again.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Under a sanitizer its death callback reports (the sanitizer handles the
// fatal signals itself); UBSan halts without it, through abort() when run
// with abort_on_error=1, so SIGABRT is caught in every build.
void install_crash_reports() {
  // The symbol is declared weak, so its address is null when no sanitizer runtime is linked in.
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(on_death);
  } else {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
  }
  std::signal(SIGABRT, on_signal);
}

// Checks the running call every 100 ms, so a hang is noticed up to that much after the limit. The
// destructor waits for the thread and may take as long.
class Watchdog {
 public:
  explicit Watchdog(double seconds)
      : limit_ns_(static_cast<int64_t>(seconds * 1e9)), thread_([this] { run(); }) {}
  ~Watchdog() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t started = call_started_ns.load();
      // A start time of 0 has to be ruled out first, or the idle state would look like a call that
      // has run since the clock began.
      if (started != 0 && now_ns() - started > limit_ns_) {
        std::lock_guard<std::mutex> lock(current_mutex);
        report_current("corvane_fuzz: a call ran past the time limit with this frame:\n");
        // Ends the process without destructors or exit handlers, which could block on the thread
        // that is still stuck in the call. Status 3 differs from a violation (1) and a usage error
        // (2).
        std::_Exit(3);
      }
    }
  }
  const int64_t limit_ns_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are initialised in this order, and the thread reads
  // limit_ns_ and stop_ as soon as it starts.
  std::thread thread_;
};

// 64-bit FNV-1a. Unlike std::hash, it gives the same value in every build, so file names stay
// stable. Reading the bytes as unsigned char avoids sign extension for bytes above 127.
uint64_t fnv(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Keeps only the low 32 bits. The buffer holds eight digits and the terminator.
std::string hex8(uint64_t h) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(h & 0xffffffffull));
  return buf;
}

// Without a newline, find returns npos and substr takes the whole string. Notes must stay on one
// line, because the text form is read line by line.
std::string first_line(const std::string& s, size_t limit = 160) {
  std::string line = s.substr(0, s.find('\n'));
  return line.size() > limit ? line.substr(0, limit) + "..." : line;
}

// Takes the frame by value so that its notes can be replaced without touching the caller's copy.
// The hash covers the notes as well, so the same frame found at another iteration gets another
// file name.
void save(const std::string& dir, const std::string& stem, FrameDesc desc,
          const std::vector<std::string>& notes) {
  desc.notes = notes;
  const std::string text = to_text(desc);
  const fs::path path = fs::path(dir) / (stem + "-" + hex8(fnv(text)) + ".txt");
  std::ofstream(path) << text;
}

// Directory order is unspecified, so the files are sorted. Otherwise a seed would pick different
// corpus entries on different machines. Subdirectories are not searched.
std::vector<fs::path> corpus_files(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Once the frames are done a report (a leak found at exit) concerns none.
void frames_done() {
  std::lock_guard<std::mutex> lock(current_mutex);
  current_text = "(none: every frame had returned)\n";
}

// Runs one frame under the watchdog; empty or what went wrong.
std::string run_checked(const FrameDesc& desc, bool expect_ok, Outcome& outcome) {
  {
    // The lock must be released before the call. If it were held, the Watchdog would wait for it
    // forever and a hung call would never be reported.
    std::lock_guard<std::mutex> lock(current_mutex);
    current_text = to_text(desc);
  }
  // Set only after the text is in place, so a report cannot show the previous frame for this call.
  call_started_ns.store(now_ns());
  try {
    outcome = run_frame(desc);
  } catch (const std::exception& e) {
    call_started_ns.store(0);
    // Counts as a failure like any broken rule, since a non-empty string is what callers test for.
    // The start time is cleared first, so the Watchdog does not take the rest of the work for a
    // hang.
    return std::string("frame could not be run: ") + e.what();
  }
  call_started_ns.store(0);
  return judge(desc, outcome, expect_ok);
}

int replay(const Options& opt) {
  Watchdog watchdog(opt.timeout);
  int failures = 0, files = 0;
  std::set<std::string> classes;
  for (const fs::path& path : corpus_files(opt.replay)) {
    ++files;
    std::string wrong;
    Outcome outcome;
    try {
      const FrameDesc desc = parse_text(read_file(path));
      // Saved frames include ones that ended in an error, so success is not demanded. A stored
      // expect line travels with the frame to judge.
      wrong = run_checked(desc, false, outcome);
      if (wrong.empty()) classes.insert(outcome_class(desc, outcome));
    } catch (const std::exception& e) {
      wrong = std::string("unreadable: ") + e.what();
    }
    if (!wrong.empty()) {
      ++failures;
      std::cerr << "FAIL " << path.filename().string() << ": " << wrong << '\n';
    }
  }
  frames_done();
  std::cout << "corvane_fuzz: replayed " << files << " frames, " << classes.size()
            << " outcome classes, " << failures << " failures\n";
  // A directory without any frame counts as a failure, so a wrong path cannot pass as a good
  // replay.
  return failures == 0 && files > 0 ? 0 : 1;
}

int fuzz(const Options& opt) {
  Rng rng(opt.seed);
  std::vector<FrameDesc> seeds;
  std::set<std::string> seen;
  Watchdog watchdog(opt.timeout);
  if (!opt.corpus.empty()) {
    for (const fs::path& path : corpus_files(opt.corpus)) {
      try {
        FrameDesc desc = parse_text(read_file(path));
        Outcome outcome;
        // Runs the corpus first so that its outcome classes count as known and are not saved
        // again. A frame that breaks a rule here is not reported, and its class stays unrecorded,
        // but it still serves as a seed.
        if (run_checked(desc, false, outcome).empty()) seen.insert(outcome_class(desc, outcome));
        seeds.push_back(std::move(desc));
      } catch (const std::exception& e) {
        std::cerr << "skipping " << path << ": " << e.what() << '\n';
      }
    }
    if (opt.save) crash_path = (fs::path(opt.corpus) / ("crash-seed" + std::to_string(opt.seed) + ".txt")).string();
  }

  // Taken after the corpus has run, so --seconds covers generated frames only.
  const int64_t start = now_ns();
  const auto out_of_time = [&] {
    // Checked between frames only, so a long call can carry the run past the limit until the
    // Watchdog's own limit applies.
    return opt.seconds > 0 && static_cast<double>(now_ns() - start) / 1e9 >= opt.seconds;
  };
  int64_t iterations = 0, violations = 0, fresh = 0, slowest_ns = 0;
  std::string slowest;  // a frame near the time limit is a hang in the making
  while ((opt.iterations <= 0 || iterations < opt.iterations) && !out_of_time()) {
    if (opt.iterations <= 0 && opt.seconds <= 0) break;
    Generated g = next_frame(rng, seeds);
    Outcome outcome;
    const int64_t t0 = now_ns();
    const std::string wrong = run_checked(g.desc, g.valid, outcome);
    // The measured time includes rendering and judging the frame as well as the call.
    if (now_ns() - t0 > slowest_ns) {
      slowest_ns = now_ns() - t0;
      slowest = to_text(g.desc);
    }
    const std::string where = "seed " + std::to_string(opt.seed) + ", iteration " + std::to_string(iterations);
    if (!wrong.empty()) {
      ++violations;
      std::cerr << "VIOLATION at " << where << ": " << wrong << '\n' << to_text(g.desc) << '\n';
      // The prefix keeps rule-breaking frames apart from those saved for a new outcome class,
      // which start with the handler's name.
      if (opt.save) save(opt.corpus, "fault-" + g.desc.handler, g.desc, {"fault: " + first_line(wrong), "found at " + where});
      if (!opt.keep_going) break;
    } else {
      const std::string cls = outcome_class(g.desc, outcome);
      // insert reports true only the first time a class appears. The frame is not added to seeds,
      // so it is mutated only in a later run that loads the corpus, and such a run gives other
      // frames for the same seed.
      if (seen.insert(cls).second) {
        ++fresh;
        if (opt.save) {
          save(opt.corpus, g.desc.handler, g.desc,
               {"first outcome: " + std::string(code_name(outcome.code)) +
                    (outcome.message.empty() ? "" : " " + first_line(outcome.message)),
                "found at " + where});
        }
      }
    }
    ++iterations;
    if (iterations % 2000 == 0) clear_cache();  // random patterns would pile up otherwise
  }
  frames_done();
  const double secs = static_cast<double>(now_ns() - start) / 1e9;
  std::cout << "corvane_fuzz: seed " << opt.seed << ", " << iterations << " frames in " << secs
            << " s, " << seen.size() << " outcome classes (" << fresh << " new), " << violations
            << " violations; slowest frame " << static_cast<double>(slowest_ns) / 1e6 << " ms\n";
  if (opt.show_slowest) std::cout << slowest;
  return violations == 0 ? 0 : 1;
}

int usage() {
  std::cerr << "usage: corvane_fuzz [--seconds S] [--iterations N] [--seed K] [--corpus DIR [--save]]\n"
               "                    [--timeout S] [--keep-going] [--show-slowest]\n"
               "       corvane_fuzz --replay DIR\n";
  return 2;
}

}  // namespace
}  // namespace corvane::fuzz

int main(int argc, char** argv) {
  using namespace corvane::fuzz;
  Options opt;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Moves i on to the following argument, so the loop does not read the value as an option. A
      // missing value, or a number that std::stod and its relatives cannot parse, throws and ends
      // in the usage text.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--seconds") opt.seconds = std::stod(value());
      else if (a == "--iterations") opt.iterations = std::stoll(value());
      else if (a == "--seed") opt.seed = std::stoull(value());
      else if (a == "--corpus") opt.corpus = value();
      else if (a == "--save") opt.save = true;
      else if (a == "--replay") opt.replay = value();
      else if (a == "--timeout") opt.timeout = std::stod(value());
      else if (a == "--keep-going") opt.keep_going = true;
      else if (a == "--show-slowest") opt.show_slowest = true;
      else return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return usage();
  }
  // Saving needs a directory to write to, and the save calls in fuzz rely on this check.
  if (opt.save && opt.corpus.empty()) return usage();
  install_crash_reports();
  // --replay takes precedence: of the other options only the timeout then has an effect.
  return opt.replay.empty() ? fuzz(opt) : replay(opt);
}
