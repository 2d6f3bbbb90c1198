#include "parallel/overlapped_check.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

// Waking a sleeping thread costs the waker a system call, 30-60 us on a
// virtual machine: as much as comparing the keys of a matrix of 2^15 entries.
// While checks are asked for less than this far apart, the helper stays awake
// this long after each one, watching for the next, which is then handed over
// for the price of a store. Checks further apart gain nothing from it, and a
// watching helper would only take cycles from the solves beside it, so then
// it sleeps at once, and only checks worth a wake-up are offered to it.
constexpr std::chrono::microseconds kStayAwake{1000};

}  // namespace

// The process's one helper thread and its single offer slot. A second caller
// that finds the slot taken runs its check itself: queueing behind another
// caller's check could only make it later.
struct OverlapHelper {
  std::mutex mutex;
  std::condition_variable offered_cv;  // a check was offered to a sleeping helper
  std::condition_variable done_cv;     // the running check finished
  OverlappedCheck* offered = nullptr;  // guarded by mutex
  bool started = false;                // guarded by mutex
  bool unavailable = false;            // no thread could be started; guarded by mutex
  std::atomic<bool> awake{false};      // the helper is watching `pending`
  std::atomic<bool> pending{false};    // set with `offered`, for the watching helper
  std::chrono::steady_clock::time_point last_request{};  // guarded by mutex
  bool frequent = false;  // the last two checks came within kStayAwake; guarded by mutex

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (offered == nullptr && frequent) {
        lock.unlock();
        watch();
        lock.lock();
      }
      offered_cv.wait(lock, [&] { return offered != nullptr; });
      OverlappedCheck* check = offered;
      offered = nullptr;
      pending.store(false, std::memory_order_relaxed);
      check->state_ = OverlappedCheck::State::kRunning;
      lock.unlock();
      bool result = false;
      try {
        result = check->fn_(check->context_);
      } catch (...) {
        // Not confirmed: the caller takes its ordinary road, where the same
        // failure reaches its own handling.
      }
      lock.lock();
      check->result_ = result;
      check->state_ = OverlappedCheck::State::kDone;
      done_cv.notify_all();
    }
  }

  // Polls until an offer arrives or kStayAwake has passed, yielding the core
  // each time round: should the scheduler have put the helper beside the very
  // caller it waits for, that caller runs instead.
  void watch() {
    awake.store(true);
    const auto until = std::chrono::steady_clock::now() + kStayAwake;
    while (!pending.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    awake.store(false);
  }

  // Whether `check` now waits in the slot for the helper.
  bool offer(OverlappedCheck* check, bool worth_a_wakeup) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    frequent = now - last_request < kStayAwake;
    last_request = now;
    if (unavailable || offered != nullptr) return false;
    if (!awake.load() && !frequent && !worth_a_wakeup) return false;
    if (!started) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (...) {
        unavailable = true;  // no thread to be had: checks run on their callers
        return false;
      }
      started = true;
    }
    offered = check;
    check->state_ = OverlappedCheck::State::kOffered;
    pending.store(true, std::memory_order_release);
    // A watching helper sees `pending`; only a sleeping one needs the wake-up.
    if (!awake.load()) offered_cv.notify_one();
    return true;
  }
};

namespace {

OverlapHelper* make_helper();

// Never destroyed: the detached helper may still wait on it at exit. A forked
// child has no helper thread and may have copied a locked mutex, so it starts
// afresh.
OverlapHelper*& helper_slot() {
  static OverlapHelper* helper = make_helper();
  return helper;
}

OverlapHelper* make_helper() {
  pthread_atfork(nullptr, nullptr, [] { helper_slot() = new OverlapHelper(); });
  return new OverlapHelper();
}

}  // namespace

OverlappedCheck::OverlappedCheck(Fn fn, const void* context, bool worth_a_wakeup)
    : fn_(fn), context_(context) {
  offered_ = helper_slot()->offer(this, worth_a_wakeup);
}

OverlappedCheck::~OverlappedCheck() {
  if (offered_ && !settled_) recall();
}

void OverlappedCheck::recall() {
  OverlapHelper& helper = *helper_slot();
  std::unique_lock<std::mutex> lock(helper.mutex);
  if (state_ == State::kOffered) {
    helper.offered = nullptr;
    helper.pending.store(false);
    state_ = State::kLocal;
  }
  helper.done_cv.wait(lock, [&] { return state_ != State::kRunning; });
}

bool OverlappedCheck::verdict() {
  if (settled_) return result_;
  if (offered_) recall();
  if (state_ == State::kLocal) result_ = fn_(context_);
  settled_ = true;
  return result_;
}

}  // namespace corvane
