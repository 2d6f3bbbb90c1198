#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

// Columns per panel: wide enough that each solver call amortises its overhead.
inline constexpr int64_t kPanelWidth = 64;

// The process's thread budget: CORVANE_NUM_THREADS when it parses (as strtol
// does) to a positive number, else the hardware concurrency, else 1. Fixed on
// first use for the life of the process.
uint32_t panel_thread_budget();

// The budget `env_value` (may be null) gives with `hardware` cores.
uint32_t thread_budget_from(const char* env_value, unsigned hardware);

// The local devices whose calls may run at once and share the cores:
// CORVANE_LOCAL_DEVICES when it parses to a positive number (corvane's Python
// layer sets it to JAX's local device count before its first call runs),
// else 1. Fixed on first use for the life of the process.
uint32_t local_device_count();

// One device's share of `threads`: threads / devices, at least 1.
uint32_t device_share(uint32_t threads, uint32_t devices);

// Fixes OpenBLAS's thread count once for the process, never to change again:
// OpenBLAS's kernels round differently with different counts, and the count
// is process-wide, so a count switched per call would make one call's bits
// depend on what another thread runs. When a call has threads of its own
// (call_thread_budget() > 1: panels of wide solves, subtrees of the selected
// inversion) the count is 1, so that those threads are the parallelism and
// never oversubscribe the cores with BLAS threads on top; otherwise it is one
// device's share of OpenBLAS's own count. Called by every handler call that
// runs (not by XLA's metadata queries, which come before the device count is
// known); after the first call it is a load.
void share_cores_among_devices();

// The threads one call may use: one device's share of the process's budget.
inline uint32_t call_thread_budget() {
  return device_share(panel_thread_budget(), local_device_count());
}

// Threads for a block of ncols columns: one per full panel at most, never more
// than `budget`, at least 1 (so under 128 columns the caller works alone).
uint32_t panel_workers(int64_t ncols, uint32_t budget);
inline uint32_t panel_workers(int64_t ncols) { return panel_workers(ncols, call_thread_budget()); }

// A symbol of the OpenBLAS loaded in this process (null without one).
void* openblas_symbol(const char* name);

// Runs 64-column panels of ncols columns on `workers` threads (workers - 1 new
// ones plus the caller), claimed dynamically in increasing order. Each worker
// calls make_body() once and then body(c0, w) per panel; a body returns an
// error text, empty on success. The first failure stops new panels and its
// text is returned; every thread is joined before returning. An exception
// (from make_body or a body, on any thread) also stops new panels and is
// rethrown to the caller after the join.
template <typename MakeBody>
std::string for_each_panel(int64_t ncols, uint32_t workers, MakeBody&& make_body) {
  const int64_t npanels = (ncols + kPanelWidth - 1) / kPanelWidth;
  std::atomic<int64_t> next_panel{0};
  std::atomic<bool> stop{false};
  std::string error;
  std::mutex error_mutex;

  auto run = [&]() {
    auto body = make_body();
    while (!stop.load()) {
      const int64_t p = next_panel.fetch_add(1);
      if (p >= npanels) break;
      const int64_t c0 = p * kPanelWidth;
      std::string text = body(c0, std::min(kPanelWidth, ncols - c0));
      if (!text.empty()) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (error.empty()) error = std::move(text);
        stop.store(true);
        break;
      }
    }
  };

  // An exception must not escape a new thread (that ends the process); the
  // first one is kept for the caller, who reports it as it would its own.
  std::exception_ptr thrown;
  auto run_on_worker = [&]() {
    try {
      run();
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!thrown) thrown = std::current_exception();
      stop.store(true);
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  try {
    for (uint32_t t = 1; t < workers; ++t) threads.emplace_back(run_on_worker);
    run();
  } catch (...) {
    // A thread that cannot start (or a throwing body) must not leave others running.
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return error;
}

}  // namespace corvane
