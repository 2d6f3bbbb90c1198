#pragma once

// A call frame for any catalogue entry as plain data, with a human-readable
// text form, so that the fuzzer can build, vary, print and save frames and
// replay saved ones. The text form is line-oriented:
//
//   # free comment
//   handler lu_solve_f64
//   stage 7                  (optional, default 3 = execute)
//   struct_size_delta 8      (optional, default 0)
//   metadata                 (optional: a metadata query instead of a call)
//   arg s32 [3] 0 1 2        (dtype, dims, leading values; the rest are zero)
//   arg s64 [2] @klu1 0      (@name: a token word made when the frame is built)
//   arg f64 [2,0]
//   ret f64 [3]
//   attr trans s64 1         (kinds: s64 s32 f64 s64[] s32[] str)
//   expect INVALID_ARGUMENT corvane(klu): b must   (optional: code, message prefix)
//
// Token words: @chol<k>, @klu<k>, @umf<k>, @mumps<k> are fresh tokens of the
// back end's fixture matrix k (k < kFixtures; MUMPS's are LU factors on
// MPI_COMM_SELF); @stale-chol, @stale-klu, @stale-umf, @stale-mumps are
// tokens that were issued and then evicted from their store.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi_harness.h"
#include "base/backend.h"
#include "xla/ffi/api/c_api.h"

namespace corvane::fuzz {

struct BufferDesc {
  XLA_FFI_DataType dtype = XLA_FFI_DataType_F64;
  std::vector<int64_t> dims;
  std::vector<int64_t> ints;   // S32 and S64 values
  std::vector<double> reals;   // F64 values
  std::vector<std::pair<size_t, std::string>> refs;  // token words, by position
};

enum class AttrKind { kS64, kS32, kF64, kArrayS64, kArrayS32, kString };

struct AttrDesc {
  std::string name;
  AttrKind kind = AttrKind::kS64;
  std::vector<int64_t> ints;  // one for a scalar, any number for an array
  double real = 0.0;
  std::string text;
};

struct FrameDesc {
  std::string handler;
  int64_t stage = XLA_FFI_ExecutionStage_EXECUTE;
  int64_t struct_size_delta = 0;
  bool metadata = false;
  std::vector<BufferDesc> args;
  std::vector<BufferDesc> rets;
  std::vector<AttrDesc> attrs;
  std::vector<std::string> notes;
  std::string expect;  // empty: no expectation beyond the oracle
};

// Element count of a buffer as the harness makes it (0 with any dimension
// <= 0), or -1 when the positive dimensions multiply beyond `cap`.
int64_t storage_count(const std::vector<int64_t>& dims, int64_t cap);

// Frames hold at most this many elements per buffer.
inline constexpr int64_t kMaxElements = int64_t{1} << 16;

std::string to_text(const FrameDesc& desc);
// Throws std::runtime_error (with the line number) on malformed text.
FrameDesc parse_text(const std::string& text);

const char* dtype_name(XLA_FFI_DataType dtype);
// Every element type of the C API, INVALID and TOKEN included.
const std::vector<XLA_FFI_DataType>& all_dtypes();

// What a catalogue entry's binding signature accepts.
struct Layout {
  std::vector<XLA_FFI_DataType> args;
  std::vector<XLA_FFI_DataType> rets;
  bool variadic = false;  // further F64 arguments and results of any number
  std::vector<std::pair<std::string, AttrKind>> attrs;  // sorted by name
};

struct HandlerInfo {
  const char* name;
  const char* signature;  // as written in the catalogue, e.g. "sig::TripletSolve<sig::ModeAttr>"
  Backend backend;
  XLA_FFI_Handler* entry;
  Layout layout;
};

// The signature inside "sig::Numbered<...>" (which adds an int32 numbering
// argument after the others), or empty for any other spelling.
std::string numbered_inner(const std::string& signature);

const std::vector<HandlerInfo>& handlers();
const HandlerInfo* find_handler(const std::string& name);

// Fixture matrices behind the @<backend><k> token words.
inline constexpr int kFixtures = 4;
int64_t fixture_dimension(int k);

// The harness frame for `desc`, token words made fresh.
harness::Frame build_frame(const FrameDesc& desc);

struct Outcome {
  int code = 0;
  std::string message;
  bool results_unwritten = true;
};

Outcome run_frame(const FrameDesc& desc);

// Empty when the outcome is one the system may give for this frame, else
// what is wrong. `expect_ok` marks a frame that is valid in every respect.
std::string judge(const FrameDesc& desc, const Outcome& outcome, bool expect_ok);

// A short class of the outcome, for telling new behaviour from behaviour
// already seen: success per handler; an error by code and message, with
// numbers, names and the back end blurred.
std::string outcome_class(const FrameDesc& desc, const Outcome& outcome);

const char* code_name(int code);

}  // namespace corvane::fuzz
