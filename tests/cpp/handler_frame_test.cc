// The handler entries as XLA sees them: call frames decoded by the binding,
// metadata queries, frames the binding must refuse before the implementation
// runs, and the catalogue of entries.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handlers.h"
#include "ffi_harness.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::MetadataResult;

// diag(4, 9) as the front end sends it; the implementation writes log 36.
Frame diag49() {
  Frame f;
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({}).attr("n", 2);
  return f;
}

TEST(LogdetFrame, CorrectCallWritesLogDeterminant) {
  Frame f = diag49();
  CallResult r = f.call(entries::logdet_f64);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_NEAR(f.result_f64(0)[0], std::log(36.0), 1e-12);
}

void expect_metadata_v03(const MetadataResult& m) {
  ASSERT_EQ(m.result.code, 0) << m.result.message;
  EXPECT_EQ(m.metadata.api_version.struct_size, size_t{XLA_FFI_Api_Version_STRUCT_SIZE});
  EXPECT_EQ(m.metadata.api_version.major_version, 0);
  EXPECT_EQ(m.metadata.api_version.minor_version, 3);
  EXPECT_EQ(m.metadata.traits, 0u);
  EXPECT_EQ(m.metadata.state_type_id.type_id, 0);
}

TEST(LogdetFrame, MetadataQueryAnswersWithoutRunningTheImplementation) {
  Frame mismatched;  // the implementation would refuse the lengths
  mismatched.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0}).ret_f64({}).attr("n", 2);
  Frame undecodable;  // the binding would refuse everything about it
  undecodable.stage(0).arg_f64({1.0}).attr_i32("x", 1);

  for (Frame* f : {&mismatched, &undecodable}) {
    expect_metadata_v03(f->query_metadata(entries::logdet_f64));
  }

  Frame valid = diag49();
  expect_metadata_v03(valid.query_metadata(entries::logdet_f64));
  EXPECT_TRUE(valid.results_unwritten()) << "a metadata query ran the implementation";
}

// Every case is the valid diag(4, 9) frame with one thing changed, so a
// binding that let it through would run the implementation and write log 36.
struct RejectedFrame {
  const char* what;
  std::function<Frame()> build;
};

TEST(LogdetFrame, BindingRefusesMismatchedFrames) {
  const std::vector<RejectedFrame> cases = {
      {"struct_size of the whole record", [] { return diag49().struct_size(sizeof(XLA_FFI_CallFrame)); }},
      {"struct_size too small", [] { return diag49().struct_size(XLA_FFI_CallFrame_STRUCT_SIZE - 8); }},
      {"instantiate stage", [] { return diag49().stage(XLA_FFI_ExecutionStage_INSTANTIATE); }},
      {"prepare stage", [] { return diag49().stage(XLA_FFI_ExecutionStage_PREPARE); }},
      {"initialize stage", [] { return diag49().stage(XLA_FFI_ExecutionStage_INITIALIZE); }},
      // Stages XLA does not define are answered by the entry itself.
      {"stage past execute", [] { return diag49().stage(XLA_FFI_ExecutionStage_EXECUTE + 1); }},
      {"negative stage", [] { return diag49().stage(-1); }},
      {"two arguments",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).ret_f64({}).attr("n", 2);
         return f;
       }},
      {"four arguments", [] { return diag49().arg_f64({1.0}); }},
      {"no result",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).attr("n", 2);
         return f;
       }},
      {"two results", [] { return diag49().ret_f64({}); }},
      {"S64 Ai",
       [] {
         Frame f;
         f.arg_s64({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({}).attr("n", 2);
         return f;
       }},
      {"F64 Aj",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_f64({0.0, 1.0}).arg_f64({4.0, 9.0}).ret_f64({}).attr("n", 2);
         return f;
       }},
      {"F32 Ax",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).arg_zeros(XLA_FFI_DataType_F32, {2});
         f.ret_f64({}).attr("n", 2);
         return f;
       }},
      {"S64 result",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_s64({}).attr("n", 2);
         return f;
       }},
      {"no attribute",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({});
         return f;
       }},
      {"misnamed attribute",
       [] {
         Frame f;
         f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({}).attr("N", 2);
         return f;
       }},
      {"extra attribute sorted after n", [] { return diag49().attr("w", 0); }},
      {"extra attribute sorted before n", [] { return diag49().attr("mode", 0); }},
  };
  // The same frame with "n" of another type.
  auto with_n = [](std::function<void(Frame&)> add_n) {
    return [add_n] {
      Frame f;
      f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({});
      add_n(f);
      return f;
    };
  };
  const std::vector<RejectedFrame> typed = {
      {"n as int32", with_n([](Frame& f) { f.attr_i32("n", 2); })},
      {"n as float64", with_n([](Frame& f) { f.attr_f64("n", 2.0); })},
      {"n as int64 array", with_n([](Frame& f) { f.attr_array("n", {2}); })},
      {"n as int32 array", with_n([](Frame& f) { f.attr_array_i32("n", {2}); })},
      {"n as string", with_n([](Frame& f) { f.attr_string("n", "2"); })},
  };

  for (const auto* table : {&cases, &typed}) {
    for (const RejectedFrame& c : *table) {
      SCOPED_TRACE(c.what);
      Frame f = c.build();
      CallResult r = f.call(entries::logdet_f64);
      EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT) << r.message;
      EXPECT_FALSE(r.message.empty());
      EXPECT_TRUE(f.results_unwritten());
    }
  }
}

// The binding fixes no rank: any shape reaches the implementation with its
// element count, a rank-0 buffer with count 1.
TEST(LogdetFrame, BuffersOfAnyRankReachTheImplementation) {
  struct Case {
    const char* what;
    Frame::Dims dims;
    std::vector<int32_t> index;
    std::vector<double> values;
    int64_t n;
    double expected;
  };
  const std::vector<Case> cases = {
      {"rank 0", {}, {0}, {4.0}, 1, std::log(4.0)},
      {"rank 2", {1, 2}, {0, 1}, {4.0, 9.0}, 2, std::log(36.0)},
      {"rank 3", {2, 1, 1}, {0, 1}, {4.0, 9.0}, 2, std::log(36.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    f.arg_s32(c.index, c.dims).arg_s32(c.index, c.dims).arg_f64(c.values, c.dims);
    f.ret_f64(c.dims).attr("n", c.n);
    CallResult r = f.call(entries::logdet_f64);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_NEAR(f.result_f64(0)[0], c.expected, 1e-12);
  }

  // Counts agree across ranks: a rank-0 Ai beside rank-1 Aj and Ax.
  Frame mixed;
  mixed.arg_s32({0}, {}).arg_s32({0}).arg_f64({4.0}, {1, 1}).ret_f64({1}).attr("n", 1);
  CallResult r = mixed.call(entries::logdet_f64);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_NEAR(mixed.result_f64(0)[0], std::log(4.0), 1e-12);
}

// Under ctest every test is its own process, so these are the entry's first
// calls and race on building its bound handler.
TEST(LogdetFrame, ConcurrentFirstCallsAllSucceed) {
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::vector<CallResult> results(kThreads);
  std::vector<double> values(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Frame f = diag49();
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      results[i] = f.call(entries::logdet_f64);
      values[i] = f.result_f64(0)[0];
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i].code, 0) << "thread " << i << ": " << results[i].message;
    EXPECT_NEAR(values[i], std::log(36.0), 1e-12) << "thread " << i;
  }
}

TEST(Catalogue, EveryEntryIsCallableAndAnswersMetadata) {
  ASSERT_GT(entries::kCatalogueSize, 0);
  for (int i = 0; i < entries::kCatalogueSize; ++i) {
    const entries::CatalogueRow& row = entries::kCatalogue[i];
    ASSERT_NE(row.name, nullptr) << "row " << i;
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.entry, nullptr);
    Frame empty;
    expect_metadata_v03(empty.query_metadata(row.entry));
  }
}

}  // namespace
}  // namespace corvane
