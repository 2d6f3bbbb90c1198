/*
 * Factors a sparse matrix given as triplets and runs one chain of CHOLMOD solves per right-hand
 * side, for a single value set or for a batch on one pattern. Both handlers pass their
 * variable-length arguments and results through read_chain_buffers, which checks counts, shapes
 * and room and leaves raw pointers in a ChainBuffers. They then obtain the numeric factor and give
 * it to run_solve_chains with those pointers. A wanted log-determinant is the last result, read
 * from the same numeric once the chains have succeeded.
 */
#include "ffi/chol_handlers.h"

#include <algorithm>
#include <vector>

#include "cholmod/chol_chains.h"

namespace corvane {

namespace {

constexpr Backend kChol = Backend::kChol;

// Chain lengths must stay inside "mode_chain": none negative, their sum at
// most its length (checked before anything is read through them).
ffi::Error check_chain_lens(sig::Int64Span mode_chain, sig::Int64Span chain_lens) {
  int64_t total = 0;
  for (int64_t len : chain_lens) {
    // Comparing with what is left, not adding first, keeps the sum from overflowing. With 5 modes
    // and lengths 2, 3, 1 the room left is 5, 3, then 0, so the last length is refused.
    if (len < 0 || len > static_cast<int64_t>(mode_chain.size()) - total) {
      return invalid_argument(message(
          kChol, "chain_lens entries must be non-negative and sum to at most the length of "
                 "mode_chain"));
    }
    total += len;
  }
  return ffi::Error::Success();
}

// The right-hand sides and results of one call, item 0 (the batched handler
// offsets them per item by `stride`).
struct ChainBuffers {
  std::vector<const double*> rhs;
  std::vector<double*> out;
  std::vector<int64_t> nrhs;
  std::vector<int64_t> stride;
  // Stays null unless the log-determinant was asked for; the handlers test this pointer, not the
  // flag.
  double* logdet = nullptr;
};

// Counts of right-hand sides and results, the chain lengths, then every
// right-hand side's shape (`batch` < 0 for the plain handler) and the room in
// its result; all before any pattern or solver work.
ffi::Error read_chain_buffers(ffi::RemainingArgs& args, ffi::RemainingRets& rets,
                              sig::Int64Span mode_chain, sig::Int64Span chain_lens,
                              bool want_logdet, int64_t n, int64_t batch, ChainBuffers& buffers) {
  const size_t R = chain_lens.size();
  if (args.size() != R) {
    return invalid_argument(message(kChol, "number of right-hand sides must match chain_lens"));
  }
  if (rets.size() != R + (want_logdet ? 1 : 0)) {
    return invalid_argument(message(kChol, "number of results must match rhs count (+ logdet)"));
  }
  CORVANE_RETURN_IF_ERROR(check_chain_lens(mode_chain, chain_lens));

  // A batch of 0 still counts as batched, so the right-hand sides must carry a leading dimension
  // of 0.
  const bool batched = batch >= 0;
  for (size_t r = 0; r < R; ++r) {
    auto arg = args.get<sig::F64>(r);
    auto ret = rets.get<sig::F64>(r);
    if (!arg) return arg.error();
    if (!ret) return ret.error();
    // The entry checked the three fixed arguments; these it never saw.
    CORVANE_RETURN_IF_ERROR(check_dimensions(kChol, "argument", 3 + r, arg->dimensions()));
    CORVANE_RETURN_IF_ERROR(check_dimensions(kChol, "result", r, (*ret)->dimensions()));
    const auto dims = arg->dimensions();
    // Index of the n dimension. For a batched shape (4, 10, 3) lead is 1, so n is 10 and cols is
    // 3; for (4, 10) cols is 1.
    const size_t lead = batched ? 1 : 0;
    if (dims.size() != lead + 1 && dims.size() != lead + 2) {
      return invalid_argument(message(kChol, batched ? "each batched rhs must be (batch, n[, nrhs])"
                                                     : "each rhs must be (n) or (n, nrhs) with matching n"));
    }
    if ((batched && dims[0] != batch) || dims[lead] != n) {
      return invalid_argument(message(kChol, batched ? "each batched rhs must be (batch, n[, nrhs])"
                                                     : "each rhs must be (n) or (n, nrhs) with matching n"));
    }
    const int64_t cols = dims.size() == lead + 2 ? dims[lead + 1] : 1;
    const int64_t items = batched ? batch : 1;
    CORVANE_RETURN_IF_ERROR(check_result_matches_b(kChol, "x", count(**ret),
                                                   items * n * cols));
    buffers.rhs.push_back(arg->typed_data());
    buffers.out.push_back((*ret)->typed_data());
    buffers.nrhs.push_back(cols);
    // Counted in doubles, not bytes: with n = 10 and 3 columns, item 2 starts 60 doubles in.
    buffers.stride.push_back(n * cols);
  }
  if (want_logdet) {
    // The count check above guarantees that index R exists here, just after the R solution
    // results.
    auto ret = rets.get<sig::F64>(R);
    if (!ret) return ret.error();
    CORVANE_RETURN_IF_ERROR(check_dimensions(kChol, "result", R, (*ret)->dimensions()));
    CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "logdet", count(**ret), batched ? batch : 1));
    buffers.logdet = (*ret)->typed_data();
  }
  return ffi::Error::Success();
}

}  // namespace

ffi::Error chained_solve_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, ffi::RemainingArgs rhs,
                                 ffi::RemainingRets outs, sig::Int64Span mode_chain,
                                 sig::Int64Span chain_lens, int64_t want_logdet, int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  ChainBuffers buffers;
  CORVANE_RETURN_IF_ERROR(read_chain_buffers(rhs, outs, mode_chain, chain_lens, want_logdet != 0,
                                             n, /*batch=*/-1, buffers));

  // Must outlive the solves: it holds the numeric that the reference and the raw factor pointer
  // below reach into.
  HeldFactor<Chol> factor;
  CORVANE_RETURN_IF_ERROR(factorized<Chol>(Ai, Aj, Ax, n, factor));
  const CholNumeric& numeric = *factor.numeric;
  CORVANE_RETURN_IF_ERROR(to_error(run_solve_chains(
      numeric.factor.get(), n, buffers.rhs.data(), buffers.nrhs.data(), mode_chain.begin(),
      chain_lens.begin(), static_cast<int64_t>(chain_lens.size()), buffers.out.data())));
  if (buffers.logdet != nullptr) buffers.logdet[0] = numeric.logdet;
  return ffi::Error::Success();
}

ffi::Error chained_solve_batched_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                         ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                         sig::Int64Span mode_chain, sig::Int64Span chain_lens,
                                         int64_t want_logdet, int64_t n) {
  int64_t batch = 0;
  CORVANE_RETURN_IF_ERROR(read_batched_values(kChol, Ai, Aj, Ax, batch));
  const int64_t nnz = count(Ai);
  ChainBuffers buffers;
  CORVANE_RETURN_IF_ERROR(read_chain_buffers(rhs, outs, mode_chain, chain_lens, want_logdet != 0,
                                             n, batch, buffers));

  CholPatternPtr pattern;
  // One pattern serves the whole batch, so only the numeric step is repeated per item.
  CORVANE_RETURN_IF_ERROR(pattern_of<Chol>(Ai, Aj, n, pattern));
  const size_t R = chain_lens.size();
  std::vector<const double*> item_rhs(R);
  std::vector<double*> item_out(R);
  // True when an item has no values to read and no results to write, so that items_to_run can take
  // this into account. With no right-hand sides all_of is true, and nnz and logdet alone decide.
  const bool items_empty =
      nnz == 0 && buffers.logdet == nullptr &&
      std::all_of(buffers.stride.begin(), buffers.stride.end(), [](int64_t s) { return s == 0; });
  const int64_t items = items_to_run(batch, items_empty);
  for (int64_t t = 0; t < items; ++t) {
    CholNumericPtr numeric;
    // A failure here or in the solves ends the call; results of items before t stay written.
    CORVANE_RETURN_IF_ERROR(numeric_of<Chol>(pattern, Ax.typed_data() + t * nnz, nnz, numeric));
    for (size_t r = 0; r < R; ++r) {
      item_rhs[r] = buffers.rhs[r] + t * buffers.stride[r];
      item_out[r] = buffers.out[r] + t * buffers.stride[r];
    }
    CORVANE_RETURN_IF_ERROR(to_error(run_solve_chains(
        numeric->factor.get(), n, item_rhs.data(), buffers.nrhs.data(), mode_chain.begin(),
        chain_lens.begin(), static_cast<int64_t>(R), item_out.data())));
    if (buffers.logdet != nullptr) buffers.logdet[t] = numeric->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace corvane
