#include "parallel/panel_executor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parallel/openmp_regions.h"

namespace corvane {
namespace {

TEST(ThreadBudget, ParsesLikeStrtolAndFallsBackToTheHardware) {
  struct Case {
    const char* env;
    unsigned hardware;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, 8, 8}, {"4", 8, 4},   {"  3", 8, 3}, {"+2", 8, 2},  {"5x", 8, 5},
      {"0", 8, 8},     {"-3", 8, 8},  {"abc", 8, 8}, {"", 8, 8},    {nullptr, 0, 1},
      {"abc", 0, 1},   {"1", 16, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_budget_from(c.env, c.hardware), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(PanelWorkers, OnePerFullPanelWithinTheBudget) {
  struct Case {
    int64_t ncols;
    uint32_t budget;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 8, 1},   {1, 8, 1},   {127, 8, 1}, {128, 8, 2},   {130, 8, 2},
      {200, 4, 3}, {256, 8, 4}, {256, 2, 2}, {10000, 1, 1}, {-5, 8, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panel_workers(c.ncols, c.budget), c.expected) << c.ncols << " columns, budget "
                                                            << c.budget;
  }
}

TEST(ForEachPanel, VisitsEveryColumnOnceInPanelsOf64) {
  for (int64_t ncols : {128, 130, 200, 1000}) {
    std::vector<std::atomic<int>> visits(static_cast<size_t>(ncols));
    std::atomic<int> narrow_panels{0};
    const std::string error = for_each_panel(ncols, 3, [&]() {
      return [&](int64_t c0, int64_t w) {
        EXPECT_EQ(c0 % kPanelWidth, 0);
        if (w < kPanelWidth) ++narrow_panels;
        for (int64_t c = c0; c < c0 + w; ++c) ++visits[c];
        return std::string();
      };
    });
    EXPECT_EQ(error, "");
    for (int64_t c = 0; c < ncols; ++c) ASSERT_EQ(visits[c].load(), 1) << "column " << c;
    EXPECT_EQ(narrow_panels.load(), ncols % kPanelWidth == 0 ? 0 : 1);
  }
}

// Counts live bodies, so the test can see that every worker's body is gone
// (its thread joined) when the run returns.
struct CountedBody {
  std::atomic<int>* live;
  std::shared_ptr<int> token = std::make_shared<int>(0);
  explicit CountedBody(std::atomic<int>* counter) : live(counter) { ++*live; }
  CountedBody(const CountedBody& other) : live(other.live), token(other.token) { ++*live; }
  ~CountedBody() { --*live; }
};

TEST(ForEachPanel, OneFailureTextWinsAndEveryThreadIsJoined) {
  std::atomic<int> makers{0};
  std::atomic<int> live{0};
  const std::string error = for_each_panel(64 * 8, 4, [&]() {
    ++makers;
    CountedBody counted(&live);
    return [counted](int64_t c0, int64_t) {
      const int64_t p = c0 / kPanelWidth;
      if (p == 1 || p == 2) return "panel " + std::to_string(p) + " failed";
      return std::string();
    };
  });
  EXPECT_TRUE(error == "panel 1 failed" || error == "panel 2 failed") << error;
  EXPECT_EQ(makers.load(), 4);  // each worker makes its body once
  EXPECT_EQ(live.load(), 0);
}

TEST(ForEachPanel, NoPanelStartsAfterTheFirstFailure) {
  std::atomic<int64_t> last_started{-1};
  const std::string error = for_each_panel(64 * 50, 1, [&]() {
    return [&](int64_t c0, int64_t) {
      last_started = c0 / kPanelWidth;
      return c0 / kPanelWidth == 3 ? std::string("stop") : std::string();
    };
  });
  EXPECT_EQ(error, "stop");
  EXPECT_EQ(last_started.load(), 3);
}

// A panel body that throws on a worker thread (a scratch allocation failing,
// say) must reach the caller as that exception once every thread is joined,
// as it does on the calling thread, so that the entry can report it; an
// exception escaping a std::thread would end the process.
TEST(ForEachPanel, AWorkerThreadsExceptionReachesTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> worker_threw{false};
  std::atomic<int> live{0};
  auto run = [&] {
    return for_each_panel(64 * 8, 3, [&]() {
      CountedBody counted(&live);
      return [&, counted](int64_t, int64_t) {
        if (std::this_thread::get_id() != caller) {
          worker_threw = true;
          throw std::bad_alloc();
        }
        // Hold the caller's first panel until a worker has thrown, so that
        // the workers do get panels.
        while (!worker_threw.load()) std::this_thread::yield();
        return std::string();
      };
    });
  };
  EXPECT_THROW(run(), std::bad_alloc);
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace corvane

// While held, OpenMP regions started on this thread get no worker threads;
// another thread's setting is untouched, and the old value comes back after.
TEST(SerialOpenMpRegions, ScopedToTheHoldingThread) {
  if (!corvane::serial_openmp_regions_active()) GTEST_SKIP() << "no OpenMP runtime loaded";
  using Get = int (*)();
  auto levels = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
  ASSERT_NE(levels, nullptr);
  const int before = levels();
  int elsewhere = -1;
  {
    corvane::SerialOpenMpRegions serial;
    EXPECT_EQ(levels(), 0);
    std::thread([&] { elsewhere = levels(); }).join();
  }
  EXPECT_EQ(elsewhere, before);
  EXPECT_EQ(levels(), before);
}
