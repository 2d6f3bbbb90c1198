// libcorvane_mumps.so: the distributed back end on MUMPS over MPI, loaded by
// the handlers on first use (mumps/mumps_api.h).
//
// One body serves real and complex values (MUMPS's DMUMPS and ZMUMPS
// packages, through Mumps<T>); their instances and kept factors live apart.
//
// State, per communicator: a cache of MUMPS instances, one per pattern (its
// analysis and the factor of the last value set it was given), and the kept
// factors. Every decision that changes it (hit or miss, refactorize or not,
// which instance to evict, which token id to issue) is taken from values
// reduced over the communicator, so every process takes the same one, and
// every MUMPS call (itself collective) is made on every process together.

#include <dirent.h>
#include <dmumps_c.h>
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zmumps_c.h>

#include <cctype>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/backend.h"
#include "base/status.h"
#include "base/values.h"
#include "mumps/mumps_api.h"

namespace corvane::dist {
namespace {

constexpr Backend kB = Backend::kMumps;
// MUMPS instances kept per communicator for repeated patterns (each with the
// factor of its last value set); the least recently used goes first.
constexpr size_t kCachedPatterns = 4;
// Factorizations that fail for lack of workspace are retried with ICNTL(14)
// (the workspace relaxation, in percent) doubled, this many times.
constexpr int kWorkspaceRetries = 4;

// One distributed call at a time in this process: MUMPS instances are not
// reentrant, and the calls are ordered across processes by the caller.
std::mutex& call_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::atomic<int64_t> g_analyses{0};
// ICNTL(23) for new analyses: MB of working memory MUMPS may use on this
// process (0: as much as it estimates).
std::atomic<int> g_memory_limit_mb{0};
std::atomic<int64_t> g_factorizations{0};
// The fill-reducing ordering of new analyses: ICNTL(7)'s value (7: MUMPS
// chooses, sequentially or in parallel), or kParallel + ICNTL(29)'s for a
// parallel ordering. Never ICNTL(28)=2 with ICNTL(29)=0: a MUMPS built
// without parallel orderings aborts the process on it instead of failing.
constexpr int kParallel = 100;
std::atomic<int> g_ordering{7};

// Seconds a process waits at the start of a call for the others to make the
// same call before it aborts the job (0: for ever).
std::atomic<double> g_timeout_seconds{1800.0};
// The next kept factor's id on this process. Ids are agreed (the largest
// any process proposes) and never issued twice in a process, whatever the
// communicator, so a token can name no factor but its own: not after
// clear_cache, and not on another communicator.
int64_t g_next_token = 1;

// Figures of the last factorization on this process, for benchmarks.
struct Stats {
  double factor_entries = 0;  // INFO(27): entries in the factor on this process
  double factor_mb = 0;       // INFO(16): MB MUMPS allocated for factorization here
  double total_entries = 0;   // INFOG(29): entries in the factor on all processes
  double analysis_seconds = 0, factor_seconds = 0, solve_seconds = 0;
  double ordering = 0;           // INFOG(7): the sequential ordering used
  double parallel_ordering = 0;  // INFOG(32) = 2: the ordering ran in parallel
};
Stats g_stats;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MUMPS reports large counts as negative millions.
double mumps_count(int64_t v) { return v < 0 ? -static_cast<double>(v) * 1e6 : static_cast<double>(v); }

// The double-precision MUMPS package of a value type.
template <typename T>
struct Mumps;
template <>
struct Mumps<double> {
  using Struc = DMUMPS_STRUC_C;
  using Entry = double;
  static void call(Struc* id) { dmumps_c(id); }
};
template <>
struct Mumps<Complex> {
  using Struc = ZMUMPS_STRUC_C;
  using Entry = ZMUMPS_COMPLEX;  // {r, i}: the layout of std::complex<double>
  static void call(Struc* id) { zmumps_c(id); }
};
static_assert(sizeof(ZMUMPS_COMPLEX) == sizeof(Complex));

template <typename T>
typename Mumps<T>::Entry* mumps_entries(T* values) {
  return reinterpret_cast<typename Mumps<T>::Entry*>(values);
}

template <typename T>
void conjugate_all(T* data, int64_t size) {
  if constexpr (kIsComplex<T>) {
    for (int64_t k = 0; k < size; ++k) data[k] = std::conj(data[k]);
  }
}

Status fail(std::string text) { return Status::Internal(message(kB, text)); }
Status refuse(std::string text) { return Status::InvalidArgument(message(kB, text)); }

void finalize_ours() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}

// MPI at the thread level the handlers need: they run on XLA's threads, not
// on the thread that initialised MPI.
Status ensure_mpi() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return fail("MPI has already been finalized");
  int initialised = 0;
  MPI_Initialized(&initialised);
  if (!initialised) {
    int provided = 0;
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
      return fail("MPI_Init_thread failed");
    }
    std::atexit(finalize_ours);  // MPI started here is finished here
  }
  int level = 0;
  MPI_Query_thread(&level);
  if (level < MPI_THREAD_MULTIPLE) {
    return fail("MPI was initialised at thread level " + std::to_string(level) +
                "; the distributed back end needs MPI_THREAD_MULTIPLE (its handlers run on "
                "XLA's threads)");
  }
  return Status::Ok();
}

struct Comm {
  MPI_Comm c = MPI_COMM_NULL;  // this back end's own duplicate of the caller's communicator
  int64_t handle = 0;          // the caller's
  int rank = 0;
  int64_t next_token = 0;      // the id a kept factor made by this call takes (agreed)
};

// The calls a process can make, named as corvane.distributed names them.
enum class Op : int64_t {
  kSolve = 1,
  kLogdet,
  kLogdetGradient,
  kFactor,
  kSolveFactor,
  kLogdetFactor,
  kClear,
};

std::string op_name(int64_t op, int64_t kind) {
  const std::string prefix = kind == static_cast<int64_t>(Kind::kCholesky) ? "cholesky." : "lu.";
  const std::string logdet = prefix + (kind == static_cast<int64_t>(Kind::kCholesky) ? "logdet"
                                                                                      : "slogdet");
  switch (static_cast<Op>(op)) {
    case Op::kSolve: return prefix + "solve";
    case Op::kLogdet: return logdet;
    case Op::kLogdetGradient: return "the gradient of " + logdet;
    case Op::kFactor: return prefix + "factor";
    case Op::kSolveFactor: return "Factor.solve";
    case Op::kLogdetFactor: return "Factor.slogdet";
    case Op::kClear: return "clear_cache";
  }
  return "call kind " + std::to_string(op);
}

std::string op_name(int64_t op, int64_t kind, int64_t complex) {
  return op_name(op, kind) + (complex ? " with complex values" : "");
}

// What a call is, as every process must make it alike.
struct Call {
  Op op;
  int64_t kind = -1;  // Kind, or -1 (a kept factor's calls, clear_cache)
  int64_t n = -1;     // -1: none given
  int64_t b_rows = -1, b_cols = -1;  // -1: no b
  const int64_t* token = nullptr;
  bool complex = false;  // complex values
  std::string name() const { return op_name(static_cast<int64_t>(op), kind, complex); }
};

// `call`, made with values of type T.
template <typename T>
Call with_values(Call call) {
  call.complex = kIsComplex<T>;
  return call;
}

// Abandons the whole job: a process that never arrives would leave the
// others waiting for ever. The saved analyses go first (an abort runs no
// atexit).
void remove_saved_files();
[[noreturn]] void abort_job(MPI_Comm comm, int rank, const std::string& text) {
  std::fprintf(stderr, "%s\n",
               message(kB, "rank " + std::to_string(rank) + ": " + text).c_str());
  std::fflush(stderr);
  remove_saved_files();
  MPI_Abort(comm, 1);
  std::abort();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Waits for `requests` until the timeout passes (g_timeout_seconds); the
// indices of those still pending then, or none. MPI_Test drives MPI's
// progress; the pause between tests grows from nothing to a millisecond.
std::vector<int> wait_until_deadline(std::vector<MPI_Request>& requests) {
  const double limit = g_timeout_seconds.load();
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> pending(requests.size());
  for (size_t k = 0; k < pending.size(); ++k) pending[k] = static_cast<int>(k);
  for (int round = 0;; ++round) {
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](int k) {
                                   int done = 0;
                                   MPI_Test(&requests[k], &done, MPI_STATUS_IGNORE);
                                   return done != 0;
                                 }),
                  pending.end());
    if (pending.empty()) return pending;
    if (limit > 0 && seconds_since(start) > limit) return pending;
    if (round > 100) {
      const timespec pause{0, std::min(round - 100, 1000) * 1000L};
      nanosleep(&pause, nullptr);
    }
  }
}

// The caller's communicator, duplicated once (collectively, on its first
// distributed call) so that this back end's own messages never meet the
// caller's on it.
std::map<int64_t, MPI_Comm>& duplicates() {
  static auto* d = new std::map<int64_t, MPI_Comm>;
  return *d;
}

Status open_comm(int64_t handle, const Call& call, Comm& out) {
  CORVANE_RETURN_IF_ERROR(ensure_mpi());
  if (handle < INT_MIN || handle > INT_MAX) {
    return refuse("comm " + std::to_string(handle) + " is not an MPI communicator handle");
  }
  // An unknown handle converts to a null pointer in OpenMPI, which is not
  // MPI_COMM_NULL there.
  const MPI_Comm theirs = MPI_Comm_f2c(static_cast<MPI_Fint>(handle));
  if (theirs == MPI_COMM_NULL || theirs == nullptr) {
    return refuse("comm " + std::to_string(handle) + " is not an MPI communicator handle");
  }
  auto found = duplicates().find(handle);
  if (found == duplicates().end()) {
    // Non-blocking, so that a process that never arrives ends the job here too.
    MPI_Comm own = MPI_COMM_NULL;
    std::vector<MPI_Request> request(1);
    if (MPI_Comm_idup(theirs, &own, request.data()) != MPI_SUCCESS) {
      return fail("MPI_Comm_idup failed");
    }
    if (!wait_until_deadline(request).empty()) {
      int rank = 0;
      MPI_Comm_rank(theirs, &rank);
      abort_job(theirs, rank,
                "waited " + seconds_text(g_timeout_seconds.load()) + " s in " + call.name() +
                    ", the first distributed call on this communicator, for processes that "
                    "did not arrive; aborting the job (corvane.distributed.set_timeout)");
    }
    found = duplicates().emplace(handle, own).first;
  }
  out.handle = handle;
  out.c = found->second;
  MPI_Comm_rank(out.c, &out.rank);
  return Status::Ok();
}

// CORVANE_MUMPS_TRACE=1 prints every agreement step (rank, what) to stderr.
void trace(const Comm& comm, const char* what, int64_t a = 0, int64_t b = 0) {
  static const bool on = std::getenv("CORVANE_MUMPS_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "[corvane mumps rank %d] %s %lld %lld\n", comm.rank, what,
                       static_cast<long long>(a), static_cast<long long>(b));
}

// A parameter every process must pass alike, and what to call it when they do not.
struct Param {
  int64_t value;
  const char* what;
};

// The one agreement step: every process's own status and parameters in,
// one status out, the same on every process. A failure anywhere is the
// failure of the lowest failing rank (its kind and message, broadcast); then
// parameters that differ between processes are refused.
Status agree(const Comm& comm, const Status& local, const std::vector<Param>& params = {}) {
  std::vector<int64_t> mine;
  mine.reserve(1 + 2 * params.size());
  mine.push_back(local.ok() ? INT64_MAX : comm.rank);
  for (const Param& p : params) {
    mine.push_back(p.value);
    mine.push_back(p.value == INT64_MIN ? INT64_MAX : -p.value);
  }
  trace(comm, "agree", static_cast<int64_t>(params.size()), local.ok());
  std::vector<int64_t> low(mine.size());
  MPI_Allreduce(mine.data(), low.data(), static_cast<int>(mine.size()), MPI_INT64_T, MPI_MIN,
                comm.c);
  if (low[0] != INT64_MAX) {
    const int root = static_cast<int>(low[0]);
    int64_t head[2] = {static_cast<int64_t>(local.kind()),
                       static_cast<int64_t>(local.message().size())};
    MPI_Bcast(head, 2, MPI_INT64_T, root, comm.c);
    std::string text = comm.rank == root ? local.message() : std::string(head[1], '\0');
    MPI_Bcast(text.data(), static_cast<int>(head[1]), MPI_CHAR, root, comm.c);
    if (text.empty()) text = message(kB, "rank " + std::to_string(root) + " failed");
    return head[0] == static_cast<int64_t>(Status::Kind::kInvalidArgument)
               ? Status::InvalidArgument(std::move(text))
               : Status::Internal(std::move(text));
  }
  for (size_t k = 0; k < params.size(); ++k) {
    const int64_t least = low[1 + 2 * k], most = -low[2 + 2 * k];
    if (least != most) {
      return refuse(std::string("processes disagree on ") + params[k].what + " (" +
                    std::to_string(least) + " to " + std::to_string(most) + ")");
    }
  }
  return Status::Ok();
}

Status on_rank(const Comm& comm, const std::string& text) {
  return refuse("rank " + std::to_string(comm.rank) + ": " + text);
}

// A fingerprint of a block of doubles, by their bits (FNV-1a folded to 63 bits).
int64_t fingerprint(const double* data, int64_t count) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t k = 0; k < count; ++k) {
    uint64_t bits;
    std::memcpy(&bits, data + k, sizeof bits);
    h = (h ^ bits) * 1099511628211ull;
  }
  return static_cast<int64_t>(h >> 1);
}

// What every entry point checks of this process's share before any MUMPS call.
template <typename T>
Status check_share(const Comm& comm, const ShareOf<T>& a) {
  const int64_t n = a.n;
  if (n < 0 || n > INT32_MAX - 1) {
    return refuse("matrix dimension " + std::to_string(n) + " is out of range");
  }
  if (a.nnz < 0) return on_rank(comm, "Ai, Aj, Ax must have the same length");
  for (int64_t k = 0; k < a.nnz; ++k) {
    if (a.rows[k] < 0 || a.rows[k] >= a.n || a.cols[k] < 0 || a.cols[k] >= a.n) {
      return on_rank(comm, "COO index out of range for matrix dimension " + std::to_string(a.n) +
                               " (entry " + std::to_string(k) + ": row " +
                               std::to_string(a.rows[k]) + ", column " +
                               std::to_string(a.cols[k]) + ")");
    }
  }
  return Status::Ok();
}

template <typename T>
Status check_finite(const Comm& comm, const ShareOf<T>& a) {
  for (int64_t k = 0; k < a.nnz; ++k) {
    if (!is_finite_value(a.values[k])) {
      return fail("rank " + std::to_string(comm.rank) + ": matrix has a non-finite value (entry " +
                  std::to_string(k) + ")");
    }
  }
  return Status::Ok();
}

// One MUMPS instance: its analysis of one pattern, and the factor of the
// value set it was given last.
template <typename T>
struct Instance {
  typename Mumps<T>::Struc id;
  bool alive = false;
  // Set on a cached instance whose analysis was saved (MUMPS's save, JOB=7,
  // right after the analysis): the files a kept factor's instance of the same
  // pattern is restored from. MUMPS cannot copy an instance; restoring its
  // saved analysis costs a small fraction of analysing again.
  bool owns_snapshot = false;
  int64_t serial = 0;
  Kind kind = Kind::kLu;
  int64_t n = 0;
  // This process's share of the pattern as the caller gave it.
  std::vector<int32_t> key_rows, key_cols;
  // What MUMPS reads: 1-based indices, and the given entry behind each;
  // after those, the mirrored entries of a Hermitian matrix (see read_pattern),
  // each the conjugate of the given entry in `mirrors`.
  std::vector<MUMPS_INT> irn, jcn;
  std::vector<int64_t> given, mirrors;
  std::vector<T> a;
  bool upper_only = false;  // Cholesky: entries below the diagonal are not read
  // The given values of the current factor (bits), when there is one.
  bool factored = false;
  std::vector<T> factored_values;
  T det_sign = 1.0;
  double det_log = 0.0;

  Instance() { std::memset(&id, 0, sizeof id); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Collective: an instance is destroyed on every process of its communicator
  // together (eviction and clearing are agreed decisions).
  ~Instance() {
    if (!alive) return;
    if (owns_snapshot) {
      id.job = -3;  // removes this process's saved files
      Mumps<T>::call(&id);
    }
    id.job = -2;
    Mumps<T>::call(&id);
  }

  bool matches(Kind k, const ShareOf<T>& s) const {
    return kind == k && n == s.n && static_cast<int64_t>(key_rows.size()) == s.nnz &&
           std::equal(key_rows.begin(), key_rows.end(), s.rows) &&
           std::equal(key_cols.begin(), key_cols.end(), s.cols);
  }
  bool holds_values(const ShareOf<T>& s) const {
    return factored && static_cast<int64_t>(factored_values.size()) == s.nnz &&
           (s.nnz == 0 || std::memcmp(factored_values.data(), s.values, sizeof(T) * s.nnz) == 0);
  }
};

// The instances of one value type.
template <typename T>
struct Caches {
  std::list<std::unique_ptr<Instance<T>>> cache;  // most recently used first
  std::map<int64_t, std::unique_ptr<Instance<T>>> kept;
};

struct CommState {
  Caches<double> real;
  Caches<Complex> complex;
  int64_t next_serial = 1;  // shared: saved analyses are named by it
  int64_t calls = 0;  // calls made on this communicator (the same on every process)
};

std::map<int64_t, CommState>& states() {
  static auto* s = new std::map<int64_t, CommState>;  // never destroyed: see ~Instance
  return *s;
}

template <typename T>
Caches<T>& caches(const Comm& comm) {
  CommState& state = states()[comm.handle];
  if constexpr (kIsComplex<T>) {
    return state.complex;
  } else {
    return state.real;
  }
}

// "rank 3", "ranks 0, 2-5".
std::string ranks_text(const std::vector<int>& ranks) {
  std::string text = ranks.size() == 1 ? "rank " : "ranks ";
  for (size_t k = 0; k < ranks.size();) {
    size_t last = k;
    while (last + 1 < ranks.size() && ranks[last + 1] == ranks[last] + 1) ++last;
    if (k > 0) text += ", ";
    text += std::to_string(ranks[k]);
    if (last > k) text += "-" + std::to_string(ranks[last]);
    k = last + 1;
  }
  return text;
}

// The ranks grouped by `key` (groups in the order of their lowest rank),
// each group described as `describe` has it: "rank 0 <what>, ranks 1-3 <what>".
// At most four groups are named.
template <typename Key, typename Describe>
std::string by_rank(int size, Key key, Describe describe) {
  std::vector<std::pair<decltype(key(0)), std::vector<int>>> groups;
  for (int r = 0; r < size; ++r) {
    auto at = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == key(r); });
    if (at == groups.end()) {
      groups.push_back({key(r), {r}});
    } else {
      at->second.push_back(r);
    }
  }
  std::string text;
  for (size_t g = 0; g < groups.size() && g < 4; ++g) {
    text += (g ? ", " : "") + ranks_text(groups[g].second) + describe(groups[g].first, g);
  }
  if (groups.size() > 4) text += ", and " + std::to_string(groups.size() - 4) + " more";
  return text;
}

// The start of every call: each process tells every other which call it is
// making (one record of fixed shape), so that processes that make different
// calls all refuse it, naming each one's call, instead of meeting in
// collectives of different shapes; and a process that never arrives ends the
// job after the timeout instead of leaving the others waiting. Point to point
// with a deadline, so that each process knows which ones arrived.
enum Field { kOp, kSeq, kKind, kComplex, kOk, kN, kRows, kCols, kToken0, kToken1, kNextToken, kFields };

Status begin(int64_t handle, const Call& call, const Status& checked, Comm& comm) {
  CORVANE_RETURN_IF_ERROR(open_comm(handle, call, comm));
  CommState& state = states()[handle];
  const int64_t seq = ++state.calls;
  const int64_t mine[kFields] = {static_cast<int64_t>(call.op),
                                 seq,
                                 call.kind,
                                 call.complex,
                                 checked.ok(),
                                 call.n,
                                 call.b_rows,
                                 call.b_cols,
                                 call.token && checked.ok() ? call.token[0] : 0,
                                 call.token && checked.ok() ? call.token[1] : 0,
                                 g_next_token};
  int size = 1;
  MPI_Comm_size(comm.c, &size);
  std::vector<int64_t> all(static_cast<size_t>(size) * kFields);
  std::copy(mine, mine + kFields, all.begin() + comm.rank * kFields);
  constexpr int kTag = 27;  // this back end's communicator carries no other point-to-point message
  std::vector<MPI_Request> requests;
  std::vector<int> from;  // the rank of each receive
  for (int r = 0; r < size; ++r) {
    if (r == comm.rank) continue;
    requests.emplace_back();
    from.push_back(r);
    MPI_Irecv(all.data() + r * kFields, kFields, MPI_INT64_T, r, kTag, comm.c, &requests.back());
  }
  for (int r = 0; r < size; ++r) {
    if (r == comm.rank) continue;
    requests.emplace_back();
    MPI_Isend(mine, kFields, MPI_INT64_T, r, kTag, comm.c, &requests.back());
  }
  trace(comm, "call (kind, number)", mine[kOp], seq);
  std::vector<int> missing;
  for (int k : wait_until_deadline(requests)) {
    if (k < static_cast<int>(from.size())) missing.push_back(from[k]);
  }
  if (!missing.empty()) {
    abort_job(comm.c, comm.rank,
              "waited " + seconds_text(g_timeout_seconds.load()) + " s in " + call.name() +
                  " (call " + std::to_string(seq) + ") for " + ranks_text(missing) +
                  ", which did not arrive; aborting the job (corvane.distributed.set_timeout)");
  }
  // Every process that arrived has its record here; its sends complete.
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  const auto field = [&](int r, Field f) { return all[static_cast<size_t>(r) * kFields + f]; };
  comm.next_token = 0;
  for (int r = 0; r < size; ++r) comm.next_token = std::max(comm.next_token, field(r, kNextToken));

  const auto which = [&](int r) {
    return std::make_tuple(field(r, kOp), field(r, kSeq), field(r, kKind), field(r, kComplex));
  };
  bool same = true;
  for (int r = 1; r < size; ++r) same = same && which(r) == which(0);
  if (!same) {
    return refuse("processes disagree on the call: " +
                  by_rank(size, which, [](const auto& w, size_t g) {
                    return std::string(g ? " in " : " is in ") +
                           op_name(std::get<0>(w), std::get<2>(w), std::get<3>(w)) + " (call " +
                           std::to_string(std::get<1>(w)) + ")";
                  }));
  }
  // The shapes, where every process's buffers passed their checks (a failed
  // check is reported in its own words, next).
  bool checked_everywhere = true;
  for (int r = 0; r < size; ++r) checked_everywhere = checked_everywhere && field(r, kOk);
  if (!checked_everywhere) return Status::Ok();
  const struct {
    Field f;
    const char* what;
  } shapes[] = {{kN, "n"},
                {kRows, "the number of rows of b"},
                {kCols, "the number of right-hand sides"},
                {kToken0, "the factor token"},
                {kToken1, "the factor token"}};
  for (const auto& s : shapes) {
    bool alike = true;
    for (int r = 1; r < size; ++r) alike = alike && field(r, s.f) == field(0, s.f);
    if (alike) continue;
    return refuse(std::string("processes disagree on ") + s.what + " in " + call.name() +
                  " (call " + std::to_string(seq) + "): " +
                  by_rank(size, [&](int r) { return field(r, s.f); },
                          [](int64_t v, size_t) { return " has " + std::to_string(v); }));
  }
  return Status::Ok();
}

template <typename Struc>
std::string mumps_failure(const char* phase, const Struc& id) {
  return std::string("MUMPS ") + phase + " failed (INFOG(1)=" + std::to_string(id.infog[0]) +
         ", INFOG(2)=" + std::to_string(id.infog[1]) + ")";
}

// MUMPS's own status after a phase. INFOG is global, so every process
// answers alike.
template <typename Inst>
Status phase_status(const char* phase, const Inst& inst) {
  const int code = inst.id.infog[0];
  if (code >= 0) return Status::Ok();
  if (code == -10) {
    return fail(inst.kind == Kind::kCholesky ? "matrix is not positive definite"
                                             : "matrix is singular");
  }
  if (code == -38) {
    return fail("MUMPS analysis failed: this MUMPS has no parallel ordering (PT-Scotch or "
                "ParMETIS) (INFOG(1)=-38)");
  }
  // -13: an allocation failed; -19: more than the limit set per process.
  if (code == -13 || code == -19) {
    return fail("MUMPS ran out of memory in " + std::string(phase) + " (INFOG(1)=" +
                std::to_string(code) + ", INFOG(2)=" + std::to_string(inst.id.infog[1]) + ")");
  }
  return fail(mumps_failure(phase, inst.id));
}

// MUMPS's SYM for a kind of matrix. MUMPS's symmetric modes of complex
// values (SYM=1, 2) are complex symmetric (A = Aᵀ), not Hermitian: a
// Hermitian matrix is given to it whole (read_pattern) and factored as a
// general one.
template <typename T>
MUMPS_INT mumps_sym(Kind kind) {
  return kind == Kind::kCholesky && !kIsComplex<T> ? 1 : 0;
}

// Which given entries MUMPS reads. LU reads them all. Cholesky reads one
// triangle, as corvane.cholesky does: the upper one, unless no process has
// an entry above the diagonal (a lower triangle alone), decided over all
// processes. A Hermitian matrix's triangle is mirrored (each entry off the
// diagonal read again, conjugated, at its mirror position): MUMPS factors
// the whole matrix.
template <typename T>
Status read_pattern(const Comm& comm, Kind kind, const ShareOf<T>& a, Instance<T>& inst) {
  bool upper_only = false;
  if (kind == Kind::kCholesky) {
    int64_t above = 0;
    for (int64_t k = 0; k < a.nnz; ++k) above += a.rows[k] < a.cols[k];
    int64_t any = 0;
    MPI_Allreduce(&above, &any, 1, MPI_INT64_T, MPI_SUM, comm.c);
    upper_only = any > 0;
  }
  inst.upper_only = upper_only;
  inst.irn.clear();
  inst.jcn.clear();
  inst.given.clear();
  inst.mirrors.clear();
  for (int64_t k = 0; k < a.nnz; ++k) {
    if (upper_only && a.rows[k] > a.cols[k]) continue;
    inst.irn.push_back(a.rows[k] + 1);
    inst.jcn.push_back(a.cols[k] + 1);
    inst.given.push_back(k);
  }
  if (kind == Kind::kCholesky && kIsComplex<T>) {
    for (size_t k = 0, read = inst.given.size(); k < read; ++k) {
      if (inst.irn[k] == inst.jcn[k]) continue;
      inst.irn.push_back(inst.jcn[k]);
      inst.jcn.push_back(inst.irn[k]);
      inst.mirrors.push_back(inst.given[k]);
    }
  }
  inst.a.assign(inst.irn.size(), T(0.0));
  return Status::Ok();
}

// A new MUMPS instance for `inst`'s pattern, set up as every instance of
// this back end is: collective.
template <typename T>
Status initialise(const Comm& comm, Instance<T>& inst) {
  auto& id = inst.id;
  id.comm_fortran = static_cast<MUMPS_INT>(comm.handle);
  id.par = 1;  // the host works too
  id.sym = mumps_sym<T>(inst.kind);
  id.job = -1;
  Mumps<T>::call(&id);
  CORVANE_RETURN_IF_ERROR(agree(comm, phase_status("initialisation", inst)));
  inst.alive = true;
  // Silent: errors are reported through INFOG, here.
  id.icntl[0] = -1;
  id.icntl[1] = -1;
  id.icntl[2] = -1;
  id.icntl[3] = 0;
  id.icntl[17] = 3;  // ICNTL(18): the matrix distributed as given, entries on every process
  id.icntl[32] = 1;  // ICNTL(33): the determinant
  id.icntl[22] = g_memory_limit_mb.load();  // ICNTL(23)
  id.n = static_cast<MUMPS_INT>(inst.n);
  id.nnz_loc = static_cast<MUMPS_INT8>(inst.irn.size());
  id.nz_loc = static_cast<MUMPS_INT>(std::min<size_t>(inst.irn.size(), INT32_MAX));
  id.irn_loc = inst.irn.data();
  id.jcn_loc = inst.jcn.data();
  id.a_loc = mumps_entries(inst.a.data());
  return Status::Ok();
}

// A new instance, analysed: collective.
template <typename T>
Status analyse(const Comm& comm, Kind kind, const ShareOf<T>& a,
               std::unique_ptr<Instance<T>>& out) {
  auto inst = std::make_unique<Instance<T>>();
  inst->kind = kind;
  inst->n = a.n;
  inst->key_rows.assign(a.rows, a.rows + a.nnz);
  inst->key_cols.assign(a.cols, a.cols + a.nnz);
  CORVANE_RETURN_IF_ERROR(read_pattern(comm, kind, a, *inst));
  // Fewer entries than rows leaves a row empty: singular before any analysis
  // (which would size its work by n alone).
  int64_t read = static_cast<int64_t>(inst->irn.size()), total = 0;
  MPI_Allreduce(&read, &total, 1, MPI_INT64_T, MPI_SUM, comm.c);
  if (total < a.n) {
    return fail(kind == Kind::kCholesky ? "matrix is not positive definite"
                                        : "matrix is singular");
  }

  const int ordering = g_ordering.load();
  CORVANE_RETURN_IF_ERROR(agree(comm, Status::Ok(), {{ordering, "the ordering (set_ordering)"}}));
  CORVANE_RETURN_IF_ERROR(initialise(comm, *inst));
  auto& id = inst->id;
  if (ordering >= kParallel) {
    id.icntl[27] = 2;                        // ICNTL(28)
    id.icntl[28] = ordering - kParallel;     // ICNTL(29)
  } else {
    id.icntl[27] = ordering == 7 ? 0 : 1;
    id.icntl[6] = ordering;                  // ICNTL(7)
  }
  const auto start = std::chrono::steady_clock::now();
  id.job = 1;
  Mumps<T>::call(&id);
  g_stats.analysis_seconds = seconds_since(start);
  g_stats.ordering = id.infog[6];
  g_stats.parallel_ordering = id.infog[31] == 2;
  ++g_analyses;
  CORVANE_RETURN_IF_ERROR(agree(comm, phase_status("analysis", *inst)));
  out = std::move(inst);
  return Status::Ok();
}

// This process's directory for saved analyses, one folder per communicator
// in it: corvane-mumps-<pid>-<host>-XXXXXX, made on first use under
// CORVANE_MUMPS_SAVE_DIR (else TMPDIR, else /tmp). It goes at exit, on
// SIGTERM (how mpirun ends the other processes of a job that fails), and
// before this back end aborts a job; directories left by processes of this
// host that are gone (killed outright) are swept when a new one is made.
char g_saved[4096];  // its path, for the signal handler; empty until made

// Removes what is under the directory `fd` (folders one level deep), with
// system calls alone: it runs in a signal handler.
void empty_directory(int fd, int depth) {
  char buffer[4096];
  for (bool removed = true; removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
      for (long at = 0; at < got;) {
        struct Entry {
          uint64_t inode;
          int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
        at += entry->length;
        const char* name = entry->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
        } else if (errno == EISDIR && depth > 0) {
          const int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (inner < 0) continue;
          empty_directory(inner, depth - 1);
          close(inner);
          removed = unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
        }
      }
    }
  }
}

void remove_saved_files() {
  if (g_saved[0] == '\0') return;
  const int fd = open(g_saved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    empty_directory(fd, 1);
    close(fd);
  }
  rmdir(g_saved);
}

struct sigaction g_previous_sigterm;

void on_sigterm(int signal) {
  remove_saved_files();
  // Then the signal's previous action: the process dies by it, as it would have.
  sigaction(signal, &g_previous_sigterm, nullptr);
  raise(signal);
}

std::string host_name() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  std::string text(name);
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Removes the directories under `base` of processes of this host, made by
// this user, whose process is gone.
void sweep_stale(const std::string& base, const std::string& host) {
  const std::string prefix = "corvane-mumps-";
  const std::string middle = "-" + host + "-";
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    size_t digits = prefix.size();
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    // <pid>-<host>-XXXXXX, the host exactly ours.
    if (digits == prefix.size() || name.size() != digits + middle.size() + 6 ||
        name.compare(digits, middle.size(), middle) != 0) {
      continue;
    }
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    struct stat info;
    if (pid <= 0 || lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid()) {
      continue;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

const std::string* save_directory() {
  static const std::string* dir = []() -> const std::string* {
    const char* base = std::getenv("CORVANE_MUMPS_SAVE_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    const std::string host = host_name();
    sweep_stale(base, host);
    std::string path = std::string(base) + "/corvane-mumps-" + std::to_string(getpid()) + "-" +
                       host + "-XXXXXX";
    if (path.size() >= sizeof g_saved || mkdtemp(path.data()) == nullptr) return nullptr;
    static std::string made;
    made = path;
    std::snprintf(g_saved, sizeof g_saved, "%s", path.c_str());
    std::atexit(remove_saved_files);
    // Only where SIGTERM would end the process anyway: a handler of the
    // caller's own stays in charge.
    struct sigaction previous;
    if (sigaction(SIGTERM, nullptr, &previous) == 0 && !(previous.sa_flags & SA_SIGINFO) &&
        previous.sa_handler == SIG_DFL) {
      g_previous_sigterm = previous;
      struct sigaction ours = {};
      ours.sa_handler = on_sigterm;
      sigemptyset(&ours.sa_mask);
      sigaction(SIGTERM, &ours, nullptr);
    }
    return &made;
  }();
  return dir;
}

// Saves `inst`'s analysis (made, not yet factored) for kept factors of its
// pattern: collective. Nothing is kept unless every process saved.
template <typename T>
void save_analysis(const Comm& comm, Instance<T>& inst) {
  const std::string* dir = save_directory();
  std::string folder;
  if (dir != nullptr) {
    folder = *dir + "/c" + std::to_string(comm.handle);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  std::error_code unreadable;
  int64_t ready = dir != nullptr && folder.size() < sizeof inst.id.save_dir &&
                  std::filesystem::is_directory(folder, unreadable);
  int64_t everywhere = 0;
  MPI_Allreduce(&ready, &everywhere, 1, MPI_INT64_T, MPI_MIN, comm.c);
  if (!everywhere) return;
  auto& id = inst.id;
  std::snprintf(id.save_dir, sizeof id.save_dir, "%s", folder.c_str());
  // The same name on every process (the serial is agreed); MUMPS adds the rank.
  std::snprintf(id.save_prefix, sizeof id.save_prefix, "p%lld",
                static_cast<long long>(inst.serial));
  id.job = 7;
  Mumps<T>::call(&id);
  int64_t saved = id.infog[0] >= 0 && id.info[0] >= 0;
  MPI_Allreduce(&saved, &everywhere, 1, MPI_INT64_T, MPI_MIN, comm.c);
  if (everywhere) {
    inst.owns_snapshot = true;
  } else {
    id.job = -3;  // whatever was written
    Mumps<T>::call(&id);
  }
  trace(comm, "saved analysis (serial, saved)", inst.serial, everywhere);
}

// A new instance of `from`'s pattern, restored from its saved analysis:
// collective. It does not own the saved files.
template <typename T>
Status restore(const Comm& comm, const Instance<T>& from, std::unique_ptr<Instance<T>>& out) {
  auto inst = std::make_unique<Instance<T>>();
  inst->serial = from.serial;
  inst->kind = from.kind;
  inst->n = from.n;
  inst->key_rows = from.key_rows;
  inst->key_cols = from.key_cols;
  inst->irn = from.irn;
  inst->jcn = from.jcn;
  inst->given = from.given;
  inst->mirrors = from.mirrors;
  inst->a.assign(from.a.size(), T(0.0));
  inst->upper_only = from.upper_only;
  CORVANE_RETURN_IF_ERROR(initialise(comm, *inst));
  auto& id = inst->id;
  std::memcpy(id.save_dir, from.id.save_dir, sizeof id.save_dir);
  std::memcpy(id.save_prefix, from.id.save_prefix, sizeof id.save_prefix);
  // The restored instance takes its controls (ICNTL, among them the memory
  // limit) from the saved one, as they were at its analysis.
  id.job = 8;
  Mumps<T>::call(&id);
  CORVANE_RETURN_IF_ERROR(agree(comm, phase_status("restore", *inst)));
  out = std::move(inst);
  return Status::Ok();
}

// The factor of `a`'s values in `inst`: collective.
template <typename T>
Status factorize(const Comm& comm, const ShareOf<T>& a, Instance<T>& inst) {
  inst.factored = false;
  CORVANE_RETURN_IF_ERROR(agree(comm, check_finite(comm, a)));
  const size_t read = inst.given.size();
  for (size_t k = 0; k < read; ++k) inst.a[k] = a.values[inst.given[k]];
  for (size_t k = 0; k < inst.mirrors.size(); ++k) {
    inst.a[read + k] = conjugate(a.values[inst.mirrors[k]]);
  }
  auto& id = inst.id;
  id.a_loc = mumps_entries(inst.a.data());
  id.irn_loc = inst.irn.data();
  id.jcn_loc = inst.jcn.data();
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    id.job = 2;
    Mumps<T>::call(&id);
    const int code = id.infog[0];
    // Workspace MUMPS sized too small from its own estimate; not while a
    // memory limit of the caller's holds it (more would pass the limit).
    const bool workspace = id.icntl[22] == 0 && (code == -8 || code == -9 || code == -14 ||
                                                 code == -15 || code == -17 || code == -20);
    if (!workspace || attempt == kWorkspaceRetries) break;
    id.icntl[13] = std::max(id.icntl[13], 20) * 2;  // every process alike: INFOG is global
  }
  g_stats.factor_seconds = seconds_since(start);
  ++g_factorizations;
  // det A = RINFOG(12) · 2^INFOG(34), for complex values (RINFOG(12),
  // RINFOG(13)) · 2^INFOG(34); INFOG and RINFOG are global.
  T mantissa;
  if constexpr (kIsComplex<T>) {
    mantissa = T(id.rinfog[11], id.rinfog[12]);
  } else {
    mantissa = id.rinfog[11];
  }
  Status status = phase_status("factorization", inst);
  // A real symmetric matrix's inertia shows in INFOG(12), its negative
  // pivots. A Hermitian one is factored as a general matrix, which counts
  // none: its determinant, real for a Hermitian matrix, is positive when it
  // is positive definite (an even number of negative eigenvalues goes unseen).
  if (status.ok() && inst.kind == Kind::kCholesky &&
      (kIsComplex<T> ? !(std::real(mantissa) > 0) : id.infog[11] > 0)) {
    status = fail("matrix is not positive definite");
  }
  CORVANE_RETURN_IF_ERROR(agree(comm, status));
  g_stats.factor_entries = mumps_count(id.info[26]);
  g_stats.factor_mb = static_cast<double>(id.info[15]);
  g_stats.total_entries = mumps_count(id.infog[28]);
  const double size = std::abs(mantissa);
  if (inst.kind == Kind::kCholesky) {
    inst.det_sign = 1.0;
  } else if (size == 0) {
    inst.det_sign = 0.0;
  } else if constexpr (kIsComplex<T>) {
    inst.det_sign = mantissa / size;
  } else {
    inst.det_sign = mantissa > 0 ? 1.0 : -1.0;
  }
  inst.det_log = std::log(size) + id.infog[33] * std::log(2.0);
  inst.factored_values.assign(a.values, a.values + a.nnz);
  inst.factored = true;
  return Status::Ok();
}

// The cached instance of `a`'s pattern, found or analysed (and saved), first
// in the cache, and whether it holds the factor of `a`'s values: decided
// alike on every process.
template <typename T>
Status find_or_analyse(const Comm& comm, Kind kind, const ShareOf<T>& a, Instance<T>*& out,
                       bool& same_values) {
  CommState& shared = states()[comm.handle];
  Caches<T>& state = caches<T>(comm);
  auto found = std::find_if(state.cache.begin(), state.cache.end(),
                            [&](const auto& inst) { return inst->matches(kind, a); });
  const int64_t serial = found == state.cache.end() ? -1 : (*found)->serial;
  const int64_t same = found != state.cache.end() && (*found)->holds_values(a);
  int64_t mine[3] = {serial, -serial, same};
  int64_t low[3];
  MPI_Allreduce(mine, low, 3, MPI_INT64_T, MPI_MIN, comm.c);
  trace(comm, "pattern (serial, same values)", low[0], low[2]);
  if (low[0] >= 0 && low[0] == -low[1]) {
    state.cache.splice(state.cache.begin(), state.cache, found);
    out = state.cache.front().get();
    same_values = low[2] == 1;
    return Status::Ok();
  }
  std::unique_ptr<Instance<T>> made;
  CORVANE_RETURN_IF_ERROR(analyse(comm, kind, a, made));
  made->serial = shared.next_serial++;
  save_analysis(comm, *made);
  state.cache.push_front(std::move(made));
  while (state.cache.size() > kCachedPatterns) state.cache.pop_back();
  out = state.cache.front().get();
  same_values = false;
  return Status::Ok();
}

// The cached instance of `a`'s pattern holding the factor of its values:
// found, refactorized or made, by decisions every process takes alike.
template <typename T>
Status acquire(const Comm& comm, Kind kind, const ShareOf<T>& a, Instance<T>*& out) {
  bool same_values = false;
  CORVANE_RETURN_IF_ERROR(find_or_analyse(comm, kind, a, out, same_values));
  return same_values ? Status::Ok() : factorize(comm, a, *out);
}

// x = op(A)⁻¹ b with the factor in `inst` (`trans` as in FunctionsOf), b
// from the host, x on every process. MUMPS solves with A or Aᵀ (ICNTL(9)): a
// real symmetric factor is its own transpose; a complex one solves with
// conj(M) as conj(M⁻¹ conj(b)), which is Aᴴ = conj(Aᵀ) for LU and Aᵀ =
// conj(A) for a Hermitian matrix.
template <typename T>
Status solve_with(const Comm& comm, Instance<T>& inst, const BlockOf<T>& b, int trans,
                  const BlockOf<T>& x) {
  const int64_t size = b.n * b.nrhs;
  if (x.data != b.data) std::copy(b.data, b.data + size, x.data);
  if (size == 0) return Status::Ok();
  const bool lu = inst.kind == Kind::kLu;
  const bool transpose = lu && trans != 0;
  const bool conjugated = kIsComplex<T> && (lu ? trans == 2 : trans == 1);
  if (conjugated) conjugate_all(x.data, size);
  auto& id = inst.id;
  id.icntl[8] = transpose ? 2 : 1;  // ICNTL(9)
  id.icntl[19] = 0;                 // ICNTL(20): dense right-hand sides on the host
  id.icntl[20] = 0;                 // ICNTL(21): the solution on the host
  id.nrhs = static_cast<MUMPS_INT>(b.nrhs);
  id.lrhs = static_cast<MUMPS_INT>(b.n);
  id.rhs = comm.rank == 0 ? mumps_entries(x.data) : nullptr;
  const auto start = std::chrono::steady_clock::now();
  id.job = 3;
  Mumps<T>::call(&id);
  id.rhs = nullptr;
  CORVANE_RETURN_IF_ERROR(agree(comm, phase_status("solve", inst)));
  // A block may exceed MPI's int count: broadcast it in pieces.
  constexpr int64_t kPiece = int64_t{1} << 28;
  double* doubles = reinterpret_cast<double*>(x.data);
  const int64_t total = size * kDoublesPer<T>;
  for (int64_t at = 0; at < total; at += kPiece) {
    MPI_Bcast(doubles + at, static_cast<int>(std::min(kPiece, total - at)), MPI_DOUBLE, 0,
              comm.c);
  }
  if (conjugated) conjugate_all(x.data, size);
  g_stats.solve_seconds = seconds_since(start);
  return Status::Ok();
}

// What every process must pass alike of its right-hand sides, beyond their
// shape (agreed with the call).
template <typename T>
std::vector<Param> rhs_params(const BlockOf<T>& b, int trans) {
  return {{trans, "transpose"},
          {fingerprint(reinterpret_cast<const double*>(b.data), b.n * b.nrhs * kDoublesPer<T>),
           "b (every process passes the whole b)"}};
}

template <typename T>
Status solve(int64_t handle, const Status& checked, Kind kind, const ShareOf<T>& a,
             const BlockOf<T>& b, int trans, const BlockOf<T>& x) {
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  CORVANE_RETURN_IF_ERROR(begin(
      handle, with_values<T>({Op::kSolve, static_cast<int64_t>(kind), a.n, b.n, b.nrhs}),
      checked, comm));
  Status local = checked.ok() ? check_share(comm, a) : checked;
  if (local.ok() && b.n != a.n) {
    local = refuse("b has " + std::to_string(b.n) + " rows but the matrix has dimension " +
                   std::to_string(a.n));
  }
  CORVANE_RETURN_IF_ERROR(agree(comm, local, rhs_params(b, trans)));
  if (a.n == 0) return Status::Ok();
  Instance<T>* inst = nullptr;
  CORVANE_RETURN_IF_ERROR(acquire(comm, kind, a, inst));
  return solve_with(comm, *inst, b, trans, x);
}

// Entries of A⁻¹ᵀ at this process's entries as MUMPS reads them (0 for the
// entries it does not read), through ICNTL(30): the requested positions are
// gathered on the host, MUMPS computes them there, and each process gets its own.
template <typename T>
Status inverse_entries(const Comm& comm, Instance<T>& inst, const ShareOf<T>& a, T* inverse) {
  std::fill(inverse, inverse + a.nnz, T(0.0));
  // (A⁻ᵀ)_ij = (A⁻¹)_ji: ask for column i, row j; A⁻¹ of real Cholesky is
  // symmetric. Only the entries as given are asked for, not a Hermitian
  // matrix's mirrors.
  std::vector<int32_t> mine;
  mine.reserve(2 * inst.given.size());
  for (size_t k = 0; k < inst.given.size(); ++k) {
    mine.push_back(inst.irn[k]);  // column of A⁻¹
    mine.push_back(inst.jcn[k]);  // row of A⁻¹
  }
  int size = 0;
  MPI_Comm_size(comm.c, &size);
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(comm.rank == 0 ? size : 0), offsets;
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm.c);
  std::vector<int32_t> all;
  int64_t total = 0;
  if (comm.rank == 0) {
    offsets.resize(size);
    for (int r = 0; r < size; ++r) {
      offsets[r] = static_cast<int>(total);
      total += counts[r];
    }
    all.resize(total);
  }
  MPI_Gatherv(mine.data(), count, MPI_INT32_T, all.data(), counts.data(), offsets.data(),
              MPI_INT32_T, 0, comm.c);
  MPI_Bcast(&total, 1, MPI_INT64_T, 0, comm.c);
  if (total == 0) return Status::Ok();

  // On the host: the distinct positions, column by column, in MUMPS's sparse layout.
  std::vector<std::pair<int32_t, int32_t>> positions;  // (column, row), 1-based
  std::vector<T> values;
  auto& id = inst.id;
  std::vector<MUMPS_INT> irhs_ptr, irhs_sparse;
  if (comm.rank == 0) {
    for (int64_t k = 0; k < total; k += 2) positions.emplace_back(all[k], all[k + 1]);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    irhs_ptr.assign(inst.n + 1, 0);
    for (const auto& p : positions) ++irhs_ptr[p.first];
    irhs_ptr[0] = 1;
    for (int64_t j = 1; j <= inst.n; ++j) irhs_ptr[j] += irhs_ptr[j - 1];
    for (const auto& p : positions) irhs_sparse.push_back(p.second);
    values.assign(positions.size(), T(0.0));
    id.irhs_ptr = irhs_ptr.data();
    id.irhs_sparse = irhs_sparse.data();
    id.rhs_sparse = mumps_entries(values.data());
    id.nz_rhs = static_cast<MUMPS_INT>(positions.size());
  }
  id.icntl[29] = 1;  // ICNTL(30)
  id.nrhs = static_cast<MUMPS_INT>(inst.n);
  id.lrhs = static_cast<MUMPS_INT>(inst.n);
  id.job = 3;
  Mumps<T>::call(&id);
  id.icntl[29] = 0;
  id.irhs_ptr = nullptr;
  id.irhs_sparse = nullptr;
  id.rhs_sparse = nullptr;
  id.nz_rhs = 0;
  CORVANE_RETURN_IF_ERROR(agree(comm, phase_status("selected inversion", inst)));

  // Back to the processes, in the order they asked.
  std::vector<T> answers;
  if (comm.rank == 0) {
    answers.resize(total / 2);
    for (int64_t k = 0; k < total; k += 2) {
      const auto at = std::lower_bound(positions.begin(), positions.end(),
                                       std::make_pair(all[k], all[k + 1]));
      answers[k / 2] = values[at - positions.begin()];
    }
    for (int r = 0; r < size; ++r) {
      counts[r] /= 2;
      offsets[r] /= 2;
    }
  }
  std::vector<T> got(inst.given.size());
  const MPI_Datatype type = kIsComplex<T> ? MPI_C_DOUBLE_COMPLEX : MPI_DOUBLE;
  MPI_Scatterv(answers.data(), counts.data(), offsets.data(), type, got.data(),
               static_cast<int>(got.size()), type, 0, comm.c);
  for (size_t k = 0; k < inst.given.size(); ++k) inverse[inst.given[k]] = got[k];
  return Status::Ok();
}

template <typename T>
Status logdet(int64_t handle, const Status& checked, Kind kind, const ShareOf<T>& a, T* out,
              T* inverse) {
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  CORVANE_RETURN_IF_ERROR(begin(handle,
                                with_values<T>({inverse ? Op::kLogdetGradient : Op::kLogdet,
                                                static_cast<int64_t>(kind), a.n}),
                                checked, comm));
  CORVANE_RETURN_IF_ERROR(agree(comm, checked.ok() ? check_share(comm, a) : checked));
  out[0] = 1.0;
  out[1] = 0.0;
  out[2] = 0.0;
  if (a.n == 0) return Status::Ok();
  Instance<T>* inst = nullptr;
  CORVANE_RETURN_IF_ERROR(acquire(comm, kind, a, inst));
  out[0] = inst->det_sign;
  out[1] = inst->det_log;
  out[2] = inst->upper_only;
  if (inverse == nullptr) return Status::Ok();
  return inverse_entries(comm, *inst, a, inverse);
}

template <typename T>
Status factor(int64_t handle, const Status& checked, Kind kind, const ShareOf<T>& a,
              int64_t* token) {
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  CORVANE_RETURN_IF_ERROR(begin(
      handle, with_values<T>({Op::kFactor, static_cast<int64_t>(kind), a.n}), checked, comm));
  CORVANE_RETURN_IF_ERROR(agree(comm, checked.ok() ? check_share(comm, a) : checked));
  if (a.n == 0) return refuse("a kept factor needs a matrix of dimension at least 1");
  // The pattern's cached analysis serves the kept factor too: a copy restored
  // from its saved files, factored anew; or, when the cache already holds the
  // factor of these values or nothing can be restored, the cached instance
  // itself, the cache keeping a restored copy of its analysis when it can.
  Caches<T>& state = caches<T>(comm);
  Instance<T>* cached = nullptr;
  bool same_values = false;
  CORVANE_RETURN_IF_ERROR(find_or_analyse(comm, kind, a, cached, same_values));
  std::unique_ptr<Instance<T>> made;
  // Every step below is decided alike: a restore's failure is agreed.
  const bool restored =
      !same_values && cached->owns_snapshot && restore(comm, *cached, made).ok();
  if (!restored) {
    made = std::move(state.cache.front());
    state.cache.pop_front();
    std::unique_ptr<Instance<T>> fresh;
    if (same_values && made->owns_snapshot && restore(comm, *made, fresh).ok()) {
      std::swap(fresh->owns_snapshot, made->owns_snapshot);
      state.cache.push_front(std::move(fresh));
    }
  }
  if (!same_values) CORVANE_RETURN_IF_ERROR(factorize(comm, a, *made));
  const int64_t id = comm.next_token;
  g_next_token = id + 1;
  state.kept.emplace(id, std::move(made));
  while (state.kept.size() > kKeptFactors) state.kept.erase(state.kept.begin());
  token[0] = id;
  token[1] = 0;
  return Status::Ok();
}

// The kept factor behind `token` on this communicator, agreed.
template <typename T>
Status find_kept(const Comm& comm, const Status& checked, const int64_t* token,
                 std::vector<Param> params, Instance<T>*& out) {
  Caches<T>& state = caches<T>(comm);
  const auto found = checked.ok() ? state.kept.find(token[0]) : state.kept.end();
  Status local = checked;
  if (local.ok() && found == state.kept.end()) {
    local = refuse("factor token " + std::to_string(token[0]) +
                   " names no kept factor of this communicator (made on another one, "
                   "evicted or cleared)");
  }
  CORVANE_RETURN_IF_ERROR(agree(comm, local, params));
  out = found->second.get();
  return Status::Ok();
}

template <typename T>
Status solve_factor(int64_t handle, const Status& checked, const int64_t* token,
                    const BlockOf<T>& b, int trans, const BlockOf<T>& x) {
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  CORVANE_RETURN_IF_ERROR(begin(
      handle, with_values<T>({Op::kSolveFactor, -1, -1, b.n, b.nrhs, token}), checked, comm));
  Instance<T>* inst = nullptr;
  CORVANE_RETURN_IF_ERROR(find_kept(comm, checked, token, rhs_params(b, trans), inst));
  if (b.n != inst->n) {
    return refuse("b has " + std::to_string(b.n) + " rows but the kept factor has dimension " +
                  std::to_string(inst->n));
  }
  return solve_with(comm, *inst, b, trans, x);
}

template <typename T>
Status logdet_factor(int64_t handle, const Status& checked, const int64_t* token, T* out) {
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  CORVANE_RETURN_IF_ERROR(begin(
      handle, with_values<T>({Op::kLogdetFactor, -1, -1, -1, -1, token}), checked, comm));
  Instance<T>* inst = nullptr;
  CORVANE_RETURN_IF_ERROR(find_kept(comm, checked, token, {}, inst));
  out[0] = inst->det_sign;
  out[1] = inst->det_log;
  return Status::Ok();
}

template <typename T>
constexpr FunctionsOf<T> kFunctions = {&solve<T>, &logdet<T>, &factor<T>, &solve_factor<T>,
                                       &logdet_factor<T>};
const Api kApi = {kApiVersion, kFunctions<double>, kFunctions<Complex>};

}  // namespace
}  // namespace corvane::dist

extern "C" {

__attribute__((visibility("default"))) const corvane::dist::Api* corvane_mumps_api(int version) {
  return version == corvane::dist::kApiVersion ? &corvane::dist::kApi : nullptr;
}

// Process-local figures and controls, for corvane.distributed through ctypes.

__attribute__((visibility("default"))) int64_t corvane_mumps_analysis_count() {
  return corvane::dist::g_analyses.load();
}

__attribute__((visibility("default"))) int64_t corvane_mumps_factorization_count() {
  return corvane::dist::g_factorizations.load();
}

// The last factorization's figures on this process, the last phases' times
// and the last analysis's ordering: factor entries here, MB allocated here,
// factor entries in all, analysis, factorization and solve seconds, INFOG(7),
// and 1 when the ordering ran in parallel.
__attribute__((visibility("default"))) void corvane_mumps_stats(double* out) {
  std::lock_guard<std::mutex> lock(corvane::dist::call_mutex());
  const corvane::dist::Stats& s = corvane::dist::g_stats;
  const double all[8] = {s.factor_entries,   s.factor_mb,      s.total_entries,
                         s.analysis_seconds, s.factor_seconds, s.solve_seconds,
                         s.ordering,         s.parallel_ordering};
  std::copy(all, all + 8, out);
}

// The ordering of analyses made from now on (see g_ordering); every process
// of a communicator must set the same.
__attribute__((visibility("default"))) void corvane_mumps_set_ordering(int ordering) {
  corvane::dist::g_ordering.store(ordering);
}

// This process's limit on MUMPS's working memory for analyses made from now
// on, in MB (ICNTL(23); 0 lifts it).
__attribute__((visibility("default"))) void corvane_mumps_set_memory_limit(int mb) {
  corvane::dist::g_memory_limit_mb.store(mb < 0 ? 0 : mb);
}

// Collective: drops every cached instance and kept factor of the
// communicator (its tokens are never issued again). 0, or 1 with the reason
// in `text` (the same on every process).
__attribute__((visibility("default"))) int corvane_mumps_clear(int64_t handle, char* text,
                                                               int size) {
  using namespace corvane::dist;
  std::lock_guard<std::mutex> lock(call_mutex());
  Comm comm;
  const corvane::Status status = begin(handle, {Op::kClear}, corvane::Status::Ok(), comm);
  if (!status.ok()) {
    std::snprintf(text, size, "%s", status.message().c_str());
    return 1;
  }
  CommState& state = states()[handle];
  // Each destruction is collective, and every process is here.
  state.real.kept.clear();
  state.real.cache.clear();
  state.complex.kept.clear();
  state.complex.cache.clear();
  return 0;
}

// Seconds a process waits at the start of a call for the others before it
// aborts the job (0: for ever).
__attribute__((visibility("default"))) void corvane_mumps_set_timeout(double seconds) {
  corvane::dist::g_timeout_seconds.store(seconds > 0 ? seconds : 0.0);
}

// The MPI library this plugin runs on, and the handle of MPI_COMM_SELF.
__attribute__((visibility("default"))) int corvane_mumps_library_version(char* out, int size) {
  int length = 0;
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  MPI_Get_library_version(text, &length);
  std::snprintf(out, size, "%s", text);
  return length;
}

__attribute__((visibility("default"))) int64_t corvane_mumps_comm_self() {
  if (!corvane::dist::ensure_mpi().ok()) return -1;
  return MPI_Comm_c2f(MPI_COMM_SELF);
}

}  // extern "C"
