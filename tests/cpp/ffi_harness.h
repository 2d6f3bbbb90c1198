#pragma once

// Stands in for the XLA runtime's side of a custom call, so that tests can
// hand a handler entry a call frame directly: a minimal XLA_FFI_Api of our
// own (errors are plain heap objects) and a Frame that holds argument and
// result buffers plus attributes and wires them into an XLA_FFI_CallFrame
// only for the duration of one call.
//
//   Frame frame;
//   frame.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_f64({}).attr("n", 2);
//   CallResult r = frame.call(corvane::entries::logdet_f64);
//   double v = frame.result_f64(0)[0];
//
// A Frame is a plain value (copyable), so a valid frame can be copied and
// varied. Each call builds fresh C records from it; a Frame may not be called
// from two threads at once, but copies can.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xla/ffi/api/c_api.h"

// The type is opaque to handlers; this is the test runtime's representation.
struct XLA_FFI_Error {
  XLA_FFI_Error_Code code;
  std::string message;
};

// What the harness's execution context tells a handler: the device ordinal
// of the call.
struct XLA_FFI_ExecutionContext {
  int32_t device_ordinal;
};

namespace corvane::harness {

// The api every Frame hands out: struct size and version 0.3 as XLA sets
// them, error create/get-message/destroy implemented, every other function
// a stub that answers UNIMPLEMENTED.
const XLA_FFI_Api* harness_api();

// The outcome of one handler call. code is 0 exactly when the entry returned
// a null error; a non-null error that claims code OK is reported as -1.
struct CallResult {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
};

// What a metadata query returned: the call outcome and the record the
// handler filled in (pre-filled with a 0xAB pattern, so unwritten fields
// show).
struct MetadataResult {
  CallResult result;
  XLA_FFI_Metadata metadata;
};

// Result buffers start out holding these, so a test can see whether a
// handler wrote them.
inline constexpr double kUnwrittenF64 = -777.25;
inline constexpr int64_t kUnwrittenS64 = -777;

class Frame {
 public:
  using Dims = std::vector<int64_t>;

  // Argument buffers. Without dims the buffer is rank 1 of the values'
  // length; with dims (an empty list means rank 0) the values must number
  // the dims' product. Dims with a zero or a negative entry make a buffer of
  // no elements, whatever the other dims claim.
  Frame& arg_s32(std::vector<int32_t> values);
  Frame& arg_s32(std::vector<int32_t> values, Dims dims);
  Frame& arg_s64(std::vector<int64_t> values);
  Frame& arg_s64(std::vector<int64_t> values, Dims dims);
  Frame& arg_f64(std::vector<double> values);
  Frame& arg_f64(std::vector<double> values, Dims dims);
  Frame& arg_f32(std::vector<float> values, Dims dims);
  // A zero-filled argument of any element type, for frames that must carry
  // types the handlers never accept.
  Frame& arg_zeros(XLA_FFI_DataType dtype, Dims dims);

  // Result buffers of the given shape, filled with the kUnwritten values
  // (zeros for other element types).
  Frame& ret_f64(Dims dims);
  Frame& ret_s64(Dims dims);
  Frame& ret_zeros(XLA_FFI_DataType dtype, Dims dims);

  // Attributes, in any order; the call passes them sorted by name as XLA
  // does. Array attributes have their own names so that a braced single
  // value is never taken for an array.
  Frame& attr(std::string name, int64_t value);
  Frame& attr_i32(std::string name, int32_t value);
  Frame& attr_f64(std::string name, double value);
  Frame& attr_array(std::string name, std::vector<int64_t> values);
  Frame& attr_array_i32(std::string name, std::vector<int32_t> values);
  Frame& attr_string(std::string name, std::string value);

  // Frame header fields; the defaults are what XLA sends for an execution.
  // Any stage value may be set, also one outside XLA's enumeration.
  Frame& stage(int stage);
  Frame& struct_size(size_t size);
  // The device ordinal the call runs on (default 0).
  Frame& device(int32_t ordinal);

  CallResult call(XLA_FFI_Handler* entry);
  // The same frame carrying XLA_FFI_Metadata_Extension, as XLA sends when it
  // asks a handler for its api version and traits.
  MetadataResult query_metadata(XLA_FFI_Handler* entry);

  // Contents of result i, after a call.
  std::vector<double> result_f64(size_t i) const;
  std::vector<int64_t> result_s64(size_t i) const;
  std::vector<float> result_f32(size_t i) const;
  std::vector<int32_t> result_s32(size_t i) const;
  // Any real or 32-bit integer result, as doubles.
  std::vector<double> result_numbers(size_t i) const;
  // True while no result buffer has been written since it was added.
  bool results_unwritten() const;

  size_t num_args() const { return args_.size(); }
  const Dims& arg_dims(size_t i) const { return args_.at(i).dims; }
  size_t num_rets() const { return rets_.size(); }

 private:
  struct BufferSlot {
    XLA_FFI_DataType dtype;
    Dims dims;
    size_t count;
    // 8-byte words so every element type is aligned; never empty, so even a
    // zero-element buffer has a real address as XLA would give it.
    std::vector<uint64_t> storage;
  };
  struct AttrSlot {
    std::string name;
    XLA_FFI_AttrType type;
    XLA_FFI_DataType dtype;
    size_t count;  // elements of an array, bytes of a string
    std::vector<uint64_t> storage;
  };

  static BufferSlot make_buffer(XLA_FFI_DataType dtype, Dims dims, const void* values,
                                size_t count);
  Frame& add_attr(std::string name, XLA_FFI_AttrType type, XLA_FFI_DataType dtype,
                  const void* data, size_t count, size_t bytes);
  CallResult invoke(XLA_FFI_Handler* entry, XLA_FFI_Extension_Base* extension);

  std::vector<BufferSlot> args_;
  std::vector<BufferSlot> rets_;
  std::vector<AttrSlot> attrs_;
  int stage_ = XLA_FFI_ExecutionStage_EXECUTE;
  size_t struct_size_ = XLA_FFI_CallFrame_STRUCT_SIZE;
  XLA_FFI_ExecutionContext context_{0};
};

// Size in bytes of one element of `dtype` (0 for types the harness does not
// model).
size_t element_bytes(XLA_FFI_DataType dtype);

}  // namespace corvane::harness
