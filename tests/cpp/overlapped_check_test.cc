#include "parallel/overlapped_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A check that counts its runs and can be held until released.
struct Probe {
  bool answer = true;
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  std::atomic<bool> release{true};
  int written = 0;  // set at the end of the run, read after the check is settled

  static bool run(const void* self) {
    Probe& p = *const_cast<Probe*>(static_cast<const Probe*>(self));
    p.running = true;
    while (!p.release) std::this_thread::sleep_for(1ms);
    p.written = 1;
    p.runs++;
    return p.answer;
  }

  static bool run_and_throw(const void* self) {
    run(self);
    throw std::runtime_error("check failed");
  }
};

bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  return flag;
}

TEST(OverlappedCheck, TheVerdictIsTheChecksAnswerFromOneRun) {
  for (bool answer : {true, false}) {
    Probe probe;
    probe.answer = answer;
    OverlappedCheck check(&Probe::run, &probe, true);
    EXPECT_EQ(check.verdict(), answer);
    EXPECT_EQ(check.verdict(), answer);
    EXPECT_EQ(probe.runs, 1);
  }
}

TEST(OverlappedCheck, ACheckThatThrowsOnTheHelperIsRefuted) {
  Probe probe;
  probe.release = false;
  OverlappedCheck check(&Probe::run_and_throw, &probe, true);
  ASSERT_TRUE(eventually(probe.running));  // on the helper
  probe.release = true;
  EXPECT_FALSE(check.verdict());
  EXPECT_TRUE(check.ran_on_helper());
}

TEST(OverlappedCheck, AnOfferTheHelperCannotTakeRunsOnItsCaller) {
  Probe held;
  held.release = false;
  OverlappedCheck first(&Probe::run, &held, true);
  ASSERT_TRUE(eventually(held.running));  // the helper is busy with it

  Probe waiting, crowded;
  waiting.answer = false;
  OverlappedCheck second(&Probe::run, &waiting, true);  // takes the free slot
  OverlappedCheck third(&Probe::run, &crowded, true);   // finds the slot taken
  EXPECT_FALSE(second.verdict());
  EXPECT_FALSE(second.ran_on_helper());
  EXPECT_TRUE(third.verdict());
  EXPECT_FALSE(third.ran_on_helper());

  held.release = true;
  EXPECT_TRUE(first.verdict());
  EXPECT_TRUE(first.ran_on_helper());
  EXPECT_EQ(held.runs + waiting.runs + crowded.runs, 3);
}

TEST(OverlappedCheck, DestructionWaitsForARunningCheck) {
  Probe probe;
  probe.release = false;
  {
    OverlappedCheck check(&Probe::run, &probe, true);
    ASSERT_TRUE(eventually(probe.running));
    std::thread([&] {
      std::this_thread::sleep_for(20ms);
      probe.release = true;
    }).detach();
  }
  EXPECT_EQ(probe.written, 1);
  EXPECT_EQ(probe.runs, 1);
}

TEST(OverlappedCheck, ASleepingHelperIsWokenOnlyForAWorthwhileCheck) {
  std::this_thread::sleep_for(50ms);  // long after any earlier check: the helper sleeps
  Probe small;
  OverlappedCheck cheap(&Probe::run, &small, false);
  EXPECT_FALSE(cheap.offered());
  std::this_thread::sleep_for(20ms);  // time enough for a woken helper to take it
  EXPECT_TRUE(cheap.verdict());
  EXPECT_FALSE(cheap.ran_on_helper());

  std::this_thread::sleep_for(50ms);
  Probe large;
  large.release = false;
  OverlappedCheck dear(&Probe::run, &large, true);
  ASSERT_TRUE(eventually(large.running));
  large.release = true;
  EXPECT_TRUE(dear.verdict());
  EXPECT_TRUE(dear.ran_on_helper());
}

// ThreadSanitizer refuses to start threads in the child of a threaded process,
// and AddressSanitizer's runtime once stalled doing it in a CI run:
// the plain build covers the reset.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(OverlappedCheck, AForkedChildGetsAHelperOfItsOwn) {
  Probe warm_up;
  OverlappedCheck before(&Probe::run, &warm_up, true);
  ASSERT_TRUE(before.verdict());  // the parent's helper exists

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Without a helper of its own the check would wait in the slot forever
    // and be run here by verdict().
    Probe probe;
    probe.release = false;
    OverlappedCheck check(&Probe::run, &probe, true);
    const bool picked_up = eventually(probe.running);
    probe.release = true;
    _exit(picked_up && check.verdict() && check.ran_on_helper() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST(OverlappedCheck, ManyCallersEachGetTheirOwnVerdict) {
  constexpr int kThreads = 4;
  constexpr int kChecks = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecks; ++i) {
        Probe probe;
        probe.answer = (i + t) % 3 == 0;
        OverlappedCheck check(&Probe::run, &probe, true);
        if (i % 7 == 0) continue;  // dropped without asking: must still be safe
        if (check.verdict() != probe.answer || probe.runs != 1) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace corvane
